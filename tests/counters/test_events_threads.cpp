// Event groups under concurrency: launches on the runtime's threads against
// client replay reads, mode toggles and destroys; many threads creating and
// destroying groups at once. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "event_test_support.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_events.h"

namespace zrpti {
namespace {

using testing::EventId;
using testing::FakeContext;
using testing::MakeGroup;

TEST(EventThreads, RuntimeLaunchesAgainstClientReadsTogglesAndDestroys) {
  ZRctx_st* ctx = FakeContext();
  ZRpti_EventGroup a = MakeGroup({"active_warps", "shared_load"}, ctx);
  ZRpti_EventGroup b = MakeGroup({"fb_subp0_read_sectors"}, ctx);
  ASSERT_EQ(zrptiEnableKernelReplayMode(ctx), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEventGroupEnable(a), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEventGroupEnable(b), ZRPTI_SUCCESS);

  std::atomic<bool> stop{false};
  std::atomic<int> replayed{0};  // launches that ran passes
  std::thread runtime([&] {
    while (!stop.load(std::memory_order_relaxed))
      if (zrsimLaunchKernelOnThread(ctx, "k", 1) != 0) replayed.fetch_add(1);
  });
  std::thread reader([&] {
    uint32_t ids[2] = {EventId("active_warps"), EventId("shared_load")};
    while (!stop.load(std::memory_order_relaxed)) {
      uint64_t values[28];
      size_t size = sizeof values;
      size_t idsSize = sizeof ids;
      size_t numRead = 0;
      const ZRptiResult r = zrptiEventGroupReadAllEvents(a, ZRPTI_EVENT_READ_FLAG_NONE, &size,
                                                         values, &idsSize, ids, &numRead);
      // Before the first alloc there is no buffer; a read through the normal
      // path while replay is off sees a disabled group.
      EXPECT_TRUE(r == ZRPTI_SUCCESS || r == ZRPTI_ERROR_NOT_READY ||
                  r == ZRPTI_ERROR_INVALID_OPERATION)
          << r;
    }
  });
  std::thread toggler([&] {
    for (int i = 0; i < 200; ++i) {
      zrptiDisableKernelReplayMode(ctx);
      zrptiEnableKernelReplayMode(ctx);
      uint32_t flag = i % 2;
      zrptiEventGroupSetAttribute(a, ZRPTI_EVENT_GROUP_ATTR_PROFILE_ALL_INSTANCES, 4, &flag);
    }
  });
  std::thread churn([&] {
    // Groups of another context come and go while launches use these.
    for (int i = 0; i < 200; ++i) {
      ZRpti_EventGroup g = MakeGroup({"sm_cta_launched"}, FakeContext(2));
      zrptiEventGroupEnable(g);
      zrptiEventGroupDisable(g);
      EXPECT_EQ(zrptiEventGroupDestroy(g), ZRPTI_SUCCESS);
    }
  });
  toggler.join();
  churn.join();
  while (replayed.load() < 20) std::this_thread::yield();
  // A registered group destroyed between launches (refused while a pass has
  // it enabled): later launches skip its registration and still replay the
  // other group.
  while (zrptiEventGroupDestroy(b) != ZRPTI_SUCCESS) std::this_thread::yield();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(zrsimLaunchKernel(ctx, "k", 1), 1u);
  stop.store(true, std::memory_order_relaxed);
  runtime.join();
  reader.join();
}

// Groups and sets of the replayed context are made, enabled for replay and
// destroyed while launches run: every launch still collects the group that
// stays registered throughout, and its reads are values or "not ready".
TEST(EventThreads, LaunchesCollectTheSurvivorWhileOthersComeAndGo) {
  ZRctx_st* ctx = FakeContext();
  ASSERT_EQ(zrptiEnableKernelReplayMode(ctx), ZRPTI_SUCCESS);
  ZRpti_EventGroup survivor = MakeGroup({"active_warps"}, ctx);
  ASSERT_EQ(zrptiEventGroupEnable(survivor), ZRPTI_SUCCESS);

  std::atomic<bool> stop{false};
  std::thread runtime([&] {
    while (!stop.load(std::memory_order_relaxed))
      EXPECT_GE(zrsimLaunchKernelOnThread(ctx, "k", 1), 1u);
  });
  std::thread reader([&] {
    const uint32_t id = EventId("active_warps");
    while (!stop.load(std::memory_order_relaxed)) {
      uint64_t values[14];
      size_t size = sizeof values;
      const ZRptiResult r =
          zrptiEventGroupReadEvent(survivor, ZRPTI_EVENT_READ_FLAG_NONE, id, &size, values);
      EXPECT_TRUE(r == ZRPTI_SUCCESS || r == ZRPTI_ERROR_NOT_READY) << r;
    }
  });
  // Other domains than the survivor's, so its enable hook is never refused.
  std::thread groups([&] {
    for (int i = 0; i < 200; ++i) {
      ZRpti_EventGroup g = MakeGroup({"fb_subp0_read_sectors"}, ctx);
      EXPECT_EQ(zrptiEventGroupEnable(g), ZRPTI_SUCCESS);
      std::this_thread::yield();
      // Refused while a pass has it enabled.
      while (zrptiEventGroupDestroy(g) != ZRPTI_SUCCESS) std::this_thread::yield();
    }
  });
  std::thread sets([&] {
    uint32_t ids[1] = {EventId("active_cycles")};
    for (int i = 0; i < 200; ++i) {
      ZRpti_EventGroupSets* s = nullptr;
      ASSERT_EQ(zrptiEventGroupSetsCreate(ctx, sizeof ids, ids, &s), ZRPTI_SUCCESS);
      EXPECT_EQ(zrptiEventGroupSetEnable(&s->sets[0]), ZRPTI_SUCCESS);
      std::this_thread::yield();
      while (zrptiEventGroupSetsDestroy(s) != ZRPTI_SUCCESS) std::this_thread::yield();
    }
  });
  groups.join();
  sets.join();
  stop.store(true, std::memory_order_relaxed);
  runtime.join();
  reader.join();
}

TEST(EventThreads, EightThreadsCreateAndDestroy) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      ZRctx_st* ctx = FakeContext(1 + t % 2);
      for (int i = 0; i < 100; ++i) {
        ZRpti_EventGroup g = nullptr;
        ASSERT_EQ(zrptiEventGroupCreate(ctx, &g, 0), ZRPTI_SUCCESS);
        ASSERT_EQ(zrptiEventGroupAddEvent(g, EventId(t % 2 ? "active_warps" : "global_load")),
                  ZRPTI_SUCCESS);
        uint32_t ids[1] = {EventId("sm_cta_launched")};
        ZRpti_EventGroupSets* sets = nullptr;
        ASSERT_EQ(zrptiEventGroupSetsCreate(ctx, sizeof ids, ids, &sets), ZRPTI_SUCCESS);
        ASSERT_EQ(zrptiEventGroupDestroy(g), ZRPTI_SUCCESS);
        ASSERT_EQ(zrptiEventGroupSetsDestroy(sets), ZRPTI_SUCCESS);
      }
    });
  }
  for (auto& t : threads) t.join();
  uint32_t count = 0;
  ASSERT_EQ(zrptiDeviceGetNumEventDomains(0, &count), ZRPTI_SUCCESS);
  EXPECT_EQ(count, 5u);
}

}  // namespace
}  // namespace zrpti
