// No exception leaves what the runtime or a client calls: the runtime
// callbacks, with any of their allocations failing (the first use makes the
// tracer), and the processing thread, whose client callback throws.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/zrpti_tracer.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"
#include "zrpti_allocation_sweep.h"
#include "zrpti_failing_new.h"
#include "zrpti_private_counters.h"
#include "zrpti_testing.h"

namespace {

// Exit codes: 0 the armed allocation failed and nothing escaped; 3 it never
// came; 1 an exception escaped.
ZRPTI_CHILD(RuntimeCallbacksWithoutMemory) {
  const long failAt = std::atol(std::getenv("ZRPTI_FAIL_AT"));
  zrpti::async_activity_record_t kernel{};
  kernel.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
  kernel.kernelName = "k";
  uint32_t id = 0;
  zrpti::testing::FailAllocationAfter(failAt);
  try {
    // No tracer yet: the first callback makes it.
    std::shared_ptr<void> record = zrpti::zrpti_runtime_api_callback(7, nullptr);
    if (record) zrpti::zrpti_runtime_api_callback(7, record);
    zrpti::_event_id_callback(&id);
    zrpti::_event_report_callback(&kernel, nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "escaped: %s\n", e.what());
    return 1;
  }
  const bool fired = zrpti::testing::AllocationFailed();
  zrpti::testing::FailAllocationAfter(0);
  return fired ? 0 : 3;
}

TEST(NoThrow, RuntimeCallbacksWithAnyAllocationFailing) {
  zrpti::testing::sweepAllocationFailures("RuntimeCallbacksWithoutMemory");
}

// A client whose completed callback throws the first time: the processing
// thread goes on, and later buffers still come back.
constexpr size_t kApiRecord = 40;
alignas(8) uint8_t g_buffers[4][kApiRecord];
std::atomic<int> g_handedOut{0};
std::atomic<int> g_completions{0};

void onRequest(uint8_t** buffer, size_t* size, size_t* maxRecords) {
  const int i = g_handedOut.fetch_add(1);
  if (i >= 4) return;
  *buffer = g_buffers[i];
  *size = kApiRecord;  // one record per buffer
  *maxRecords = 0;
}

void onComplete(ZRctx_st*, uint32_t, uint8_t*, size_t, size_t) {
  if (g_completions.fetch_add(1) == 0) throw std::runtime_error("client failure");
}

ZRPTI_CHILD(CompletedCallbackThrows) {
  if (zrptiActivityRegisterCallbacks(&onRequest, &onComplete) != ZRPTI_SUCCESS) return 10;
  if (zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME) != ZRPTI_SUCCESS) return 11;
  zrpti::testing::LogCapture log;
  for (int i = 0; i < 2; ++i) {
    zrsimApiCall(7, nullptr, nullptr, 0, nullptr, nullptr);
    if (zrptiActivityFlushAll(1) != ZRPTI_SUCCESS) return 12;
  }
  if (g_completions.load() != 2) return 1;
  if (log.count("the client's buffer-completed callback failed: client failure", 4) != 1) return 2;
  return 0;
}

TEST(NoThrow, ProcessingThreadOutlivesAThrowingClientCallback) {
  auto result = zrpti::testing::runChild("CompletedCallbackThrows");
  EXPECT_TRUE(result.exited && result.exitCode == 0)
      << "exit " << result.exitCode << " signal " << result.termSignal << "\n"
      << result.err;
}

}  // namespace
