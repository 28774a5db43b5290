// Cost of one traced runtime API call with 1 and with 4 callback subscribers
// (every id on, a trivial callback at entry and exit), against the same call
// with the callback handler installed and no subscriber. Prints the ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/zrpti_tracer_testing.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"

namespace {

void trivialSubscriber(void* user, ZRpti_CallbackDomain, ZRpti_CallbackId, const void* cbdata) {
  const auto* data = static_cast<const ZRpti_CallbackData*>(cbdata);
  if (data->callbackSite == ZRPTI_API_ENTER) *data->correlationData = data->correlationId;
  benchmark::DoNotOptimize(*data->correlationData);
}

// Installs the handler once and leaves domain 2 current with nobody subscribed.
void installHandler() {
  static const bool installed = [] {
    ZRpti_SubscriberHandle s = nullptr;
    zrptiSubscribe(&s, &trivialSubscriber, nullptr);
    zrptiEnableDomain(1, s, ZRPTI_CB_DOMAIN_RUNTIME_API);
    zrptiUnsubscribe(s);
    return true;
  }();
  (void)installed;
}

void BM_ApiCallSubscribers(benchmark::State& state) {
  installHandler();
  std::vector<ZRpti_SubscriberHandle> subscribers(static_cast<size_t>(state.range(0)));
  for (auto& s : subscribers) {
    zrptiSubscribe(&s, &trivialSubscriber, nullptr);
    zrptiEnableDomain(1, s, ZRPTI_CB_DOMAIN_RUNTIME_API);
  }
  for (auto _ : state) benchmark::DoNotOptimize(zrsimApiCall(17, nullptr, nullptr, 0, nullptr, nullptr));
  for (auto s : subscribers) zrptiUnsubscribe(s);
  state.SetLabel(std::to_string(state.range(0)) + " subscribers");
}
BENCHMARK(BM_ApiCallSubscribers)->Arg(0)->Arg(1)->Arg(4);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        nsPerIteration_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double none = nsPerIteration_["BM_ApiCallSubscribers/0"];
    if (none <= 0) return;
    std::printf("ratio to no subscriber: 1 subscriber %.2f, 4 subscribers %.2f\n",
                nsPerIteration_["BM_ApiCallSubscribers/1"] / none,
                nsPerIteration_["BM_ApiCallSubscribers/4"] / none);
  }

 private:
  std::map<std::string, double> nsPerIteration_;
};

}  // namespace

int main(int argc, char** argv) {
  // Counters of our own: a benchmark must not advance a user's real ids.
  zrpti::testing::SetSharedCounterPrefixForTesting(("zrpti_bench_" + std::to_string(getpid()) + "_").c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
