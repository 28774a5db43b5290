// What must not outlive its moment: a set pointer kept after its sets were
// destroyed (refused, nothing touched), and counter values of an earlier
// runtime read (an instance the runtime does not answer reads 0).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "counters/zrpti_events.h"
#include "event_test_support.h"
#include "support/zrpti_testing.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_events.h"

namespace zrpti {
namespace {

using testing::BlockOf;
using testing::CounterId;
using testing::CounterSum;
using testing::EventId;
using testing::FakeContext;
using testing::LogCapture;
using testing::MakeGroup;

// ---- set pointers that name no live set ----

struct unknown_set_t {
  const char* what;
  std::function<ZRptiResult(ZRpti_EventGroupSet*)> call;
  const char* log;
};

TEST(EventGroupSetLookup, UnknownSetIsRefusedAndNothingIsTouched) {
  const unknown_set_t calls[] = {
      {"enable", zrptiEventGroupSetEnable, "enableEventGroupSet:Invalid EventGroupSet!"},
      {"disable", zrptiEventGroupSetDisable, "disableEventGroupSet:Invalid EventGroupSet!"},
  };
  uint32_t ids[2] = {EventId("sm_cta_launched"), EventId("active_warps")};
  ZRpti_EventGroupSets* live = nullptr;
  ASSERT_EQ(zrptiEventGroupSetsCreate(FakeContext(), sizeof ids, ids, &live), ZRPTI_SUCCESS);
  // A set whose record was destroyed; its memory is freed.
  ZRpti_EventGroupSets* gone = nullptr;
  ASSERT_EQ(zrptiEventGroupSetsCreate(FakeContext(2), sizeof ids, ids, &gone), ZRPTI_SUCCESS);
  ZRpti_EventGroupSet* stale = &gone->sets[0];
  ASSERT_EQ(zrptiEventGroupSetsDestroy(gone), ZRPTI_SUCCESS);
  // A look-alike of a live set, holding live groups, that the library never made.
  ZRpti_EventGroupSet forged = live->sets[0];
  // Inside a live set array but not at one of its sets.
  auto* misaligned = reinterpret_cast<ZRpti_EventGroupSet*>(
      reinterpret_cast<char*>(&live->sets[0]) + sizeof(uint32_t));
  const std::vector<ZRpti_EventGroupSet*> unknown = {stale, &forged, misaligned};

  for (const unknown_set_t& c : calls) {
    for (ZRpti_EventGroupSet* set : unknown) {
      SCOPED_TRACE(c.what);
      LogCapture log;
      const size_t calls = zrsimProfilerCallCount();
      EXPECT_EQ(c.call(set), ZRPTI_ERROR_INVALID_PARAMETER);
      EXPECT_EQ(log.count(c.log, 3), 1u);
      EXPECT_EQ(zrsimProfilerCallCount(), calls);  // no command
    }
  }
  // The live set is unchanged and still works.
  EXPECT_EQ(live->sets[0].numEventGroups, 2u);
  ASSERT_EQ(zrptiEventGroupSetEnable(&live->sets[0]), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEventGroupSetDisable(&live->sets[0]), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiEventGroupSetsDestroy(live), ZRPTI_SUCCESS);
}

// In kernel-replay mode enable registers hooks from the set's groups: an
// unknown set must not get that far either.
TEST(EventGroupSetLookup, UnknownSetIsRefusedInReplayMode) {
  ZRctx_st* ctx = FakeContext();
  ASSERT_EQ(zrptiEnableKernelReplayMode(ctx), ZRPTI_SUCCESS);
  uint32_t ids[1] = {EventId("active_warps")};
  ZRpti_EventGroupSets* gone = nullptr;
  ASSERT_EQ(zrptiEventGroupSetsCreate(ctx, sizeof ids, ids, &gone), ZRPTI_SUCCESS);
  ZRpti_EventGroupSet* stale = &gone->sets[0];
  ASSERT_EQ(zrptiEventGroupSetsDestroy(gone), ZRPTI_SUCCESS);
  const size_t hooks = zrsimEnableHookCount();
  EXPECT_EQ(zrptiEventGroupSetEnable(stale), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiEventGroupSetDisable(stale), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrsimEnableHookCount(), hooks);
}

// ---- values of an earlier runtime read ----

// Enabled with profile-all 0, only instance 0 is programmed; after the flag
// goes to 1 a read covers every instance, and those the runtime leaves
// unanswered must read 0, not what an earlier instance or DPC returned.
TEST(EventGroupRead, UnprogrammedInstancesReadZeroAfterProfileAllFlip) {
  ZRpti_EventGroup g = MakeGroup({"active_warps"});
  uint32_t flag = 0;
  ASSERT_EQ(zrptiEventGroupSetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_PROFILE_ALL_INSTANCES,
                                        sizeof flag, &flag),
            ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEventGroupEnable(g), ZRPTI_SUCCESS);
  zrsimAdvanceCounters(10);
  flag = 1;
  ASSERT_EQ(zrptiEventGroupSetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_PROFILE_ALL_INSTANCES,
                                        sizeof flag, &flag),
            ZRPTI_SUCCESS);

  uint64_t values[14];
  size_t size = sizeof values;
  ASSERT_EQ(zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, EventId("active_warps"), &size,
                                     values),
            ZRPTI_SUCCESS);
  ASSERT_EQ(size, sizeof values);
  const uint32_t block = BlockOf(2);
  const std::vector<uint32_t> counter = {CounterId("AP_PERF_WAVES")};
  EXPECT_NE(values[0], 0u);
  EXPECT_EQ(values[0], CounterSum(block, 0, counter));
  for (uint32_t i = 1; i < 14; ++i) EXPECT_EQ(values[i], 0u) << "instance " << i;

  ASSERT_EQ(zrptiEventGroupDisable(g), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiEventGroupDestroy(g), ZRPTI_SUCCESS);
}

}  // namespace
}  // namespace zrpti
