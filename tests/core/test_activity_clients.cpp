// Clients that misuse the buffer interface: a registration refused for a null
// callback stores nothing (it does set up the activity manager, as a
// refused custom-info call does), and memory handed out twice (while still
// the library's) comes back twice, once per buffer, through completions as
// through a forced flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/zrpti_activity.h"
#include "core/zrpti_tracer.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"
#include "zrpti_private_counters.h"
#include "zrpti_testing.h"

namespace {

constexpr size_t kBufferSize = 256;  // one kernel record (200 bytes) or six API records (40)

// A client whose request callback hands out the memory its test scripts and
// whose completed callback notes what came back. One per template argument,
// since the callbacks are plain function pointers.
template <int Id>
struct ScriptedClient {
  static inline std::mutex mutex;
  static inline std::vector<uint8_t*> supply;  // handed out front first; empty: no buffer
  static inline size_t requests = 0;
  static inline std::vector<uint8_t*> returned;

  static void request(uint8_t** buffer, size_t* size, size_t* maxRecords) {
    std::lock_guard<std::mutex> lock(mutex);
    ++requests;
    if (supply.empty()) return;
    *buffer = supply.front();
    supply.erase(supply.begin());
    *size = kBufferSize;
    *maxRecords = 0;
  }
  static void complete(ZRctx_st*, uint32_t, uint8_t* buffer, size_t, size_t) {
    std::lock_guard<std::mutex> lock(mutex);
    returned.push_back(buffer);
  }
  static size_t requestCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }
  static std::vector<uint8_t*> returnedBuffers() {
    std::lock_guard<std::mutex> lock(mutex);
    return returned;
  }
};

using First = ScriptedClient<1>;
using Other = ScriptedClient<2>;

alignas(8) uint8_t g_memory[4][kBufferSize];

TEST(ActivityClients, RefusedRegistrationKeepsTheRegisteredPair) {
  for (auto& block : g_memory) First::supply.push_back(block);
  ASSERT_EQ(zrptiActivityRegisterCallbacks(&First::request, &First::complete), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME), ZRPTI_SUCCESS);
  struct Case {
    const char* what;
    ZRpti_BufferRequestedFunc request;
    ZRpti_BufferCompletedFunc complete;
  };
  const Case cases[] = {
      {"(other, NULL)", &Other::request, nullptr},
      {"(NULL, other)", nullptr, &Other::complete},
      {"(NULL, NULL)", nullptr, nullptr},
  };
  size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zrptiActivityRegisterCallbacks(c.request, c.complete), ZRPTI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zrptiGetLastError(), ZRPTI_ERROR_INVALID_PARAMETER);
    // Each call needs a buffer: the one before was flushed out.
    zrsimApiCall(7, nullptr, nullptr, 0, nullptr, nullptr);
    ++calls;
    ASSERT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);
    EXPECT_EQ(First::requestCount(), calls);
    EXPECT_EQ(First::returnedBuffers().size(), calls);
    EXPECT_EQ(Other::requestCount(), 0u);
    EXPECT_TRUE(Other::returnedBuffers().empty());
  }
}

// Two retired buffers at one base: the client gave the first buffer's memory
// out again while it still held an open kernel record. Each buffer comes back
// once its own open record completes, whichever completes first, or with a
// forced flush. (The later buffer's record overwrote the earlier's bytes: what
// the client gets back at that address is the later record.)
struct SharedBaseCase {
  const char* what;
  std::vector<int> completed;  // kernels whose completing report comes, in order
  bool forced;                 // then a forced flush, else a plain one
  int returned;                // buffers the client gets back: the shared memory twice at most,
                               // then the fresh one
};
const SharedBaseCase kSharedBaseCases[] = {
    {"the later buffer's record completes first", {1, 0}, false, 2},
    {"the earlier buffer's record completes first", {0, 1}, false, 2},
    {"only the later buffer's record completes", {1}, false, 1},
    {"a forced flush, no completion", {}, true, 3},
};

