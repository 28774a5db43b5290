// Eight application threads make traced runtime calls and launch kernels that
// the device thread completes, while the client sometimes supplies no buffer
// and a flusher keeps flushing: every record is delivered exactly once or
// counted as dropped.
#include <gtest/gtest.h>

#include <atomic>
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
              zrsimSubmit(&e, ZRSIM_COMPLETE_AFTER_DURATION, 1000 + (reinterpret_cast<uintptr_t>(user) % 50) * 1000);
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
      EXPECT_NE(field<uint64_t>(r, offsetof(ZRpti_ActivityKernel, end)), 0u) << "delivered incomplete";
      ++kernelSeen[field<uint32_t>(r, offsetof(ZRpti_ActivityKernel, correlationId))];
    }
  }
  for (const auto& [id, n] : apiSeen) ASSERT_EQ(n, 1) << "API record " << id;
  for (const auto& [id, n] : kernelSeen) ASSERT_EQ(n, 1) << "kernel record " << id;
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(records + dropped, static_cast<size_t>(2 * kThreads * kCallsPerThread));
  EXPECT_EQ(client.outstanding(), 0u);
}

}  // namespace
