// No exception leaves what the runtime or a client calls: the runtime
// callbacks, with any of their allocations failing (the first use makes the
// tracer), and the processing thread, whose client callback throws. A client
// callback that throws, on every path the library calls it on, counts as
// giving nothing, and its failure is logged once.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/zrpti_tracer.h"
#include "test_activity_client.h"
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

// ---- client callbacks that throw ------------------------------------------------
//
// Each client callback throws, at least twice, where the library calls it at
// once and, when there is one, on the path that calls it later. The library
// goes on as if the callback had given nothing (no buffer, no block, no time),
// and logs the failure once. Each case runs in a child: where an exception
// escapes a destructor the process ends.

using activity_test::Client;
using activity_test::field;

constexpr uint64_t kClock = 5000;
constexpr uint64_t kDuration = 300;

// The failure's log line, at the error level, in a child's log.
int loggedOnce(const zrpti::testing::LogCapture& log, const char* failure) {
  const size_t lines = log.count(failure, 4);
  if (lines == 1) return 0;
  std::fprintf(stderr, "\"%s\" logged %zu times\n", failure, lines);
  return 30;
}

// Each MEMCPY record came back complete, with no custom block.
int copiesCompleteWithoutBlock(size_t expected) {
  const auto records = Client::get().records();
  if (records.size() != expected) {
    std::fprintf(stderr, "%zu records delivered, %zu expected\n", records.size(), expected);
    return 20;
  }
  for (const auto& r : records) {
    const uint64_t start = field<uint64_t>(r, offsetof(ZRpti_ActivityMemcpy, start));
    const uint64_t end = field<uint64_t>(r, offsetof(ZRpti_ActivityMemcpy, end));
    if (field<uint32_t>(r, 0) != ZRPTI_ACTIVITY_KIND_MEMCPY || start < kClock ||
        end - start != kDuration)
      return 21;
    if (field<uint64_t>(r, offsetof(ZRpti_ActivityMemcpy, customBlock)) != 0) return 22;
  }
  return 0;
}

zrpti::async_activity_record_t copyEvent() {
  zrpti::async_activity_record_t e{};
  e.kind = ZRPTI_ACTIVITY_KIND_MEMCPY;
  e.u.memcpy.bytes = 64;
  return e;
}

void throwingCustomBlock(uint8_t*, void** slot, size_t, void*) {
  static uint8_t block[32];
  *slot = block;  // given, then thrown: not taken
  throw std::runtime_error("custom block failure");
}

int startCopies() {
  zrsimSetClock(kClock);
  if (Client::get().registerCallbacks() != ZRPTI_SUCCESS) return 10;
  if (zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_MEMCPY) != ZRPTI_SUCCESS) return 11;
  const int32_t kinds[] = {ZRPTI_ACTIVITY_KIND_MEMCPY};
  zrptiActivitySetCustomInfo(&throwingCustomBlock, 1, kinds, 1);
  return zrptiGetLastError() == ZRPTI_SUCCESS ? 0 : 12;
}

// Completions reported on the caller's thread.
ZRPTI_CHILD(CustomBlockThrowsDirect) {
  if (int setup = startCopies()) return setup;
  zrpti::testing::LogCapture log;
  const auto e = copyEvent();
  for (int i = 0; i < 2; ++i)
    if (zrsimSubmit(&e, ZRSIM_COMPLETE_AT_ONCE, kDuration) == 0) return 13;
  // A plain flush delivers the buffer only once its records completed.
  if (zrptiActivityFlushAll(0) != ZRPTI_SUCCESS) return 14;
  if (int r = copiesCompleteWithoutBlock(2)) return r;
  return loggedOnce(log, "the client's custom-block callback failed: custom block failure");
}

// Completions reported from inside the buffer-requested callback, so while
// this thread holds the buffer lock: replayed once the lock is let go.
std::atomic<uint64_t> g_completeOnRequest{0};

ZRPTI_CHILD(CustomBlockThrowsDeferred) {
  if (int setup = startCopies()) return setup;
  Client::get().setDefault({4096, 1});  // one record per buffer: each copy asks for one
  Client::get().onRequestHook = [] {
    if (uint64_t handle = g_completeOnRequest.exchange(0)) zrsimComplete(handle);
  };
  zrpti::testing::LogCapture log;
  const auto e = copyEvent();
  for (int i = 0; i < 3; ++i) {
    // The next copy's request completes this one.
    const uint64_t handle = zrsimSubmit(&e, ZRSIM_COMPLETE_ON_CALL, kDuration);
    if (handle == 0) return 13;
    g_completeOnRequest.store(handle);
  }
  if (zrsimPendingCount() != 1) return 15;
  zrsimCompleteAll();  // the last one directly
  if (zrptiActivityFlushAll(0) != ZRPTI_SUCCESS) return 14;
  if (int r = copiesCompleteWithoutBlock(3)) return r;
  return loggedOnce(log, "the client's custom-block callback failed: custom block failure");
}

