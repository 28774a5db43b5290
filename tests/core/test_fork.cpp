// fork while tracing: a forked child records, flushes and finalizes on its
// own, and never delivers what its parent recorded. Every child runs under a
// deadline: a child that hangs fails the case.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/zrpti_tracer_testing.h"
#include "fork_test_util.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"

#if defined(__SANITIZE_THREAD__)
// The children start the processing thread again, which ThreadSanitizer
// refuses after a fork of a multi-threaded process unless told otherwise.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace {

using zrpti::testing::ForkResult;
using zrpti::testing::runForked;

const bool kOwnCounters = [] {
  zrpti::testing::UsePrivateSharedCountersForTesting("zrpti_fork");
  return true;
}();

constexpr uint32_t kZrMemcpyAsync = 119;
constexpr uint32_t kZrLaunchKernel = 56;

// A client whose state is atomics only, so a fork never finds one of its
// locks held by a thread the child does not have. Buffers come from a fixed
// pool; a slot is free again once its buffer came back.
class PoolClient {
 public:
  static constexpr size_t kBufferBytes = 1024;
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kMaxIds = 4096;

  static ZRptiResult registerCallbacks() { return zrptiActivityRegisterCallbacks(&onRequest, &onComplete); }

  // Forgets what was delivered so far (the counts of buffers stay).
  static void forgetDeliveries() {
    idCount.store(0);
    kernels.store(0);
  }
  // Runtime-API correlation ids delivered since forgetDeliveries, in order.
  static std::vector<uint32_t> deliveredIds() {
    std::vector<uint32_t> out;
    const size_t n = std::min(idCount.load(), kMaxIds);
    for (size_t i = 0; i < n; ++i) out.push_back(ids[i].load());
    return out;
  }

  static inline std::atomic<size_t> handedOut{0};
  static inline std::atomic<size_t> returned{0};
  static inline std::atomic<size_t> returnedEmpty{0};
  static inline std::atomic<size_t> kernels{0};

 private:
  static void onRequest(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
    for (size_t probe = 0; probe < kSlots; ++probe) {
      const size_t slot = cursor.fetch_add(1) % kSlots;
      if (inUse[slot].exchange(true)) continue;
      *buffer = pool[slot];
      *size = kBufferBytes;
      *maxNumRecords = 0;
      handedOut.fetch_add(1);
      return;
    }  // none free: the library drops the record and counts it
  }

  static void onComplete(ZRctx_st*, uint32_t, uint8_t* buffer, size_t, size_t valid) {
    ZRpti_Activity* record = nullptr;
    while (valid != 0 && zrptiActivityGetNextRecord(buffer, valid, &record) == ZRPTI_SUCCESS) {
      if (record->kind == ZRPTI_ACTIVITY_KIND_RUNTIME) {
        const size_t i = idCount.fetch_add(1);
        if (i < kMaxIds) ids[i].store(reinterpret_cast<ZRpti_ActivityAPI*>(record)->correlationId);
      } else if (record->kind == ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) {
        kernels.fetch_add(1);
      }
    }
    if (valid == 0) returnedEmpty.fetch_add(1);
    returned.fetch_add(1);
    inUse[static_cast<size_t>(buffer - pool[0]) / kBufferBytes].store(false);
  }

  alignas(64) static inline uint8_t pool[kSlots][kBufferBytes];
  static inline std::atomic<bool> inUse[kSlots];
  static inline std::atomic<size_t> cursor{0};
  static inline std::atomic<uint32_t> ids[kMaxIds];
  static inline std::atomic<size_t> idCount{0};
};

void launchKernel(void* how) {
  zrpti::async_activity_record_t event{};
  event.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
  event.kernelName = "forkKernel";
  zrsimSubmit(&event, static_cast<zrsim_completion>(reinterpret_cast<uintptr_t>(how)), 1000);
}

void copy(void*) {
  zrpti::async_activity_record_t event{};
  event.kind = ZRPTI_ACTIVITY_KIND_MEMCPY;
  event.u.memcpy.bytes = 64;
  zrsimSubmit(&event, ZRSIM_COMPLETE_AT_ONCE, 1000);
}

uint32_t apiCall(uint32_t cbid = kZrMemcpyAsync, zrsim_work_fn work = nullptr, void* user = nullptr) {
  return zrsimApiCall(cbid, nullptr, nullptr, 0, work, user);
}

void* how(zrsim_completion completion) { return reinterpret_cast<void*>(static_cast<uintptr_t>(completion)); }

void enableTracing() {
  zrsimJournalEnable(0);  // the runtime's journal lock is not ours to hand over a fork
  ASSERT_EQ(PoolClient::registerCallbacks(), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_MEMCPY), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), ZRPTI_SUCCESS);
}

