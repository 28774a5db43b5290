// The record path's spin lock: mutual exclusion, and waiters that stop
// spinning and sleep when the holder does not let go, every one of them let
// in once it does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/zrpti_activity.h"
#include "zrpti_testing.h"

namespace {

using zrpti::SpinLock;
using zrpti::testing::eventually;

TEST(SpinLock, WaitersSleepWhileTheHolderDoesNotLetGo) {
  SpinLock lock;
  lock.lock();
  constexpr uint32_t kWaiters = 3;
  std::atomic<uint32_t> entered{0};
  std::vector<std::thread> waiters;
  for (uint32_t i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&] {
      std::lock_guard<SpinLock> guard(lock);
      entered.fetch_add(1, std::memory_order_relaxed);
    });
  // Past some microseconds of spinning and yielding they leave their CPUs,
  // the holder's among them.
  EXPECT_TRUE(eventually([&] { return lock.parkedWaiters() == kWaiters; }));
  EXPECT_EQ(entered.load(), 0u);
  lock.unlock();
  for (auto& waiter : waiters) waiter.join();  // a lost wake-up hangs here
  EXPECT_EQ(entered.load(), kWaiters);
  EXPECT_EQ(lock.parkedWaiters(), 0u);
}

// Holders that now and then sleep inside make the others go to sleep and wake
// over and over: no increment is lost and no waiter is left asleep.
TEST(SpinLock, ExclusiveWhileWaitersSleepAndWake) {
  SpinLock lock;
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  uint64_t counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        std::lock_guard<SpinLock> guard(lock);
        ++counter;
        if (r % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, uint64_t{kThreads} * kRounds);
  EXPECT_EQ(lock.parkedWaiters(), 0u);
}

}  // namespace