// Writes a buffer, then throws the first two times.
alignas(8) uint8_t g_requested[4096];
alignas(8) uint8_t g_givenBeforeThrowing[4096];
std::atomic<int> g_requestThrows{2};
std::atomic<int> g_completed{0};
std::atomic<bool> g_completeThrows{false};
std::vector<uint8_t*> g_completedBuffers;  // written on the processing thread, read after a flush

void throwingRequest(uint8_t** buffer, size_t* size, size_t* maxRecords) {
  *buffer = g_givenBeforeThrowing;
  *size = sizeof g_givenBeforeThrowing;
  *maxRecords = 0;
  if (g_requestThrows.fetch_sub(1) > 0) throw std::runtime_error("request failure");
  *buffer = g_requested;
  *size = sizeof g_requested;
}

void countingComplete(ZRctx_st*, uint32_t, uint8_t* buffer, size_t, size_t) {
  g_completedBuffers.push_back(buffer);
  g_completed.fetch_add(1);
  if (g_completeThrows.load()) throw std::runtime_error("completion failure");
}

ZRPTI_CHILD(BufferRequestedThrows) {
  if (zrptiActivityRegisterCallbacks(&throwingRequest, &countingComplete) != ZRPTI_SUCCESS)
    return 10;
  if (zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME) != ZRPTI_SUCCESS) return 11;
  zrpti::testing::LogCapture log;
  for (int i = 0; i < 3; ++i) zrsimApiCall(7, nullptr, nullptr, 0, nullptr, nullptr);
  if (zrptiActivityFlushAll(0) != ZRPTI_SUCCESS) return 14;
  // The first two records had no buffer: dropped and counted; the third one
  // went into the buffer given without a throw.
  size_t dropped = 0;
  if (zrptiActivityGetNumDroppedRecords(nullptr, 0, &dropped) != ZRPTI_SUCCESS || dropped != 2) {
    std::fprintf(stderr, "%zu records dropped\n", dropped);
    return 20;
  }
  if (g_completedBuffers != std::vector<uint8_t*>{g_requested}) return 21;
  return loggedOnce(log, "the client's buffer-requested callback failed: request failure");
}

// One RUNTIME record (40 bytes) per buffer: each call hands the previous
// buffer over. `period` 0 hands each over at once, else through the done list.
alignas(8) uint8_t g_apiBuffers[8][40];
std::atomic<int> g_nextApiBuffer{0};

void oneRecordRequest(uint8_t** buffer, size_t* size, size_t* maxRecords) {
  *buffer = g_apiBuffers[g_nextApiBuffer.fetch_add(1) % 8];
  *size = sizeof g_apiBuffers[0];
  *maxRecords = 0;
}

int completionsThrow(uint32_t period) {
  if (zrptiActivityRegisterCallbacks(&oneRecordRequest, &countingComplete) != ZRPTI_SUCCESS)
    return 10;
  if (zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME) != ZRPTI_SUCCESS) return 11;
  if (zrptiActivityFlushPeriod(period) != ZRPTI_SUCCESS) return 12;
  g_completeThrows.store(true);
  zrpti::testing::LogCapture log;
  for (int i = 0; i < 3; ++i) zrsimApiCall(7, nullptr, nullptr, 0, nullptr, nullptr);
  if (zrptiActivityFlushAll(0) != ZRPTI_SUCCESS) return 14;
  if (g_completed.load() != 3) return 20;
  // The processing thread goes on delivering.
  zrsimApiCall(7, nullptr, nullptr, 0, nullptr, nullptr);
  if (zrptiActivityFlushAll(0) != ZRPTI_SUCCESS) return 15;
  if (g_completed.load() != 4) return 21;
  return loggedOnce(log, "the client's buffer-completed callback failed: completion failure");
}

ZRPTI_CHILD(BufferCompletedThrowsDirect) { return completionsThrow(0); }
// A period long enough never to run out: the flush delivers the done list.
ZRPTI_CHILD(BufferCompletedThrowsDeferred) { return completionsThrow(3600 * 1000); }

uint64_t throwingClock() { throw std::runtime_error("clock failure"); }