// In a child a failed check prints what failed and ends it with the line number.
#define CHILD_CHECK(condition)                                                      \
  do {                                                                              \
    if (!(condition)) {                                                             \
      std::fprintf(stderr, "child %d: %s failed\n", static_cast<int>(getpid()), #condition); \
      return __LINE__;                                                              \
    }                                                                               \
  } while (0)

TEST(Fork, ChildRecordsFlushesAndFinalizesWithoutTheParentsRecords) {
  enableTracing();
  // The parent's records wait in its current buffer, one kernel still open.
  std::vector<uint32_t> parentIds;
  for (int i = 0; i < 5; ++i) parentIds.push_back(apiCall());
  parentIds.push_back(apiCall(kZrLaunchKernel, launchKernel, how(ZRSIM_COMPLETE_ON_CALL)));
  ASSERT_EQ(PoolClient::returned.load(), 0u) << "nothing delivered before the fork";

  const ForkResult child = runForked([] {
    PoolClient::forgetDeliveries();
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(apiCall());
    zrsimCompleteAll();  // the parent's kernel completes here too: its record is the parent's
    CHILD_CHECK(zrptiActivityFlushAll(1) == ZRPTI_SUCCESS);
    CHILD_CHECK(PoolClient::deliveredIds() == ids);
    CHILD_CHECK(PoolClient::kernels.load() == 0);
    CHILD_CHECK(PoolClient::returnedEmpty.load() == 1);  // the parent's buffer, given back empty
    CHILD_CHECK(PoolClient::handedOut.load() == PoolClient::returned.load());
    CHILD_CHECK(zrptiFinalize() == ZRPTI_SUCCESS);
    // Tracing again after finalize, as in any process.
    CHILD_CHECK(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME) == ZRPTI_SUCCESS);
    const uint32_t again = apiCall();
    CHILD_CHECK(zrptiActivityFlushAll(1) == ZRPTI_SUCCESS);
    CHILD_CHECK(PoolClient::deliveredIds().back() == again);
    CHILD_CHECK(zrptiFinalize() == ZRPTI_SUCCESS);
    return 0;
  });
  ASSERT_TRUE(child.ok()) << child.describe();

  // The parent still owns and delivers its own records, once.
  zrsimCompleteAll();
  ASSERT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);
  EXPECT_EQ(PoolClient::deliveredIds(), parentIds);
  EXPECT_EQ(PoolClient::kernels.load(), 1u);
  EXPECT_EQ(PoolClient::returnedEmpty.load(), 0u);
  EXPECT_EQ(PoolClient::handedOut.load(), PoolClient::returned.load());
  EXPECT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
}

TEST(Fork, ChildOfAChildTracesToo) {
  enableTracing();
  apiCall();
  const ForkResult child = runForked([] {
    const uint32_t mine = apiCall();
    const ForkResult grandchild = runForked([] {
      PoolClient::forgetDeliveries();
      const uint32_t id = apiCall();
      CHILD_CHECK(zrptiActivityFlushAll(1) == ZRPTI_SUCCESS);
      CHILD_CHECK(PoolClient::deliveredIds() == std::vector<uint32_t>{id});
      CHILD_CHECK(zrptiFinalize() == ZRPTI_SUCCESS);
      return 0;
    });
    CHILD_CHECK(grandchild.ok());
    PoolClient::forgetDeliveries();
    CHILD_CHECK(zrptiActivityFlushAll(1) == ZRPTI_SUCCESS);
    CHILD_CHECK(PoolClient::deliveredIds() == std::vector<uint32_t>{mine});
    return 0;  // exits without finalize
  });
  ASSERT_TRUE(child.ok()) << child.describe();
}

constexpr int kRecordingThreads = 6;
constexpr int kChildren = 40;

TEST(Fork, EveryChildFinishesWhileSixThreadsRecord) {
  enableTracing();
  std::atomic<bool> stop{false};
  std::atomic<size_t> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRecordingThreads; ++t) {
    threads.emplace_back([t, &stop, &calls] {
      // Records of three kinds, small buffers handed over all the time, kernel
      // names pooled, and one thread flushing now and then.
      for (size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        apiCall(kZrMemcpyAsync, copy);
        apiCall(kZrLaunchKernel, launchKernel, how(ZRSIM_COMPLETE_AT_ONCE));
        if (t == 0 && i % 16 == 0) zrptiActivityFlushAll(0);
        calls.fetch_add(2, std::memory_order_relaxed);
      }
    });
  }
  while (calls.load() < 1000) std::this_thread::yield();

  std::vector<ForkResult> children;
  for (int c = 0; c < kChildren; ++c) {
    children.push_back(runForked([] {
      PoolClient::forgetDeliveries();
      const uint32_t id = apiCall(kZrMemcpyAsync, copy);
      CHILD_CHECK(id != 0);
      CHILD_CHECK(zrptiActivityFlushAll(0) == ZRPTI_SUCCESS);
      CHILD_CHECK(PoolClient::deliveredIds() == std::vector<uint32_t>{id});
      CHILD_CHECK(zrptiFinalize() == ZRPTI_SUCCESS);
      return 0;
    }));
  }
  stop.store(true);
  for (auto& th : threads) th.join();

  int finished = 0;
  for (int c = 0; c < kChildren; ++c) {
    SCOPED_TRACE("child " + std::to_string(c));
    EXPECT_TRUE(children[c].ok()) << children[c].describe();
    finished += children[c].ok() ? 1 : 0;
  }
  EXPECT_EQ(finished, kChildren);
  // The parent goes on unharmed: every buffer it handed out comes back.
  ASSERT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);
  EXPECT_EQ(PoolClient::handedOut.load(), PoolClient::returned.load());
  EXPECT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
}

}  // namespace