ZRPTI_CHILD(SharedBase) {
  const SharedBaseCase& c = kSharedBaseCases[std::atoi(std::getenv("ZRPTI_CASE"))];
  uint8_t* const shared = g_memory[0];
  uint8_t* const fresh = g_memory[1];
  First::supply = {shared, shared, fresh};
  if (zrptiActivityRegisterCallbacks(&First::request, &First::complete) != ZRPTI_SUCCESS) return 10;
  if (zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) != ZRPTI_SUCCESS) return 11;

  // Each kernel fills a buffer: the first two go into the shared memory, twice,
  // and are retired with their records open; the third into the fresh memory.
  zrpti::async_activity_record_t kernels[3] = {};
  for (auto& k : kernels) {
    k.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
    k.state = 1;  // pending
    k.kernelName = "k";
    zrpti::_event_report_callback(&k, nullptr);
  }
  if (kernels[0].clientRecord != shared || kernels[1].clientRecord != shared ||
      kernels[2].clientRecord != fresh)
    return 12;

  for (int k : c.completed) {
    kernels[k].state = 2;
    zrpti::_event_report_callback(&kernels[k], nullptr);
  }
  if (zrptiActivityFlushAll(c.forced ? 1 : 0) != ZRPTI_SUCCESS) return 13;
  std::vector<uint8_t*> expected(std::min(c.returned, 2), shared);
  if (c.returned == 3) expected.push_back(fresh);
  const std::vector<uint8_t*> back = First::returnedBuffers();
  if (back == expected) return 0;
  std::fprintf(stderr, "%zu buffers came back:", back.size());
  for (uint8_t* b : back) std::fprintf(stderr, " %s", b == shared ? "shared" : "fresh");
  std::fprintf(stderr, "\n");
  return 1;
}

TEST(ActivityClients, TwoRetiredBuffersAtOneBaseAreBothDelivered) {
  for (size_t i = 0; i < std::size(kSharedBaseCases); ++i) {
    SCOPED_TRACE(kSharedBaseCases[i].what);
    const auto result = zrpti::testing::runChild("SharedBase", {{"ZRPTI_CASE", std::to_string(i)}});
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.exitCode << " " << result.err;
  }
}

// A refused registration or custom-info call stores nothing, but it makes the
// activity manager as the accepted call does: the flush calls then answer as
// they do once there is one.
void customBlock(uint8_t*, void**, size_t, void*) {}
const int32_t kCopyKind[] = {ZRPTI_ACTIVITY_KIND_MEMCPY};
const int32_t kNegativeKind[] = {-1};

struct RefusedCallCase {
  const char* what;
  ZRptiResult (*call)();
  ZRptiResult result;  // the last error is ZRPTI_ERROR_INVALID_PARAMETER in every case
};
const RefusedCallCase kRefusedCallCases[] = {
    {"registration without a request callback",
     [] { return zrptiActivityRegisterCallbacks(nullptr, &First::complete); },
     ZRPTI_ERROR_INVALID_PARAMETER},
    {"registration without a completed callback",
     [] { return zrptiActivityRegisterCallbacks(&First::request, nullptr); },
     ZRPTI_ERROR_INVALID_PARAMETER},
    // The custom-info call answers success on every path.
    {"custom info of type 2",
     [] { return zrptiActivitySetCustomInfo(&customBlock, 2, kCopyKind, 1); }, ZRPTI_SUCCESS},
    {"custom info without a function",
     [] { return zrptiActivitySetCustomInfo(nullptr, 1, kCopyKind, 1); }, ZRPTI_SUCCESS},
    {"custom info without kinds",
     [] { return zrptiActivitySetCustomInfo(&customBlock, 1, kCopyKind, 0); }, ZRPTI_SUCCESS},
    {"custom info with a negative kind",
     [] { return zrptiActivitySetCustomInfo(&customBlock, 1, kNegativeKind, 1); }, ZRPTI_SUCCESS},
};

ZRPTI_CHILD(RefusedCall) {
  const RefusedCallCase& c = kRefusedCallCases[std::atoi(std::getenv("ZRPTI_CASE"))];
  // No manager yet: a flush does nothing, a flush period is refused.
  if (zrptiActivityFlushAll(0) != ZRPTI_SUCCESS) return 10;
  if (zrptiActivityFlushPeriod(0) != ZRPTI_ERROR_NOT_INITIALIZED) return 11;
  if (c.call() != c.result) return 12;
  if (zrptiGetLastError() != ZRPTI_ERROR_INVALID_PARAMETER) return 13;
  const zrpti::activity* mgr = zrpti::activity::get();
  if (mgr == nullptr) return 1;
  if (mgr->bufferRequestFunc.load() != nullptr || mgr->bufferCompleteFunc.load() != nullptr ||
      mgr->customFunc.load() != nullptr || mgr->customType.load() != 0)
    return 2;
  // No completed callback to flush to; the period is taken.
  if (zrptiActivityFlushAll(0) != ZRPTI_ERROR_INVALID_OPERATION) return 3;
  if (zrptiActivityFlushPeriod(0) != ZRPTI_SUCCESS) return 4;
  return 0;
}

TEST(ActivityClients, RefusedCallsStoreNothingButMakeTheManager) {
  for (size_t i = 0; i < std::size(kRefusedCallCases); ++i) {
    SCOPED_TRACE(kRefusedCallCases[i].what);
    const auto result =
        zrpti::testing::runChild("RefusedCall", {{"ZRPTI_CASE", std::to_string(i)}});
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.exitCode << " " << result.err;
  }
}

}  // namespace
