// Which groups a kernel-replay launch collects, and what a read answers for a
// group the last launch did not collect. A launch replays exactly the groups
// that are alive, were enabled for replay and whose context is in replay
// mode: a destroyed group's stale registration with the runtime neither stops
// the others nor hands its registration to a group made later at its
// address; and a group the launch missed reads ZRPTI_ERROR_NOT_READY rather
// than an earlier launch's values (or zeros) as a success.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "counters/zrpti_events.h"
#include "event_test_support.h"
#include "support/zrpti_testing.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_events.h"

namespace zrpti {
namespace {

using testing::AsGroup;
using testing::BlockValues;
using testing::EventId;
using testing::ExpectNotCollected;
using testing::FakeContext;
using testing::HookCalls;
using testing::kUnwritten;
using testing::LogCapture;
using testing::MakeGroup;
using testing::ProfilerCalls;
using testing::read_t;
using testing::ReadFirstEvent;
using testing::ReplayGroup;

constexpr char kSkipped[] = "is not enabled for kernel replay";

// The first event of the domain at `position` in the device's domain list.
uint32_t FirstEventOfListedDomain(size_t position) {
  uint32_t domains[16] = {};
  size_t size = sizeof domains;
  EXPECT_EQ(zrptiDeviceEnumEventDomains(0, &size, domains), ZRPTI_SUCCESS);
  EXPECT_LT(position, size / sizeof(uint32_t));
  uint32_t events[64] = {};
  size = sizeof events;
  EXPECT_EQ(zrptiEventDomainEnumEvents(domains[position], &size, events), ZRPTI_SUCCESS);
  EXPECT_GT(size, 0u);
  return events[0];
}

// Whether the last launch called an enable, read or disable hook with `g`.
bool Touched(ZRpti_EventGroup g) {
  const auto calls = HookCalls();
  return std::any_of(calls.begin(), calls.end(), [&](const zrsim_hook_call& c) {
    return c.kind != ZRSIM_HOOK_CREATE && c.kind != ZRSIM_HOOK_ALLOC &&
           c.arg == reinterpret_cast<uintptr_t>(g);
  });
}

// ---- destroying one registration ----

// Two registrations for replay on one context, over two domains: `a` is the
// one destroyed, `b` the one that must go on being collected.
struct registered_t {
  ZRpti_EventGroup a = nullptr;
  ZRpti_EventGroup b = nullptr;
  std::function<void()> destroyA;
};

struct destroy_case_t {
  const char* name;
  std::function<registered_t(ZRctx_st*, uint32_t, uint32_t)> registerTwo;
};

class DestroyOneRegistration : public ::testing::TestWithParam<destroy_case_t> {};

TEST_P(DestroyOneRegistration, OthersStayCollectedAndNoGroupInheritsIt) {
  ZRctx_st* ctx = FakeContext();
  ASSERT_EQ(zrptiEnableKernelReplayMode(ctx), ZRPTI_SUCCESS);
  // The second and third domains the device lists: domains 1 and 2.
  const uint32_t idA = FirstEventOfListedDomain(1);
  const uint32_t idB = FirstEventOfListedDomain(2);
  registered_t r = GetParam().registerTwo(ctx, idA, idB);
  ASSERT_NE(r.a, nullptr);
  ASSERT_NE(r.b, nullptr);

  ASSERT_EQ(zrsimLaunchKernel(ctx, "first", 3), 1u);
  const read_t firstA = ReadFirstEvent(r.a);
  const read_t firstB = ReadFirstEvent(r.b);
  ASSERT_EQ(firstA.result, ZRPTI_SUCCESS);
  ASSERT_EQ(firstB.result, ZRPTI_SUCCESS);
  EXPECT_EQ(firstB.values, BlockValues(r.b));

  // The destroy took a's registration out of the runtime's list: the launch
  // neither calls a hook with it nor has one to skip, and collects b.
  r.destroyA();
  EXPECT_EQ(zrsimEnableHookCount(), 1u);
  zrsimHookCallClear();
  {
    LogCapture log;
    ASSERT_EQ(zrsimLaunchKernel(ctx, "second", 5), 1u);
    EXPECT_EQ(log.count(kSkipped), 0u);
  }
  EXPECT_FALSE(Touched(r.a));
  EXPECT_TRUE(Touched(r.b));
  const read_t secondB = ReadFirstEvent(r.b);
  ASSERT_EQ(secondB.result, ZRPTI_SUCCESS);
  EXPECT_EQ(secondB.values, BlockValues(r.b));
  EXPECT_NE(secondB.values, firstB.values);

  // A new group of a's domain, never enabled. A plain build usually places it
  // at a's freed address: still it is not replayed, and it reads "nothing
  // collected".
  ZRpti_EventGroup c = nullptr;
  ASSERT_EQ(zrptiEventGroupCreate(ctx, &c, 0), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEventGroupAddEvent(c, idA), ZRPTI_SUCCESS);
  zrsimHookCallClear();
  {
    LogCapture log;
    ASSERT_EQ(zrsimLaunchKernel(ctx, "third", 7), 1u);
    EXPECT_EQ(log.count(kSkipped), 0u);
  }
  EXPECT_FALSE(Touched(c)) << (c == r.a ? "at the destroyed group's address" : "elsewhere");
  const read_t neverEnabled = ReadFirstEvent(c);
  EXPECT_EQ(neverEnabled.result, ZRPTI_ERROR_NOT_READY);
  EXPECT_EQ(neverEnabled.values, std::vector<uint64_t>(neverEnabled.values.size(), kUnwritten));
  EXPECT_EQ(ReadFirstEvent(r.b).values, BlockValues(r.b));

  // Enabled, it is collected from the next launch on.
  ASSERT_EQ(zrptiEventGroupEnable(c), ZRPTI_SUCCESS);
  ASSERT_EQ(zrsimLaunchKernel(ctx, "fourth", 9), 1u);
  const read_t enabled = ReadFirstEvent(c);
  ASSERT_EQ(enabled.result, ZRPTI_SUCCESS);
  EXPECT_EQ(enabled.values, BlockValues(c));
}

ZRpti_EventGroup SetGroupOfDomain(const ZRpti_EventGroupSet& set, uint32_t domain) {
  for (uint32_t i = 0; i < set.numEventGroups; ++i)
    if (AsGroup(set.eventGroups[i])->domainId.load() == domain) return set.eventGroups[i];
  return nullptr;
}

ZRpti_EventGroupSets* EnabledSets(ZRctx_st* ctx, std::vector<uint32_t> ids) {
  ZRpti_EventGroupSets* sets = nullptr;
  EXPECT_EQ(zrptiEventGroupSetsCreate(ctx, ids.size() * sizeof(uint32_t), ids.data(), &sets),
            ZRPTI_SUCCESS);
  EXPECT_EQ(sets->numSets, 1u);
  EXPECT_EQ(zrptiEventGroupSetEnable(&sets->sets[0]), ZRPTI_SUCCESS);
  return sets;
}

INSTANTIATE_TEST_SUITE_P(
    Registrations, DestroyOneRegistration,
    ::testing::Values(
        destroy_case_t{"TwoGroups",
                       [](ZRctx_st* ctx, uint32_t idA, uint32_t idB) {
                         registered_t r;
                         for (auto [g, id] : {std::pair{&r.a, idA}, std::pair{&r.b, idB}}) {
                           EXPECT_EQ(zrptiEventGroupCreate(ctx, g, 0), ZRPTI_SUCCESS);
                           EXPECT_EQ(zrptiEventGroupAddEvent(*g, id), ZRPTI_SUCCESS);
                           EXPECT_EQ(zrptiEventGroupEnable(*g), ZRPTI_SUCCESS);
                         }
                         r.destroyA = [g = r.a] {
                           ASSERT_EQ(zrptiEventGroupDisable(g), ZRPTI_SUCCESS);
                           ASSERT_EQ(zrptiEventGroupDestroy(g), ZRPTI_SUCCESS);
                         };
                         return r;
                       }},
        destroy_case_t{
            "TwoSetsOneDestroyed",
            [](ZRctx_st* ctx, uint32_t idA, uint32_t idB) {
              ZRpti_EventGroupSets* setsA = EnabledSets(ctx, {idA});
              ZRpti_EventGroupSets* setsB = EnabledSets(ctx, {idB});
              registered_t r{setsA->sets[0].eventGroups[0], setsB->sets[0].eventGroups[0], nullptr};
              r.destroyA = [setsA] {
                ASSERT_EQ(zrptiEventGroupSetDisable(&setsA->sets[0]), ZRPTI_SUCCESS);
                ASSERT_EQ(zrptiEventGroupSetsDestroy(setsA), ZRPTI_SUCCESS);
              };
              return r;
            }},
        // One pass of two domains; one of its groups destroyed on its own.
        destroy_case_t{"OneSetOneGroupDestroyed",
                       [](ZRctx_st* ctx, uint32_t idA, uint32_t idB) {
                         ZRpti_EventGroupSets* sets = EnabledSets(ctx, {idA, idB});
                         registered_t r{SetGroupOfDomain(sets->sets[0], 1),
                                        SetGroupOfDomain(sets->sets[0], 2), nullptr};
                         r.destroyA = [g = r.a] {
                           ASSERT_EQ(zrptiEventGroupDestroy(g), ZRPTI_SUCCESS);
                         };
                         return r;
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the hooks, called directly ----

// What each hook does with a handle the launch must not touch, beside a
// group enabled for replay: the create hook leaves it out of the passes and
// keeps the rest; enable, read and disable send nothing for it.
TEST(ReplayHooks, HandlesNotEnabledForReplayAreSkipped) {
  ZRctx_st* ctx = FakeContext();
  ZRctx_st* other = FakeContext(2);
  ASSERT_EQ(zrptiEnableKernelReplayMode(ctx), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEnableKernelReplayMode(other), ZRPTI_SUCCESS);
  ZRpti_EventGroup good = MakeGroup({"active_warps"}, ctx);
  ASSERT_EQ(zrptiEventGroupEnable(good), ZRPTI_SUCCESS);

  // What a group made later at a destroyed group's address is to the hooks.
  ZRpti_EventGroup neverEnabled = MakeGroup({"fb_subp0_read_sectors"}, ctx);
  // Enabled for replay, but its context has left replay mode since.
  ZRpti_EventGroup replayOff = MakeGroup({"sm_cta_launched"}, other);
  ASSERT_EQ(zrptiEventGroupEnable(replayOff), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiDisableKernelReplayMode(other), ZRPTI_SUCCESS);
  // Destroyed last, so that no live group above took its address.
  ZRpti_EventGroup destroyed = MakeGroup({"shared_load"}, ctx);
  ASSERT_EQ(zrptiEventGroupEnable(destroyed), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEventGroupDestroy(destroyed), ZRPTI_SUCCESS);

  const std::pair<const char*, ZRpti_EventGroup> skippedHandles[] = {
      {"destroyed", destroyed}, {"never enabled", neverEnabled}, {"replay off", replayOff}};
  for (const auto& [what, skipped] : skippedHandles) {
    SCOPED_TRACE(what);
    LogCapture log;
    void* handles[2] = {skipped, good};
    ReplayPassTable table;
    ASSERT_EQ(Context::CreateEventGroupSetsInternal(handles, 2, &table), ZRPTI_SUCCESS);
    EXPECT_EQ(table, (ReplayPassTable{{0, {good}}}));
    EXPECT_EQ(log.count(kSkipped, 3), 1u);
    ASSERT_EQ(Context::allocBufferInternal(), ZRPTI_SUCCESS);

    const size_t commands = zrsimProfilerCallCount();
    EXPECT_EQ(Context::enableEventGroupInternal(skipped), ZRPTI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Context::readAllEventGroupInternal(skipped), ZRPTI_SUCCESS);  // always
    EXPECT_EQ(Context::disableEventGroupInternal(skipped), ZRPTI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zrsimProfilerCallCount(), commands);
    EXPECT_EQ(log.count(kSkipped, 3), 1u);  // once, not at every hook call
  }
  // Nothing left to replay: refused as a whole.
  void* onlySkipped[2] = {destroyed, neverEnabled};
  ReplayPassTable table;
  EXPECT_EQ(Context::CreateEventGroupSetsInternal(onlySkipped, 2, &table),
            ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(table.empty());
}

// ---- a launch that did not collect a group ----

struct missed_case_t {
  const char* name;
  // Arranges for the next launch of `ctx` to miss `g` (of domain 2).
  std::function<void(ZRctx_st* ctx, ZRpti_EventGroup g)> arrange;
};

class MissedLaunch : public ::testing::TestWithParam<missed_case_t> {};

unsigned long _acceptAnything(void*) { return 0; }

TEST_P(MissedLaunch, ReadIsNotReadyNotAnEarlierValue) {
  ZRctx_st* ctx = FakeContext();
  ZRpti_EventGroup g = ReplayGroup(ctx, "active_warps");
  ASSERT_EQ(zrsimLaunchKernel(ctx, "collected", 3), 1u);
  ASSERT_EQ(ReadFirstEvent(g).result, ZRPTI_SUCCESS);

  GetParam().arrange(ctx, g);
  zrsimLaunchKernel(ctx, "missed", 5);
  ExpectNotCollected(g);
}

INSTANTIATE_TEST_SUITE_P(
    Launches, MissedLaunch,
    ::testing::Values(
        // The runtime hands the create hook a list it refuses: no buffer is
        // made for this launch, and the last one's must not stand in.
        missed_case_t{"CreateHookRefusesTheList",
                      [](ZRctx_st*, ZRpti_EventGroup) {
                        Context::getInstance()->registerEnableHook(&_acceptAnything, nullptr);
                      }},
        // The enable hook refuses the group (another context's group holds
        // its domain); the disable hook then leaves that group's block
        // counting.
        missed_case_t{"EnableHookRefusesTheGroup",
                      [](ZRctx_st*, ZRpti_EventGroup) {
                        ZRpti_EventGroup holder = MakeGroup({"shared_load"}, FakeContext(2));
                        ASSERT_EQ(zrptiEventGroupEnable(holder), ZRPTI_SUCCESS);
                        const size_t disables = ProfilerCalls(kZrProfilerDisable).size();
                        ASSERT_EQ(zrsimLaunchKernel(FakeContext(), "refused", 1), 1u);
                        EXPECT_EQ(ProfilerCalls(kZrProfilerDisable).size(), disables);
                        EXPECT_EQ(AsGroup(holder)->enabled.load(), 1u);
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the group's events changed after a launch ----

// A value stays with the event the launch measured under its id: removing
// one event and adding another neither shifts the survivor onto the removed
// one's column nor gives the newcomer a value before a launch measures it.
TEST(ReplayValues, StayWithTheirEventsWhenTheGroupChanges) {
  ZRctx_st* ctx = FakeContext();
  ASSERT_EQ(zrptiEnableKernelReplayMode(ctx), ZRPTI_SUCCESS);
  const uint32_t a = EventId("fb_subp0_read_sectors");
  const uint32_t b = EventId("l2_subp0_read_sector_misses");
  const uint32_t c = EventId("l2_subp0_read_tex_hit_sectors");
  ZRpti_EventGroup g = MakeGroup({"fb_subp0_read_sectors", "l2_subp0_read_sector_misses"}, ctx);
  ASSERT_EQ(zrptiEventGroupEnable(g), ZRPTI_SUCCESS);
  ASSERT_EQ(zrsimLaunchKernel(ctx, "first", 3), 1u);
  const size_t n = AsGroup(g)->getBloundInstanceCount();
  const auto read = [&](uint32_t id) {
    read_t r{ZRPTI_SUCCESS, std::vector<uint64_t>(n, kUnwritten)};
    size_t size = n * sizeof(uint64_t);
    r.result = zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, id, &size, r.values.data());
    return r;
  };
  const read_t firstA = read(a);
  const read_t firstB = read(b);
  ASSERT_EQ(firstA.result, ZRPTI_SUCCESS);
  ASSERT_EQ(firstB.result, ZRPTI_SUCCESS);
  ASSERT_NE(firstA.values, firstB.values);  // else a swap would go unseen

  ASSERT_EQ(zrptiEventGroupRemoveEvent(g, a), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEventGroupAddEvent(g, c), ZRPTI_SUCCESS);
  const read_t survivor = read(b);
  EXPECT_EQ(survivor.result, ZRPTI_SUCCESS);
  EXPECT_EQ(survivor.values, firstB.values);
  const read_t newcomer = read(c);
  EXPECT_EQ(newcomer.result, ZRPTI_ERROR_NOT_READY);
  EXPECT_EQ(newcomer.values, std::vector<uint64_t>(n, kUnwritten));
  EXPECT_EQ(read(a).result, ZRPTI_ERROR_INVALID_PARAMETER);  // no longer in the group

  // The next launch measures the group as it is now.
  ASSERT_EQ(zrsimLaunchKernel(ctx, "second", 5), 1u);
  EXPECT_EQ(read(c).result, ZRPTI_SUCCESS);
  const read_t again = read(b);
  EXPECT_EQ(again.result, ZRPTI_SUCCESS);
  EXPECT_NE(again.values, firstB.values);
}

}  // namespace
}  // namespace zrpti
