// Out of memory on the record path: whichever allocation fails, nothing throws
// into the runtime, a record that cannot be stored is counted as dropped, and
// every client buffer comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/zrpti_tracer.h"
#include "core/zrpti_tracer_testing.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"
#include "zrpti_allocation_sweep.h"
#include "zrpti_failing_new.h"
#include "zrpti_private_counters.h"
#include "zrpti_testing.h"

namespace {

// A client that allocates nothing in its callbacks: buffers from a fixed pool.
// One runtime record (40 bytes) and one kernel record (200) fill a buffer.
constexpr size_t kBufferSize = 256;
constexpr int kPoolBuffers = 32;
alignas(8) uint8_t g_pool[kPoolBuffers][kBufferSize];
std::atomic<int> g_handedOut{0};
std::atomic<int> g_returned{0};
std::atomic<size_t> g_delivered{0};
std::atomic<bool> g_noBufferNext{false};

void onRequest(uint8_t** buffer, size_t* size, size_t* maxRecords) {
  if (g_noBufferNext.exchange(false)) return;
  const int i = g_handedOut.load();
  if (i >= kPoolBuffers) return;
  g_handedOut.store(i + 1);  // requests come under the library's buffer lock, one at a time
  *buffer = g_pool[i];
  *size = kBufferSize;
  *maxRecords = 0;
}

void onComplete(ZRctx_st*, uint32_t, uint8_t* buffer, size_t, size_t valid) {
  ZRpti_Activity* record = nullptr;
  while (zrptiActivityGetNextRecord(buffer, valid, &record) == ZRPTI_SUCCESS)
    g_delivered.fetch_add(1);
  g_returned.fetch_add(1);
}

// True when the library wrote a runtime record for the call (stored or dropped).
bool recordedCall() {
  zrsimApiCall(3, nullptr, nullptr, 0, nullptr, nullptr);
  return zrsimLastCallEnd() != 0;
}

void report(zrpti::async_activity_record_t& event) {
  zrpti::_event_report_callback(&event, nullptr);
}

// Exit codes: 0 the armed allocation failed and everything is accounted for;
// 3 it never came (the scenario has fewer allocations); 1, 2 accounting wrong.
ZRPTI_CHILD(AllocationFailsOnce) {
  const long failAt = std::atol(std::getenv("ZRPTI_FAIL_AT"));
  if (zrptiActivityRegisterCallbacks(&onRequest, &onComplete) != ZRPTI_SUCCESS) return 10;
  if (zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME) != ZRPTI_SUCCESS) return 11;
  if (zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) != ZRPTI_SUCCESS) return 12;
  size_t made = recordedCall() ? 1 : 0;  // first use of the counters, unarmed

  char name[] = "oomKernel";
  zrpti::async_activity_record_t kernel{};
  kernel.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
  kernel.kernelName = name;
  kernel.state = 1;  // pending

  zrpti::testing::FailAllocationAfter(failAt);
  made += recordedCall() ? 1 : 0;
  report(kernel);                  // an open record: tracked, named
  made += recordedCall() ? 1 : 0;  // the buffer is full with the kernel open: retired
  g_noBufferNext = true;
  made += recordedCall() ? 1 : 0;  // no buffer: dropped
  made += recordedCall() ? 1 : 0;
  kernel.state = 2;
  kernel.start = 10;
  kernel.end = 20;
  report(kernel);  // completes it, or stores it now
  made += 1;
  made += recordedCall() ? 1 : 0;
  const bool fired = zrpti::testing::AllocationFailed();
  zrpti::testing::FailAllocationAfter(0);

  if (zrptiActivityFlushAll(1) != ZRPTI_SUCCESS) return 13;
  size_t dropped = 0;
  zrptiActivityGetNumDroppedRecords(nullptr, 0, &dropped);
  if (g_delivered.load() + dropped != made) {
    std::fprintf(stderr, "delivered %zu + dropped %zu != made %zu\n", g_delivered.load(), dropped,
                 made);
    return 1;
  }
  if (g_returned.load() != g_handedOut.load()) {
    std::fprintf(stderr, "returned %d of %d buffers\n", g_returned.load(), g_handedOut.load());
    return 2;
  }
  return fired ? 0 : 3;
}

// Each run fails one allocation further into the same scenario, until one
// runs through without reaching the armed allocation.
TEST(ActivityOutOfMemory, AnyAllocationOfTheRecordPathMayFail) {
  zrpti::testing::sweepAllocationFailures("AllocationFailsOnce");
}

}  // namespace
