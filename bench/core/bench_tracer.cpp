// Cost of one runtime API call as the application sees it: without a tracer,
// with the tracer's API callback registered, and the floor of what that
// callback must do anyway (two timestamps, one shared-memory fetch-and-add,
// one 144-byte malloc/free). Prints the traced call's cost as a ratio to the floor.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "core/zrpti_correlation.h"
#include "core/zrpti_tracer.h"
#include "core/zrpti_tracer_testing.h"
#include "support/zrpti_bench.h"
#include "zrplatform/zrsim.h"

namespace {

bool noopSubscriber(unsigned long, unsigned long, void*) { return true; }

void BM_ApiCallNoTracer(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(zrsimApiCall(17, nullptr, nullptr, 0, nullptr, nullptr));
}

void BM_ApiCallTraced(benchmark::State& state) {
  zrpti::tracer* t = zrpti::tracer::instance();
  t->registerCallbackHandler(&noopSubscriber);  // registers the API callback, no processing thread
  for (auto _ : state)
    benchmark::DoNotOptimize(zrsimApiCall(17, nullptr, nullptr, 0, nullptr, nullptr));
  t->disableCallback();
}

void BM_Floor(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(zrpti::_defaultTimestampGenerator());
    benchmark::DoNotOptimize(zrpti::correlationIdIncrement());
    void* record = std::malloc(144);
    benchmark::DoNotOptimize(record);
    std::free(record);
    benchmark::DoNotOptimize(zrpti::_defaultTimestampGenerator());
  }
}

BENCHMARK(BM_ApiCallNoTracer);
BENCHMARK(BM_ApiCallTraced);
BENCHMARK(BM_Floor);

void summary(const zrpti::bench::Results& r) {
  const double floor = r.time("BM_Floor");
  if (floor <= 0) return;
  std::printf("ratio to floor: traced API call %.2f, untraced API call %.2f\n",
              r.time("BM_ApiCallTraced") / floor, r.time("BM_ApiCallNoTracer") / floor);
}

}  // namespace

int main(int argc, char** argv) {
  // Counters of our own: a benchmark must not advance a user's real ids.
  zrpti::testing::UsePrivateSharedCountersForTesting("zrpti_bench");
  return zrpti::bench::runMain(argc, argv, summary);
}
