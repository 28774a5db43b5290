// Completions beside a backlog of retired buffers: a buffer that filled while
// one of its device records was still open stays retired until that record
// completes, and a program whose device leaves work pending for long keeps
// many of them. A completion must find its record's buffer at the same cost
// however many there are. The test plays the runtime, calling the library's
// registered report callback with events of its own, so that the runtime
// stand-in's own lists play no part.
//
// The workload is bounded by the test's timeout, not by a timed assertion:
// searching the retired buffers in order makes it about 10^11 steps (many
// minutes), an index a few seconds even under the sanitizers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"

namespace {

using zrpti::async_activity_record_t;

constexpr size_t kKernelSize = 200;
constexpr size_t kStuck = 100'000;  // kernels left pending, each in a retired buffer of its own
constexpr size_t kBatch = 320;      // kernel records in one large buffer
constexpr size_t kRounds = 1'600;   // large buffers retired with all their kernels open

// Small buffers of one record each for the pending kernels, from an arena;
// large ones from the heap for the rest. Requests come from the test's
// thread, deliveries from the processing thread: the shared state is atomics.
class BacklogClient {
 public:
  static constexpr size_t kSmallBytes = 256;
  static constexpr size_t kLargeBytes = kBatch * kKernelSize;

  static inline std::atomic<bool> small{true};
  static inline std::atomic<size_t> kernels{0};
  static inline std::atomic<size_t> refused{0};

  static void onRequest(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
    const bool fromArena = small.load();
    const size_t next = fromArena ? smallUsed.fetch_add(1) : 0;
    *buffer = fromArena ? (next < kStuck ? smallArena().data() + next * kSmallBytes : nullptr)
                        : static_cast<uint8_t*>(std::malloc(kLargeBytes));
    if (*buffer == nullptr) {
      refused.fetch_add(1);
      return;
    }
    *size = fromArena ? kSmallBytes : kLargeBytes;
    *maxNumRecords = fromArena ? 1 : 0;
  }

  static void onComplete(ZRctx_st*, uint32_t, uint8_t* buffer, size_t, size_t valid) {
    ZRpti_Activity* record = nullptr;
    while (valid != 0 && zrptiActivityGetNextRecord(buffer, valid, &record) == ZRPTI_SUCCESS)
      if (record->kind == ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) kernels.fetch_add(1);
    const std::vector<uint8_t>& arena = smallArena();
    if (buffer < arena.data() || buffer >= arena.data() + arena.size()) std::free(buffer);
  }

 private:
  static std::vector<uint8_t>& smallArena() {
    static std::vector<uint8_t> arena(kStuck * kSmallBytes);
    return arena;
  }
  static inline std::atomic<size_t> smallUsed{0};
};

async_activity_record_t kernelEvent(uint32_t correlationId, uint32_t state) {
  async_activity_record_t event{};
  event.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
  event.correlationId = correlationId;
  event.state = state;
  return event;
}

void complete(zrpti::EventReportCallback report, async_activity_record_t& event, uint64_t at) {
  event.state = zrpti::RECORD_STATE_COMPLETE;
  event.start = at;
  event.end = at + 1;
  report(&event, nullptr);
}

TEST(ActivityBacklog, CompletionsBesideManyRetiredBuffersCostTheSame) {
  ASSERT_EQ(zrptiActivityRegisterCallbacks(&BacklogClient::onRequest, &BacklogClient::onComplete),
            ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), ZRPTI_SUCCESS);
  const zrpti::EventReportCallback report = zrsimEventReportCallback();
  ASSERT_NE(report, nullptr);

  // The backlog: each pending kernel retires the buffer of the one before it.
  // Events stay at one address from their first report to their last, as the
  // runtime's do.
  std::vector<async_activity_record_t> stuck(kStuck);
  for (size_t i = 0; i < kStuck; ++i) {
    stuck[i] = kernelEvent(static_cast<uint32_t>(i + 1), zrpti::RECORD_STATE_PENDING);
    report(&stuck[i], nullptr);
  }
  ASSERT_NE(stuck.back().clientRecord, nullptr);

  // Each round fills a large buffer with pending kernels; a complete one
  // retires it; then they complete, each found among all the retired buffers.
  BacklogClient::small.store(false);
  std::vector<async_activity_record_t> batch(kBatch);
  uint32_t correlationId = kStuck + 1;
  for (size_t round = 0; round < kRounds; ++round) {
    for (auto& event : batch) {
      event = kernelEvent(correlationId++, zrpti::RECORD_STATE_PENDING);
      report(&event, nullptr);
    }
    async_activity_record_t filler = kernelEvent(correlationId++, zrpti::RECORD_STATE_COMPLETE);
    report(&filler, nullptr);
    for (auto& event : batch) complete(report, event, 1000 + round);
  }

  for (auto& event : stuck) complete(report, event, 5000);
  ASSERT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);
  EXPECT_EQ(BacklogClient::refused.load(), 0u);
  EXPECT_EQ(BacklogClient::kernels.load(), kStuck + kRounds * (kBatch + 1));
  size_t dropped = 0;
  ASSERT_EQ(zrptiActivityGetNumDroppedRecords(nullptr, 0, &dropped), ZRPTI_SUCCESS);
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
}

}  // namespace
