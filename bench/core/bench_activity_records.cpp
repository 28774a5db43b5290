// The record path inside the library's objects: records per second reaching
// the completion callback from 1, 2, 4 and 8 producer threads, with the
// manager's spin locks and with a naive test-and-set wait in their place.
// Producers write RUNTIME records straight through the record handler: the
// contended part of the pipeline (buffer lock, reservation, hand-over,
// delivery), without the runtime's own per-call work. Prints the ratios at
// the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/zrpti_activity_records.h"
#include "core/zrpti_activity_testing.h"
#include "core/zrpti_tracer_testing.h"
#include "support/zrpti_bench.h"
#include "support/zrpti_bench_client.h"
#include "zrplatform/zr_runtime_abi.h"
#include "zrpti/zrpti.h"

namespace {

void produce(benchmark::State& state) {
  zrpti::zr_runtime_api_data_s api{};
  api.correlationId = static_cast<uint32_t>(state.thread_index() + 1);
  api.start = 1;
  api.end = 2;
  for (auto _ : state) benchmark::DoNotOptimize(zrpti::_api_ActivityHandler(&api));
  state.SetItemsProcessed(state.iterations());
}

void startProducers(const benchmark::State&) {
  static std::once_flag once;
  std::call_once(once, [] {
    zrpti::bench::PooledClient::registerOnce();
    zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME);
  });
  zrptiActivityFlushAll(0);
}
void stopProducers(const benchmark::State&) {
  zrptiActivityFlushAll(0);  // returns once every record reached the callback
}

void BM_RecordsDelivered(benchmark::State& state) {
  zrpti::testing::SetNaiveSpinLockForTesting(false);
  produce(state);
}

void BM_RecordsDeliveredNaiveLock(benchmark::State& state) {
  zrpti::testing::SetNaiveSpinLockForTesting(true);
  produce(state);
}

BENCHMARK(BM_RecordsDelivered)
    ->Setup(startProducers)
    ->Teardown(stopProducers)
    ->ThreadRange(1, 8)
    ->UseRealTime();
BENCHMARK(BM_RecordsDeliveredNaiveLock)
    ->Setup(startProducers)
    ->Teardown(stopProducers)
    ->ThreadRange(1, 8)
    ->UseRealTime();

void summary(const zrpti::bench::Results& r) {
  for (int threads : {1, 2, 4, 8}) {
    const std::string suffix = "/real_time/threads:" + std::to_string(threads);
    const double ours = r.items("BM_RecordsDelivered" + suffix);
    const double naive = r.items("BM_RecordsDeliveredNaiveLock" + suffix);
    if (ours > 0 && naive > 0)
      std::printf("%d producer(s): %.1f M records/s, naive lock %.1f M records/s, %.2fx\n", threads,
                  ours / 1e6, naive / 1e6, ours / naive);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Counters of our own: a benchmark must not advance a user's real ids.
  zrpti::testing::UsePrivateSharedCountersForTesting("zrpti_bench");
  return zrpti::bench::runMain(argc, argv, summary);
}
