// A device record's completion beside a backlog of retired buffers, through
// the shipped libzrpti.so: 0, 10k and 80k buffers are retired, each holding a
// kernel that stays pending, while one kernel after another completes after
// its own buffer retired. The benchmark plays the runtime, calling the
// library's registered report callback, so that the runtime stand-in's own
// lists play no part.
//
// One iteration: a kernel's pending report (its record opens a buffer of one
// record, retiring the previous one) and the completion of the kernel before
// it, whose buffer is then found among the retired ones and handed over. The
// completion alone is also timed one by one: p50, p99 and max in ns.
//
// The summary prints each backlog's time against the empty backlog's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/zrpti_bench.h"
#include "zrplatform/zr_runtime_abi.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"

namespace {

using zrpti::async_activity_record_t;

// Buffers of one record: those of the pending kernels from an arena (they
// never come back), the others from slots that come back, taken and given
// back by exchange (requests on the benchmark's thread, deliveries on the
// processing thread).
class OneRecordClient {
 public:
  static constexpr size_t kBytes = 256;
  static constexpr size_t kMaxPending = 80'000;
  static constexpr size_t kSlots = 4096;

  static inline std::atomic<bool> pendingPhase{false};

  static void onRequest(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
    *size = kBytes;
    *maxNumRecords = 1;
    if (pendingPhase.load(std::memory_order_relaxed)) {
      const size_t next = arenaUsed++;
      if (next < kMaxPending) *buffer = arena()[next];
      return;
    }
    for (size_t probe = 0; probe < kSlots; ++probe) {
      const size_t slot = cursor++ % kSlots;
      if (inUse[slot].exchange(true, std::memory_order_acquire)) continue;
      *buffer = slots[slot];
      return;
    }
  }
  static void onComplete(ZRctx_st*, uint32_t, uint8_t* buffer, size_t, size_t) {
    if (buffer >= slots[0] && buffer < slots[0] + sizeof slots)
      inUse[static_cast<size_t>(buffer - slots[0]) / kBytes].store(false,
                                                                   std::memory_order_release);
  }

 private:
  using Block = uint8_t[kBytes];
  static Block* arena() {
    static auto* blocks = new Block[kMaxPending];
    return blocks;
  }
  static inline size_t arenaUsed = 0;  // the benchmark's thread only
  static inline size_t cursor = 0;     // the benchmark's thread only
  alignas(64) static inline uint8_t slots[kSlots][kBytes];
  static inline std::atomic<bool> inUse[kSlots];
};

zrpti::EventReportCallback reportCallback() {
  static const zrpti::EventReportCallback report = [] {
    zrptiActivityRegisterCallbacks(&OneRecordClient::onRequest, &OneRecordClient::onComplete);
    zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
    return zrsimEventReportCallback();
  }();
  return report;
}

async_activity_record_t pendingKernel(uint32_t correlationId) {
  async_activity_record_t event{};
  event.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
  event.correlationId = correlationId;
  event.state = zrpti::RECORD_STATE_PENDING;
  return event;
}

// Kernels left pending, each in a retired buffer of its own; they stay at one
// address for the life of the process, as a runtime's events do.
std::vector<async_activity_record_t>& stuck() {
  static auto* events = new std::vector<async_activity_record_t>;
  return *events;
}

// Grows the backlog to `count` retired buffers (the benchmarks run in
// ascending order).
void retireUpTo(size_t count) {
  std::vector<async_activity_record_t>& events = stuck();
  if (events.capacity() < count) events.reserve(count);  // addresses stay from here on
  const zrpti::EventReportCallback report = reportCallback();
  OneRecordClient::pendingPhase.store(true);
  while (events.size() < count) {
    events.push_back(pendingKernel(static_cast<uint32_t>(events.size() + 1)));
    report(&events.back(), nullptr);
  }
  OneRecordClient::pendingPhase.store(false);
}

void BM_CompletionBesideRetiredBuffers(benchmark::State& state) {
  const auto retired = static_cast<size_t>(state.range(0));
  stuck().reserve(OneRecordClient::kMaxPending);
  retireUpTo(retired);
  const zrpti::EventReportCallback report = reportCallback();
  async_activity_record_t slots[2];
  uint32_t correlationId = 1'000'000;
  slots[0] = pendingKernel(correlationId++);
  report(&slots[0], nullptr);
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  size_t i = 0;
  for (auto _ : state) {
    async_activity_record_t& next = slots[(i + 1) % 2];
    async_activity_record_t& done = slots[i % 2];
    next = pendingKernel(correlationId++);
    report(&next, nullptr);  // retires the buffer of `done`, still open
    done.state = zrpti::RECORD_STATE_COMPLETE;
    done.start = 1000;
    done.end = 2000;
    const auto t0 = std::chrono::steady_clock::now();
    report(&done, nullptr);
    const auto t1 = std::chrono::steady_clock::now();
    if (latencies.size() < latencies.capacity())
      latencies.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    ++i;
  }
  // The last one completes outside the timing; nothing is left open but the backlog.
  async_activity_record_t& last = slots[i % 2];
  last.state = zrpti::RECORD_STATE_COMPLETE;
  report(&last, nullptr);
  zrptiActivityFlushAll(0);
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    auto at = [&](double q) {
      return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))];
    };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
    state.counters["max_ns"] = latencies.back();
  }
  state.counters["retired"] = static_cast<double>(retired);
}

BENCHMARK(BM_CompletionBesideRetiredBuffers)->Arg(0)->Arg(10'000)->Arg(80'000);

void summary(const zrpti::bench::Results& r) {
  const double none = r.time("BM_CompletionBesideRetiredBuffers/0");
  if (none <= 0) return;
  for (const char* backlog : {"10000", "80000"}) {
    const double t = r.time(std::string("BM_CompletionBesideRetiredBuffers/") + backlog);
    if (t > 0)
      std::printf(
          "completion beside %s retired buffers: %.1f ns, %.2fx the empty backlog (%.1f ns)\n",
          backlog, t, t / none, none);
  }
}

}  // namespace

int main(int argc, char** argv) { return zrpti::bench::runMain(argc, argv, summary); }
