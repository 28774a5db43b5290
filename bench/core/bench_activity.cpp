// The traced runtime API call through the shipped libzrpti.so, against the
// floor of what the prescribed work cannot avoid, measured in the same run:
//   - the bare floor: two real-time clock reads, one fetch-and-add on a shared
//     mapping, a 144-byte malloc/free, a 40-byte copy under an uncontended
//     spin lock;
//   - the runtime's callback dispatch: its three calls of a registered
//     callback, with the record passed by shared pointer, to a callback that
//     does nothing else;
//   - the prescribed log calls of one traced call (kPrescribedLogCalls, all
//     below the default threshold), each at the stand-in logger's cost of one
//     dropped line.
// Also one kernel record submitted and completed (two reports). Prints the
// ratios to the floor and the log lines one traced call sends.
//
// This binary links the shared library, so it reaches only the public API: it
// uses the process's real correlation counters, as a traced application does
// (the ids only advance). bench_activity_records measures the record path's
// locks inside the library's objects.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "support/zrpti_bench.h"
#include "support/zrpti_bench_client.h"
#include "zrplatform/zr_runtime_abi.h"
#include "zrplatform/zranalyzer.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"

extern "C" void zrRegisterTracerCallback(zrpti::RuntimeApiCallback callback);
extern "C" void zrEnableTracer(int on);

namespace {

// The level-1 log calls one traced call (RUNTIME on, nothing else) makes: the
// API name at each of the three callbacks, the record allocation, the kind
// hook's answer, the buffer lock taken and released, the record's release.
constexpr int kPrescribedLogCalls = 8;

constexpr uint32_t kNullCallCbid = 17;

void setUpClient() {
  static std::once_flag once;
  std::call_once(once, [] {
    zrpti::bench::PooledClient::registerOnce();
    zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME);
    zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  });
}

// ---- the floor ------------------------------------------------------------------------

// The same one-byte lock as the record path's: exchange to take, a
// sequentially consistent store to release.
class ByteSpinLock {
 public:
  void lock() {
    while (flag_.exchange(1, std::memory_order_acquire) != 0) {
    }
  }
  void unlock() { flag_.store(0, std::memory_order_seq_cst); }

 private:
  std::atomic<uint8_t> flag_{0};
};

uint64_t realTimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// A counter in a shared mapping, like the correlation counter.
std::atomic<uint64_t>* sharedCounter() {
  static void* page =
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return static_cast<std::atomic<uint64_t>*>(page);
}

void BM_Floor(benchmark::State& state) {
  ByteSpinLock lock;
  alignas(8) uint8_t source[40] = {5};
  std::vector<uint8_t> target(40 * 4096);
  size_t offset = 0;
  std::atomic<uint64_t>* counter = sharedCounter();
  for (auto _ : state) {
    benchmark::DoNotOptimize(realTimeNs());
    benchmark::DoNotOptimize(counter->fetch_add(1, std::memory_order_relaxed));
    void* record = std::malloc(144);
    benchmark::DoNotOptimize(record);
    benchmark::DoNotOptimize(realTimeNs());
    {
      std::lock_guard<ByteSpinLock> guard(lock);
      std::memcpy(target.data() + offset, source, sizeof source);
      offset = offset + 40 == target.size() ? 0 : offset + 40;
    }
    std::free(record);
    benchmark::ClobberMemory();
  }
}

// A callback that hands back one record it keeps and does nothing else.
std::shared_ptr<void> g_keptRecord;
std::shared_ptr<void> bareCallback(unsigned long, std::shared_ptr<void> record) {
  if (!record) return g_keptRecord;
  return {};
}

// The runtime calls whatever callback is registered: ours for the length of
// this benchmark, then the library's again.
void BM_RuntimeDispatch(benchmark::State& state) {
  g_keptRecord = std::make_shared<zrpti::zr_runtime_api_data_s>();
  const zrpti::RuntimeApiCallback previous = zrsimApiCallback();
  const int wasEnabled = zrsimTracerEnabled();
  zrRegisterTracerCallback(&bareCallback);
  zrEnableTracer(1);
  for (auto _ : state)
    benchmark::DoNotOptimize(zrsimApiCall(kNullCallCbid, nullptr, nullptr, 0, nullptr, nullptr));
  zrRegisterTracerCallback(previous);
  zrEnableTracer(wasEnabled);
  g_keptRecord.reset();
}