uint64_t realTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// API records and zrptiGetTimestamp take the real-time clock, as when no
// timestamp callback is registered.
ZRPTI_CHILD(TimestampThrows) {
  if (Client::get().registerCallbacks() != ZRPTI_SUCCESS) return 10;
  if (zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME) != ZRPTI_SUCCESS) return 11;
  if (zrptiActivityRegisterTimestampCallback(&throwingClock) != ZRPTI_SUCCESS) return 12;
  zrpti::testing::LogCapture log;
  const uint64_t before = realTimeNow();
  for (int i = 0; i < 2; ++i) zrsimApiCall(7, nullptr, nullptr, 0, nullptr, nullptr);
  uint64_t stamp = 0;
  if (zrptiGetTimestamp(&stamp) != ZRPTI_SUCCESS) return 13;
  const uint64_t after = realTimeNow();
  if (stamp < before || stamp > after) return 20;
  if (zrptiActivityFlushAll(0) != ZRPTI_SUCCESS) return 14;
  const auto records = Client::get().records();
  if (records.size() != 2) {
    std::fprintf(stderr, "%zu records delivered\n", records.size());
    return 21;
  }
  for (const auto& r : records) {
    const uint64_t start = field<uint64_t>(r, offsetof(ZRpti_ActivityAPI, start));
    const uint64_t end = field<uint64_t>(r, offsetof(ZRpti_ActivityAPI, end));
    if (start < before || end < start || end > after) return 22;
  }
  return loggedOnce(log, "the client's timestamp callback failed: clock failure");
}

// The first subscriber throws at entry and exit; the second is still called,
// keeps its correlation data from entry to exit, and the call's RUNTIME
// record is written after the exit callbacks.
std::atomic<int> g_throwingCalls{0};
std::atomic<int> g_otherCalls{0};
std::atomic<int> g_slotsKept{0};

void throwingSubscriber(void*, ZRpti_CallbackDomain, uint32_t, const void*) {
  g_throwingCalls.fetch_add(1);
  throw std::runtime_error("subscriber failure");
}

void otherSubscriber(void*, ZRpti_CallbackDomain, uint32_t, const void* raw) {
  const auto* data = static_cast<const ZRpti_CallbackData*>(raw);
  g_otherCalls.fetch_add(1);
  if (data->callbackSite == ZRPTI_API_ENTER)
    *data->correlationData = data->correlationId + 1000;
  else if (*data->correlationData == data->correlationId + 1000)
    g_slotsKept.fetch_add(1);
}

ZRPTI_CHILD(SubscriberThrows) {
  if (Client::get().registerCallbacks() != ZRPTI_SUCCESS) return 10;
  if (zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME) != ZRPTI_SUCCESS) return 11;
  ZRpti_SubscriberHandle first = nullptr;
  ZRpti_SubscriberHandle second = nullptr;
  if (zrptiSubscribe(&first, &throwingSubscriber, nullptr) != ZRPTI_SUCCESS ||
      zrptiSubscribe(&second, &otherSubscriber, nullptr) != ZRPTI_SUCCESS)
    return 12;
  if (zrptiEnableDomain(1, first, ZRPTI_CB_DOMAIN_RUNTIME_API) != ZRPTI_SUCCESS ||
      zrptiEnableDomain(1, second, ZRPTI_CB_DOMAIN_RUNTIME_API) != ZRPTI_SUCCESS)
    return 13;
  zrpti::testing::LogCapture log;
  for (int i = 0; i < 2; ++i) zrsimApiCall(7, nullptr, nullptr, 0, nullptr, nullptr);
  if (g_throwingCalls.load() != 4) return 20;
  if (g_otherCalls.load() != 4 || g_slotsKept.load() != 2) return 21;
  if (zrptiActivityFlushAll(0) != ZRPTI_SUCCESS) return 14;
  if (Client::get().records().size() != 2) return 22;
  return loggedOnce(log, "the client's subscriber callback failed: subscriber failure");
}

struct ThrowingCallbackCase {
  const char* what;
  const char* child;
};
const ThrowingCallbackCase kThrowingCallbackCases[] = {
    {"custom block, completion on the caller's thread", "CustomBlockThrowsDirect"},
    {"custom block, completion replayed after the buffer lock", "CustomBlockThrowsDeferred"},
    // Only record reservations ask for a buffer, and none is ever replayed.
    {"buffer requested", "BufferRequestedThrows"},
    {"buffer completed, handed over at once", "BufferCompletedThrowsDirect"},
    {"buffer completed, from the done list", "BufferCompletedThrowsDeferred"},
    // The library reads the clock and calls subscribers only on the caller's thread.
    {"timestamp", "TimestampThrows"},
    {"subscriber", "SubscriberThrows"},
};

TEST(NoThrow, AThrowingClientCallbackGivesNothingAndIsLoggedOnce) {
  for (const ThrowingCallbackCase& c : kThrowingCallbackCases) {
    SCOPED_TRACE(c.what);
    const auto result = zrpti::testing::runChild(c.child);
    EXPECT_TRUE(result.exited && result.exitCode == 0)
        << "exit " << result.exitCode << " signal " << result.termSignal << "\n"
        << result.err;
  }
}

}  // namespace
