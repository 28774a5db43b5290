// Shared by the fork tests: a client whose state is atomics only, the calls
// the parent and the children make, a check that ends a child, and a parent
// that forks while six threads record.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/zrpti_tracer_testing.h"
#include "fork_test_util.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"
#include "zrpti_private_counters.h"

namespace fork_test {

inline constexpr uint32_t kZrMemcpyAsync = 119;
inline constexpr uint32_t kZrLaunchKernel = 56;

// A client whose state is atomics only, so a fork never finds one of its
// locks held by a thread the child does not have. Buffers come from a fixed
// pool; a slot is free again once its buffer came back.
class PoolClient {
 public:
  static constexpr size_t kBufferBytes = 1024;
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kMaxIds = 4096;

  static ZRptiResult registerCallbacks() {
    return zrptiActivityRegisterCallbacks(&onRequest, &onComplete);
  }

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
  // How long each buffer request takes.
  static inline std::atomic<int> requestMicros{0};

 private:
  static void onRequest(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
    // A client that takes its time to find memory: the library holds its
    // record lock meanwhile, so a fork often finds it held.
    const auto busyUntil =
        std::chrono::steady_clock::now() + std::chrono::microseconds(requestMicros.load());
    while (std::chrono::steady_clock::now() < busyUntil) {
    }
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

inline void launchKernel(void* how) {
  zrpti::async_activity_record_t event{};
  event.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
  event.kernelName = "forkKernel";
  zrsimSubmit(&event, static_cast<zrsim_completion>(reinterpret_cast<uintptr_t>(how)), 1000);
}

inline void copy(void*) {
  zrpti::async_activity_record_t event{};
  event.kind = ZRPTI_ACTIVITY_KIND_MEMCPY;
  event.u.memcpy.bytes = 64;
  zrsimSubmit(&event, ZRSIM_COMPLETE_AT_ONCE, 1000);
}

inline uint32_t apiCall(uint32_t cbid = kZrMemcpyAsync, zrsim_work_fn work = nullptr,
                        void* user = nullptr) {
  return zrsimApiCall(cbid, nullptr, nullptr, 0, work, user);
}

inline void* how(zrsim_completion completion) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(completion));
}

// The client, and records of the runtime API, copies and kernels. Call with
// ASSERT_NO_FATAL_FAILURE.
inline void enableTracing() {
  ASSERT_EQ(PoolClient::registerCallbacks(), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_MEMCPY), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), ZRPTI_SUCCESS);
}

inline constexpr int kRecordingThreads = 6;
inline constexpr int kChildren = 40;

// While six threads record (three kinds, small buffers whose requests take a
// while, kernel names pooled, one thread flushing now and then), forks
// kChildren children one after the other, each running `body` under a
// deadline; stops forking after three failures. Then checks the parent: every
// buffer it handed out comes back.
template <typename Body>
std::vector<zrpti::testing::ForkResult> forkWhileRecording(Body body) {
  PoolClient::requestMicros.store(20);
  std::atomic<bool> stop{false};
  std::atomic<size_t> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRecordingThreads; ++t) {
    threads.emplace_back([t, &stop, &calls] {
      for (size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        apiCall(kZrMemcpyAsync, copy);
        apiCall(kZrLaunchKernel, launchKernel, how(ZRSIM_COMPLETE_AT_ONCE));
        if (t == 0 && i % 16 == 0) zrptiActivityFlushAll(0);
        calls.fetch_add(2, std::memory_order_relaxed);
      }
    });
  }
  while (calls.load() < 1000) std::this_thread::yield();

  std::vector<zrpti::testing::ForkResult> children;
  int failed = 0;
  for (int c = 0; c < kChildren && failed < 3; ++c) {
    children.push_back(zrpti::testing::runForked(
        [&body] {
          PoolClient::requestMicros.store(0);
          return body();
        },
        std::chrono::seconds(5)));
    failed += children.back().ok() ? 0 : 1;
  }
  stop.store(true);
  for (auto& th : threads) th.join();

  EXPECT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);
  EXPECT_EQ(PoolClient::handedOut.load(), PoolClient::returned.load());
  EXPECT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
  return children;
}

inline void expectAllFinished(const std::vector<zrpti::testing::ForkResult>& children) {
  int finished = 0;
  for (size_t c = 0; c < children.size(); ++c) {
    EXPECT_TRUE(children[c].ok()) << "child " << c << ": " << children[c].describe();
    finished += children[c].ok() ? 1 : 0;
  }
  EXPECT_EQ(finished, kChildren);
}

}  // namespace fork_test
