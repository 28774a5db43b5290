// Runtime hooks on launching threads against the client's calls: read-out and
// set/unset-config while four threads launch, end-session while they do, and
// sessions coming and going beside a kernel-replay group.
// Run under ThreadSanitizer (label threads).
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "counters/event_test_support.h"
#include "session_testing.h"
#include "zrpti_testing.h"

namespace zrpti::testing {
namespace {

constexpr int kThreads = 4;
const config_def_t kConfig = {{{2, {1, 19}}}, {{0, {2}}}};
const config_def_t kOtherConfig = {{{0, {3}}}, {{2, {5}}}};

// Launching threads, stopped and joined by join() or, should an assertion
// end the test first, by the destructor.
struct launchers_t {
  std::atomic<int> launches{0};
  std::vector<std::jthread> threads;
  launchers_t() {
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([this, t](std::stop_token stop) {
        const std::string name = "t" + std::to_string(t) + "_";
        while (!stop.stop_requested()) {
          zrsimLaunchKernel(nullptr, name.c_str(), 1);
          launches.fetch_add(1);
        }
      });
  }
  void join() {
    for (std::jthread& t : threads) t.request_stop();
    threads.clear();
  }
};

// Every stored range holds whole buffers of the group it names, whichever
// config the group came from.
TEST(SessionThreads, LaunchesAgainstReadOutAndConfigChanges) {
  auto image = headerImage(1 << 24, 10000, 10000, 256);
  ASSERT_EQ(beginSession(image->data(), image->size(), ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL),
            ZRPTI_SUCCESS);
  ASSERT_EQ(setConfig(configBytes(kConfig)), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  launchers_t launchers;
  for (int round = 0; round < 40; ++round) {
    uint64_t size = 0;
    EXPECT_EQ(readOut(&size), ZRPTI_SUCCESS);
    EXPECT_EQ(setConfig(configBytes(round % 2 == 0 ? kOtherConfig : kConfig)), ZRPTI_SUCCESS);
    if (round % 5 == 0) {
      EXPECT_EQ(unsetConfig(), ZRPTI_SUCCESS);
    }
  }
  ASSERT_TRUE(eventually([&] { return launchers.launches.load() >= 8; }));
  launchers.join();
  ASSERT_EQ(disableProfiling(), ZRPTI_SUCCESS);
  for (size_t i = 0; i < zrsimHookCallCount(); ++i) {
    zrsim_hook_call c{};
    ASSERT_EQ(zrsimHookCallGet(i, &c), 1);
    EXPECT_EQ(c.result, 0u) << "call " << i << " kind " << c.kind;
  }
  ASSERT_EQ(endSession(), ZRPTI_SUCCESS);
  const pbCounterDataImage out = decodeImage(image->data(), image->size());
  EXPECT_LE(out.rangedataimages_size(), launchers.launches.load());
  for (const pbRangeDataImage& r : out.rangedataimages())
    for (const pbEventGroupDataImage& g : r.eventgroupdataimage())
      EXPECT_EQ(static_cast<uint64_t>(g.value_size()),
                uint64_t{g.dpcnum()} * g.instancenum() * g.eventid_size());
}

// The session ends under running hooks: they see it whole or not at all (7);
// the end stops the profiling that was left on.
TEST(SessionThreads, EndSessionMidLaunches) {
  auto image = headerImage(1 << 24, 10000, 10000, 256);
  ASSERT_EQ(beginSession(image->data(), image->size(), ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL),
            ZRPTI_SUCCESS);
  ASSERT_EQ(setConfig(configBytes(kConfig)), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  launchers_t launchers;
  ASSERT_TRUE(eventually([&] { return launchers.launches.load() >= 8; }));
  EXPECT_EQ(endSession(), ZRPTI_SUCCESS);
  const int atEnd = launchers.launches.load();
  ASSERT_TRUE(eventually([&] { return launchers.launches.load() >= atEnd + 8; }));
  launchers.join();
  for (size_t i = 0; i < zrsimHookCallCount(); ++i) {
    zrsim_hook_call c{};
    ASSERT_EQ(zrsimHookCallGet(i, &c), 1);
    EXPECT_TRUE(c.result == 0 || c.result == ZRPTI_ERROR_INVALID_OPERATION) << c.result;
  }
  // Ended while profiling: the runtime was told to stop and has no hook of
  // the session left to call.
  uint32_t control[3] = {9, 9, 9};
  zrsimProfilingControl(control);
  EXPECT_EQ(control[0], 0u);
  const size_t before = zrsimHookCallCount();
  zrsimLaunchKernel(nullptr, "after", 1);
  EXPECT_EQ(zrsimHookCallCount(), before);
  EXPECT_GT(decodeImage(image->data(), image->size()).rangedataimages_size(), 0);
}

// Sessions begin, profile and end while a runtime thread launches a replay
// context and another reads its group: every read is a launch's value or
// nothing (13), and once the sessions are over a launch collects the group.
TEST(SessionThreads, ReplayGroupBesideSessions) {
  ZRctx_st* ctx = FakeContext();
  ZRpti_EventGroup g = ReplayGroup(ctx, "active_warps");
  // Stopped and joined however the rounds end: a failed assertion in them
  // must not leave these running.
  std::jthread runtime([&](std::stop_token stop) {
    while (!stop.stop_requested()) zrsimLaunchKernelOnThread(ctx, "k", 1);
  });
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const ZRptiResult r = ReadFirstEvent(g).result;
      EXPECT_TRUE(r == ZRPTI_SUCCESS || r == ZRPTI_ERROR_NOT_READY) << r;
    }
  });
  for (int round = 0; round < 20; ++round) {
    auto image = headerImage(1 << 20);
    ASSERT_EQ(beginSession(image->data(), image->size(), ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL),
              ZRPTI_SUCCESS);
    ASSERT_EQ(setConfig(configBytes(kOtherConfig)), ZRPTI_SUCCESS);
    ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
    std::this_thread::yield();
    // Every other round ends without disabling first.
    if (round % 2 == 0) {
      ASSERT_EQ(disableProfiling(), ZRPTI_SUCCESS);
    }
    ASSERT_EQ(endSession(), ZRPTI_SUCCESS);
  }
  runtime.request_stop();
  reader.request_stop();
  runtime.join();
  reader.join();
  ASSERT_EQ(zrsimLaunchKernel(ctx, "after", 7), 1u);
  const read_t r = ReadFirstEvent(g);
  ASSERT_EQ(r.result, ZRPTI_SUCCESS);
  EXPECT_EQ(r.values, BlockValues(g));
}

}  // namespace
}  // namespace zrpti::testing