// One line below the threshold, handed over as the library hands its lines.
__attribute__((noinline)) void logDropped(const std::shared_ptr<zrlog::api::zrlogger>& logger,
                                          const char* format, ...) {
  va_list args;
  va_start(args, format);
  zrlog::api::zrLogArgs(logger, zrlog::ZRLOG_LEVEL_TRACE, format, args);
  va_end(args);
}

void BM_DroppedLogLine(benchmark::State& state) {
  static const std::shared_ptr<zrlog::api::zrlogger> logger =
      zrlog::api::registerLogger("BENCH", true);
  for (auto _ : state) logDropped(logger, "%-25s:%-4d: runtime API:%s\n", "bench", __LINE__, "x");
}

// ---- the library ----------------------------------------------------------------------

void BM_TracedApiCall(benchmark::State& state) {
  setUpClient();
  for (auto _ : state)
    benchmark::DoNotOptimize(zrsimApiCall(kNullCallCbid, nullptr, nullptr, 0, nullptr, nullptr));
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

BENCHMARK(BM_Floor);
BENCHMARK(BM_RuntimeDispatch);
BENCHMARK(BM_DroppedLogLine);
BENCHMARK(BM_TracedApiCall);
BENCHMARK(BM_KernelSubmitAndComplete);

// Log lines of one traced call, by level, seen through the logger's capture.
struct LineCount {
  std::atomic<unsigned> byLevel[5] = {};
};
LineCount g_lines;

void countLine(void*, const char*, unsigned level, const char*) {
  if (level < 5) g_lines.byLevel[level].fetch_add(1, std::memory_order_relaxed);
}

void countLogLines() {
  setUpClient();
  constexpr unsigned kCalls = 64;
  zrptiActivityFlushAll(0);  // the counting starts with no buffer to request
  zrsimApiCall(kNullCallCbid, nullptr, nullptr, 0, nullptr, nullptr);  // a buffer is current
  zrlog::testing::setCapture(&countLine, nullptr);
  for (unsigned i = 0; i < kCalls; ++i)
    zrsimApiCall(kNullCallCbid, nullptr, nullptr, 0, nullptr, nullptr);
  zrlog::testing::setCapture(nullptr, nullptr);
  std::printf("log lines per traced call:");
  for (unsigned level = 0; level < 5; ++level)
    std::printf(" level %u: %.2f", level,
                static_cast<double>(g_lines.byLevel[level].load()) / kCalls);
  std::printf(" (prescribed: %d at level 1)\n", kPrescribedLogCalls);
}

void summary(const zrpti::bench::Results& r) {
  const double bare = r.time("BM_Floor");
  const double dispatch = r.time("BM_RuntimeDispatch");
  const double line = r.time("BM_DroppedLogLine");
  const double floor = bare + dispatch + kPrescribedLogCalls * line;
  if (bare <= 0 || dispatch <= 0 || line <= 0) return;
  std::printf("floor: %.1f ns = bare %.1f + runtime dispatch %.1f + %d dropped log lines x %.2f\n",
              floor, bare, dispatch, kPrescribedLogCalls, line);
  if (const double traced = r.time("BM_TracedApiCall"); traced > 0)
    std::printf("traced API call: %.1f ns, %.2fx the floor (%.2fx the bare floor)\n", traced,
                traced / floor, traced / bare);
  if (const double kernel = r.time("BM_KernelSubmitAndComplete"); kernel > 0)
    std::printf("kernel submitted and completed: %.1f ns, %.2fx the bare floor\n", kernel,
                kernel / bare);
  countLogLines();
}

}  // namespace

int main(int argc, char** argv) { return zrpti::bench::runMain(argc, argv, summary); }
