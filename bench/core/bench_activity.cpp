// The activity pipeline, each figure against a floor measured in the same run:
//   - one traced runtime API call with the RUNTIME kind on, against the floor
//     of what it must do anyway (two real-time clock reads, one shared-memory
//     fetch-and-add, a 144-byte malloc/free, a 40-byte copy under an
//     uncontended spin lock);
//   - one kernel record submitted and completed (two reports);
//   - records per second reaching the completion callback from 1, 4 and 8
//     producer threads, with the manager's spin locks and with a naive
//     test-and-set wait in their place.
// Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/zrpti_activity.h"
#include "core/zrpti_activity_records.h"
#include "core/zrpti_activity_testing.h"
#include "core/zrpti_correlation.h"
#include "core/zrpti_tracer.h"
#include "core/zrpti_tracer_testing.h"
#include "support/zrpti_bench.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"

namespace {

constexpr size_t kBufferSize = 1 << 20;

// Client buffers are recycled through a free list, as a real tool would.
std::mutex g_poolMutex;
std::vector<uint8_t*> g_pool;
std::atomic<uint64_t> g_deliveredBytes{0};  // summed by the completion callback

void onRequest(uint8_t** buffer, size_t* size, size_t* maxRecords) {
  std::lock_guard<std::mutex> lock(g_poolMutex);
  if (g_pool.empty()) {
    *buffer = static_cast<uint8_t*>(std::aligned_alloc(64, kBufferSize));
  } else {
    *buffer = g_pool.back();
    g_pool.pop_back();
  }
  *size = kBufferSize;
  *maxRecords = 0;
}

void onComplete(ZRctx_st*, uint32_t, uint8_t* buffer, size_t, size_t valid) {
  g_deliveredBytes.fetch_add(valid, std::memory_order_relaxed);  // read after the flush barrier
  std::lock_guard<std::mutex> lock(g_poolMutex);
  g_pool.push_back(buffer);
}

void setUpClient() {
  static std::once_flag once;
  std::call_once(once, [] {
    zrptiActivityRegisterCallbacks(&onRequest, &onComplete);
    zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME);
    zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  });
}

void BM_Floor(benchmark::State& state) {
  zrpti::SpinLock lock;
  alignas(8) uint8_t source[40] = {5};
  std::vector<uint8_t> target(40 * 4096);
  size_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zrpti::_defaultTimestampGenerator());
    benchmark::DoNotOptimize(zrpti::correlationIdIncrement());
    void* record = std::malloc(144);
    benchmark::DoNotOptimize(record);
    benchmark::DoNotOptimize(zrpti::_defaultTimestampGenerator());
    {
      std::lock_guard<zrpti::SpinLock> guard(lock);
      std::memcpy(target.data() + offset, source, sizeof source);
      offset = offset + 40 == target.size() ? 0 : offset + 40;
    }
    std::free(record);
    benchmark::ClobberMemory();
  }
}

void BM_TracedApiCall(benchmark::State& state) {
  setUpClient();
  for (auto _ : state)
    benchmark::DoNotOptimize(zrsimApiCall(17, nullptr, nullptr, 0, nullptr, nullptr));
  zrptiActivityFlushAll(0);
}

void BM_KernelSubmitAndComplete(benchmark::State& state) {
  setUpClient();
  zrpti::async_activity_record_t event{};
  event.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
  event.correlationId = 1;
  event.kernelName = "bench_kernel";
  for (auto _ : state) benchmark::DoNotOptimize(zrsimSubmit(&event, ZRSIM_COMPLETE_AT_ONCE, 100));
  zrptiActivityFlushAll(0);
}

// Producers write RUNTIME records straight through the record handler: the
// contended part of the pipeline (buffer lock, reservation, hand-over,
// delivery), without the runtime's own per-call work.
void produce(benchmark::State& state) {
  zrpti::zr_runtime_api_data_s api{};
  api.correlationId = static_cast<uint32_t>(state.thread_index() + 1);
  api.start = 1;
  api.end = 2;
  for (auto _ : state) benchmark::DoNotOptimize(zrpti::_api_ActivityHandler(&api));
  state.SetItemsProcessed(state.iterations());
}

void startProducers(const benchmark::State&) {
  setUpClient();
  zrptiActivityFlushAll(0);
  g_deliveredBytes.store(0, std::memory_order_relaxed);
}
void stopProducers(const benchmark::State& state) {
  zrptiActivityFlushAll(0);  // returns once every record reached the callback
  (void)state;
}

void BM_RecordsDelivered(benchmark::State& state) {
  zrpti::testing::SetNaiveSpinLockForTesting(false);
  produce(state);
}

void BM_RecordsDeliveredNaiveLock(benchmark::State& state) {
  zrpti::testing::SetNaiveSpinLockForTesting(true);
  produce(state);
}

BENCHMARK(BM_Floor);
BENCHMARK(BM_TracedApiCall);
BENCHMARK(BM_KernelSubmitAndComplete);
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
  const double floor = r.time("BM_Floor");
  if (floor > 0) {
    std::printf("traced API call: %.2fx the floor\n", r.time("BM_TracedApiCall") / floor);
    std::printf("kernel submitted and completed: %.2fx the floor\n",
                r.time("BM_KernelSubmitAndComplete") / floor);
  }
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
