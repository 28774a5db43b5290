// Application threads make traced runtime calls and launch kernels that the
// device completes, while the client sometimes supplies no buffer, flushers
// keep flushing and finalize and re-enable come and go: every buffer comes
// back, and every record is delivered exactly once or counted as dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "test_activity_client.h"

namespace {

using activity_test::Client;
using activity_test::field;

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 1500;

TEST(ActivityStress, EveryRecordDeliveredOnceOrCounted) {
  Client& client = Client::get();
  client.setDefault({1024, 0});
  ASSERT_EQ(client.registerCallbacks(), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), ZRPTI_SUCCESS);

  std::atomic<bool> stop{false};
  std::thread flusher([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      zrptiActivityFlushAll(0);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        if (i % 97 == 0) Client::get().script({{0, 0, true}});  // now and then: no buffer
        // The kernel launch runs inside the API call, so it takes its correlation id.
        zrsimApiCall(
            1, nullptr, nullptr, 0,
            [](void* user) {
              zrpti::async_activity_record_t e{};
              e.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
              e.kernelName = "stress";
              zrsimSubmit(&e, ZRSIM_COMPLETE_AFTER_DURATION,
                          1000 + (reinterpret_cast<uintptr_t>(user) % 50) * 1000);
            },
            reinterpret_cast<void*>(static_cast<uintptr_t>(t * kCallsPerThread + i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  stop.store(true, std::memory_order_relaxed);
  flusher.join();
  zrsimCompleteAll();
  ASSERT_EQ(zrptiActivityFlushAll(0), ZRPTI_SUCCESS);

  size_t dropped = 0;
  ASSERT_EQ(zrptiActivityGetNumDroppedRecords(nullptr, 0, &dropped), ZRPTI_SUCCESS);
  // Per correlation id: one API record and one kernel record, never more.
  std::map<uint32_t, int> apiSeen, kernelSeen;
  size_t records = 0;
  for (const auto& r : client.records()) {
    ++records;
    const uint32_t kind = field<uint32_t>(r, 0);
    if (kind == ZRPTI_ACTIVITY_KIND_RUNTIME) {
      ++apiSeen[field<uint32_t>(r, offsetof(ZRpti_ActivityAPI, correlationId))];
    } else {
      ASSERT_EQ(kind, ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
      EXPECT_NE(field<uint64_t>(r, offsetof(ZRpti_ActivityKernel, end)), 0u)
          << "delivered incomplete";
      ++kernelSeen[field<uint32_t>(r, offsetof(ZRpti_ActivityKernel, correlationId))];
    }
  }
  for (const auto& [id, n] : apiSeen) ASSERT_EQ(n, 1) << "API record " << id;
  for (const auto& [id, n] : kernelSeen) ASSERT_EQ(n, 1) << "kernel record " << id;
  EXPECT_EQ(records + dropped, static_cast<size_t>(2 * kThreads * kCallsPerThread));
  EXPECT_EQ(client.outstanding(), 0u);
}

// Kernels are reported under a context of their own, so their drops are
// counted apart from those of runtime records (null context).
ZRctx_st* const kKernelCtx = reinterpret_cast<ZRctx_st*>(uintptr_t{0x4000});

size_t takeDropped(ZRctx_st* ctx) {
  size_t n = 0;
  EXPECT_EQ(zrptiActivityGetNumDroppedRecords(ctx, 0, &n), ZRPTI_SUCCESS);
  return n;
}

// Delivered records of one kind by their unique key: the correlation id of a
// runtime record, the grid id of a kernel (a kernel launched by an untraced
// call shares its thread's latest correlation id).
std::map<uint64_t, int> deliveredByKey(uint32_t kind) {
  std::map<uint64_t, int> seen;
  for (const auto& r : Client::get().records()) {
    if (field<uint32_t>(r, 0) != kind) continue;
    if (kind == ZRPTI_ACTIVITY_KIND_RUNTIME)
      ++seen[field<uint32_t>(r, offsetof(ZRpti_ActivityAPI, correlationId))];
    else
      ++seen[field<uint64_t>(r, offsetof(ZRpti_ActivityKernel, gridId))];
  }
  return seen;
}

// One runtime call; true when the library wrote a runtime record for it
// (stored or counted as dropped): it stamps the end only then.
bool recordedCall(zrsim_work_fn work = nullptr, void* user = nullptr) {
  zrsimApiCall(3, nullptr, nullptr, 0, work, user);
  return zrsimLastCallEnd() != 0;
}

// One-record buffers, so every call hands a buffer over, while finalize stops
// the processing thread under the callers' feet, round after round.
TEST(ActivityStress, FinalizeMidStreamReturnsEveryBuffer) {
  constexpr int kRounds = 20;
  constexpr int kCallers = 4;
  Client& client = Client::get();
  client.setDefault({64, 1});
  ASSERT_EQ(client.registerCallbacks(), ZRPTI_SUCCESS);
  std::atomic<size_t> made{0};
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME), ZRPTI_SUCCESS);
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&] {
        size_t mine = 0;
        while (!stop.load(std::memory_order_relaxed)) mine += recordedCall() ? 1 : 0;
        made.fetch_add(mine);
      });
    std::thread flusher([&] {
      for (uint32_t flag = 0; !stop.load(std::memory_order_relaxed); flag ^= 1)
        zrptiActivityFlushAll(flag);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
    stop.store(true);
    for (auto& th : callers) th.join();
    flusher.join();
  }
  // What the manager still holds goes out through a processing thread again.
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);

  EXPECT_GT(client.requestCount(), 0u);
  EXPECT_EQ(client.outstanding(), 0u) << "buffers handed out and never returned";
  const auto seen = deliveredByKey(ZRPTI_ACTIVITY_KIND_RUNTIME);
  size_t delivered = 0;
  for (const auto& [id, n] : seen) {
    EXPECT_EQ(n, 1) << "runtime record " << id;
    delivered += static_cast<size_t>(n);
  }
  EXPECT_EQ(delivered + takeDropped(nullptr), made.load());
}

// The whole mix, bounded in time: callers whose calls launch kernels that
// complete in every way the device offers, a completer, plain and forced
// flushes, a client that now and then has no buffer, and finalize followed by
// re-enable. Runtime records are accounted for exactly; kernel records at most
// once each, never more than were launched, each with a readable name.
TEST(ActivityStress, MixedLoadWithFinalizeAndReEnable) {
  constexpr int kCallers = 5;
  constexpr int kCycles = 12;
  Client& client = Client::get();
  client.setDefault({2048, 0});
  ASSERT_EQ(client.registerCallbacks(), ZRPTI_SUCCESS);
  auto enableAll = [] {
    ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME), ZRPTI_SUCCESS);
    ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), ZRPTI_SUCCESS);
  };
  enableAll();

  std::atomic<bool> stop{false};
  std::atomic<size_t> apiMade{0}, launched{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kCallers; ++c)
    threads.emplace_back([&, c] {
      size_t made = 0, kernels = 0;
      for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        if (i % 211 == 0) Client::get().script({{0, 0, true}});  // now and then: no buffer
        made +=
            recordedCall(
                [](void* user) {
                  zrpti::async_activity_record_t e{};
                  e.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
                  e.context = kKernelCtx;
                  e.kernelName = "stress";
                  e.u.kernel.gridId = reinterpret_cast<uintptr_t>(user);
                  const auto how =
                      static_cast<zrsim_completion>((reinterpret_cast<uintptr_t>(user) >> 8) % 4);
                  zrsimSubmit(&e, how, 20000);
                },
                reinterpret_cast<void*>(static_cast<uintptr_t>(i << 8 | static_cast<uint64_t>(c))))
                ? 1
                : 0;
        ++kernels;
      }
      apiMade.fetch_add(made);
      launched.fetch_add(kernels);
    });
  threads.emplace_back([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      zrsimCompleteAll();
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    for (uint32_t flag = 0; !stop.load(std::memory_order_relaxed); flag ^= 1)
      zrptiActivityFlushAll(flag);
  });
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    ASSERT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    enableAll();
  }
  stop.store(true);
  for (auto& th : threads) th.join();
  zrsimCompleteAll();
  ASSERT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);

  EXPECT_EQ(client.outstanding(), 0u) << "buffers handed out and never returned";
  size_t apiDelivered = 0;
  for (const auto& [id, n] : deliveredByKey(ZRPTI_ACTIVITY_KIND_RUNTIME)) {
    EXPECT_EQ(n, 1) << "runtime record " << id;
    apiDelivered += static_cast<size_t>(n);
  }
  EXPECT_EQ(apiDelivered + takeDropped(nullptr), apiMade.load());
  size_t kernelsDelivered = 0;
  for (const auto& [id, n] : deliveredByKey(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL)) {
    EXPECT_EQ(n, 1) << "kernel record " << id;
    kernelsDelivered += static_cast<size_t>(n);
  }
  EXPECT_LE(kernelsDelivered + takeDropped(kKernelCtx), launched.load());
  EXPECT_GT(kernelsDelivered, 0u);
  for (const auto& r : client.records()) {
    if (field<uint32_t>(r, 0) == ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) {
      ASSERT_STREQ(field<const char*>(r, offsetof(ZRpti_ActivityKernel, name)), "stress");
    }
  }
}

}  // namespace
