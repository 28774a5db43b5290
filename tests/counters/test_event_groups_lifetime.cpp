// Event-group lifetime under concurrency: a call that found its group alive
// finishes on it while other threads disable, empty and destroy it, or swap
// the handle for a new group and destroy the old one. Memory must never be
// freed under a running call (AddressSanitizer and ThreadSanitizer runs).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "counters/zrpti_events.h"
#include "event_test_support.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_events.h"

namespace zrpti {
namespace {

using testing::EventId;
using testing::FakeContext;
using testing::MakeGroup;

// Room for one value per instance of any domain, and for a read-all of the
// few events used here.
constexpr size_t kValues = 512;

// The results a call may give on a group another thread disables, empties or
// destroys: success (ran before), disabled (7), or unknown group / event no
// longer in the group (1).
bool settled(ZRptiResult r) {
  return r == ZRPTI_SUCCESS || r == ZRPTI_ERROR_INVALID_OPERATION ||
         r == ZRPTI_ERROR_INVALID_PARAMETER;
}

// ---- a read racing disable, then remove, remove-all or destroy ----

struct teardown_case_t {
  const char* what;
  std::function<void(ZRpti_EventGroup)> after;  // runs once the group is disabled
  bool destroys;
};

TEST(EventGroupLifetime, ReadRacesDisableThenTeardown) {
  const uint32_t id = EventId("inst_executed");
  const teardown_case_t cases[] = {
      {"remove all",
       [](ZRpti_EventGroup g) { EXPECT_EQ(zrptiEventGroupRemoveAllEvents(g), ZRPTI_SUCCESS); },
       false},
      {"remove the event",
       [id](ZRpti_EventGroup g) { EXPECT_EQ(zrptiEventGroupRemoveEvent(g, id), ZRPTI_SUCCESS); },
       false},
      {"destroy", [](ZRpti_EventGroup g) { EXPECT_EQ(zrptiEventGroupDestroy(g), ZRPTI_SUCCESS); },
       true},
  };
  std::mt19937 rng(20);
  std::uniform_int_distribution<int> pause(50, 800);
  for (const teardown_case_t& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 100; ++round) {
      ZRpti_EventGroup g = MakeGroup({"inst_executed"});
      ASSERT_EQ(zrptiEventGroupEnable(g), ZRPTI_SUCCESS);
      zrsimAdvanceCounters(1);
      std::atomic<int> reads{0};
      // Stopped and joined however the round ends: a failed assertion below
      // must not leave it running.
      std::jthread reader([&](std::stop_token stop) {
        // Two callers: one event, and every event of the group.
        while (!stop.stop_requested()) {
          uint64_t values[kValues];
          size_t size = sizeof values;
          const ZRptiResult one =
              zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, id, &size, values);
          EXPECT_TRUE(settled(one)) << one;
          size = sizeof values;
          size_t idsSize = sizeof id;
          size_t numRead = 0;
          uint32_t ids[1] = {id};
          const ZRptiResult all = zrptiEventGroupReadAllEvents(g, ZRPTI_EVENT_READ_FLAG_NONE, &size,
                                                               values, &idsSize, ids, &numRead);
          EXPECT_TRUE(settled(all)) << all;
          reads.fetch_add(1, std::memory_order_relaxed);
        }
      });
      while (reads.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
      ASSERT_EQ(zrptiEventGroupDisable(g), ZRPTI_SUCCESS);
      c.after(g);
      reader.request_stop();
      reader.join();
      if (!c.destroys) {
        EXPECT_EQ(zrptiEventGroupDestroy(g), ZRPTI_SUCCESS);
      }
    }
  }
}

// ---- a handle swapped and the old group destroyed under looping calls ----

// Thread 2 makes a group, swaps it in as the current handle and destroys the
// old one; every other thread loops one entry point on the current handle.
// In kernel-replay mode the reads take the replay path (13: no buffer yet)
// and enable only registers the runtime's hooks.
void swapUnderLoopingCalls(ZRctx_st* ctx, bool replay) {
  const uint32_t id = EventId("inst_executed");
  const auto settledHere = [replay](ZRptiResult r) {
    return settled(r) || (replay && r == ZRPTI_ERROR_NOT_READY);
  };
  std::atomic<ZRpti_EventGroup> current{MakeGroup({"inst_executed"}, ctx)};
  ASSERT_EQ(zrptiEventGroupEnable(current.load()), ZRPTI_SUCCESS);
  const std::vector<std::function<void(ZRpti_EventGroup)>> callers = {
      [&](ZRpti_EventGroup g) {
        uint32_t ids[8];
        size_t size = sizeof ids;
        const ZRptiResult r =
            zrptiEventGroupGetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_EVENTS, &size, ids);
        EXPECT_TRUE(settledHere(r)) << r;
        uint32_t n = 0;
        size = sizeof n;
        zrptiEventGroupGetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_NUM_EVENTS, &size, &n);
        size = sizeof n;
        zrptiEventGroupGetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_BOUND_INSTANCE_COUNT, &size, &n);
      },
      [&](ZRpti_EventGroup g) {
        uint64_t values[kValues];
        size_t size = sizeof values;
        const ZRptiResult r =
            zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, id, &size, values);
        EXPECT_TRUE(settledHere(r)) << r;
      },
      [&](ZRpti_EventGroup g) {
        uint64_t values[kValues];
        uint32_t ids[1] = {id};
        size_t size = sizeof values;
        size_t idsSize = sizeof ids;
        size_t numRead = 0;
        const ZRptiResult r = zrptiEventGroupReadAllEvents(g, ZRPTI_EVENT_READ_FLAG_NONE, &size,
                                                           values, &idsSize, ids, &numRead);
        EXPECT_TRUE(settledHere(r)) << r;
      },
      [](ZRpti_EventGroup g) {
        // The current group is enabled: 14 (domain busy) or a settled result.
        zrptiEventGroupEnable(g);
        uint32_t all = 1;
        zrptiEventGroupSetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_PROFILE_ALL_INSTANCES, sizeof all,
                                    &all);
        zrptiEventGroupResetAllEvents(g);
        // Add is refused on an enabled group; on a disabled one it adds what
        // is already there.
        zrptiEventGroupAddEvent(g, EventId("inst_executed"));
      },
      [](ZRpti_EventGroup g) {
        // The runtime's read hook and its buffer-allocation hook.
        Context::readAllEventGroupInternal(g);
        void* handles[1] = {g};
        ReplayPassTable table;
        Context::CreateEventGroupSetsInternal(handles, 1, &table);
        Context::allocBufferInternal();
      },
  };
  // A few calls per swap, so the callers cannot starve the swapping thread
  // of the groups mutex, yet run while it replaces and destroys the group.
  std::atomic<int> swaps{0};
  // Stopped and joined however the test ends: a failed assertion below must
  // not leave them running.
  std::vector<std::jthread> threads;
  for (const auto& call : callers) {
    threads.emplace_back([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const int seen = swaps.load();
        for (int k = 0; k < 3; ++k) call(current.load());
        while (swaps.load() == seen && !stop.stop_requested()) std::this_thread::yield();
      }
    });
  }
  for (int swap = 0; swap < 2000; ++swap) {
    swaps.fetch_add(1);
    ZRpti_EventGroup fresh = MakeGroup({"inst_executed"}, ctx);
    ZRpti_EventGroup old = current.load();
    // A caller may enable the old group again as soon as its domain is free.
    do {
      ASSERT_EQ(zrptiEventGroupDisable(old), ZRPTI_SUCCESS);
    } while (zrptiEventGroupEnable(fresh) != ZRPTI_SUCCESS);
    current.store(fresh);
    while (zrptiEventGroupDestroy(old) != ZRPTI_SUCCESS)
      ASSERT_EQ(zrptiEventGroupDisable(old), ZRPTI_SUCCESS);
  }
  threads.clear();  // stops and joins them
  ASSERT_EQ(zrptiEventGroupDisable(current.load()), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiEventGroupDestroy(current.load()), ZRPTI_SUCCESS);
}

TEST(EventGroupLifetime, HandleSwapUnderLoopingCalls) {
  swapUnderLoopingCalls(FakeContext(), false);
}

TEST(EventGroupLifetime, HandleSwapUnderLoopingCallsInReplayMode) {
  ZRctx_st* ctx = FakeContext();
  ASSERT_EQ(zrptiEnableKernelReplayMode(ctx), ZRPTI_SUCCESS);
  swapUnderLoopingCalls(ctx, true);
}

}  // namespace
}  // namespace zrpti
