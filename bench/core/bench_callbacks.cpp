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
#include "support/zrpti_bench.h"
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
  for (auto _ : state)
    benchmark::DoNotOptimize(zrsimApiCall(17, nullptr, nullptr, 0, nullptr, nullptr));
  for (auto s : subscribers) zrptiUnsubscribe(s);
  state.SetLabel(std::to_string(state.range(0)) + " subscribers");
}
BENCHMARK(BM_ApiCallSubscribers)->Arg(0)->Arg(1)->Arg(4);

void summary(const zrpti::bench::Results& r) {
  const double none = r.time("BM_ApiCallSubscribers/0");
  if (none <= 0) return;
  std::printf("ratio to no subscriber: 1 subscriber %.2f, 4 subscribers %.2f\n",
              r.time("BM_ApiCallSubscribers/1") / none, r.time("BM_ApiCallSubscribers/4") / none);
}

}  // namespace

int main(int argc, char** argv) {
  // Counters of our own: a benchmark must not advance a user's real ids.
  zrpti::testing::UsePrivateSharedCountersForTesting("zrpti_bench");
  return zrpti::bench::runMain(argc, argv, summary);
}
