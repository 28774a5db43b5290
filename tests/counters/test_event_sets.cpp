// Event group sets, collection modes and kernel replay: pass formation,
// set enable/disable/destroy, the mode table, the replay hooks driven by the
// stand-in's simulated launches, and the replay buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "counters/zrpti_events.h"
#include "counters/zrpti_profiler_testing.h"
#include "event_test_support.h"
#include "support/zrpti_testing.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_events.h"
#include "zrpti/zrpti_metrics.h"

namespace zrpti {
namespace {

using testing::AsGroup;
using testing::BlockOf;
using testing::CounterId;
using testing::EventId;
using testing::FakeContext;
using testing::HookCalls;
using testing::LogCapture;
using testing::MakeGroup;
using testing::ProfilerCalls;

// Takes groupsMutex so the count matches the group table even while other calls add or remove
// groups; tests read it before and after a call to prove that a failed create or a destroy leaves
// no group behind.
size_t LiveGroups() {
  Context* c = Context::getInstance();
  std::lock_guard<std::mutex> lock(c->groupsMutex);
  return c->groups.size();
}

// Flattens the sets into one vector of domain ids per set, with groups in the order the library
// stored them, so a whole layout compares with one EXPECT_EQ; for example {{0, 2, 6}} means one
// set whose three groups sit in domains 0, 2 and 6.
std::vector<std::vector<uint32_t>> Domains(const ZRpti_EventGroupSets* sets) {
  std::vector<std::vector<uint32_t>> out;
  for (uint32_t s = 0; s < sets->numSets; ++s) {
    out.emplace_back();
    for (uint32_t i = 0; i < sets->sets[s].numEventGroups; ++i)
      out.back().push_back(AsGroup(sets->sets[s].eventGroups[i])->domainId.load());
  }
  return out;
}

// The value a counter reaches on one instance, summed over the 8 DPCs, after
// `ticks` ticks from zero.
uint64_t Expected(uint32_t counterId, uint32_t instance, uint64_t ticks) {
  uint64_t sum = 0;
  // Each DPC d adds 1 + counterId + 16*instance + 256*d per tick; for counter 0 on instance 0
  // after 1 tick the sum is 8 + 256*28 = 7176, and that result scales linearly with ticks.
  for (uint64_t d = 0; d < 8; ++d) sum += ticks * (1 + counterId + 16 * instance + 256 * d);
  return sum;
}

// ---- pass formation ----

struct sets_case_t {
  // Label for SCOPED_TRACE; the "repeated id" label is also matched as a string below to add a
  // check, so renaming that case silently drops the check.
  const char* what;
  std::vector<std::string> events;  // "#97" is an id no event has
  size_t bytes;                     // SIZE_MAX: 4 per id
  // Expected result of the create; on any failure the domains field stays empty and is never
  // compared.
  ZRptiResult expect;
  std::vector<std::vector<uint32_t>> domains;  // per set, per group
};

// Each case either matches the exact per-set, per-group domain layout or, on failure, checks that
// the output pointer and the live group count are unchanged.
TEST(EventGroupSets, Table) {
  const sets_case_t cases[] = {
      {"one domain that fits", {"active_warps", "shared_load"}, SIZE_MAX, ZRPTI_SUCCESS, {{2}}},
      // Domain 0 holds 3 counters: the fourth and fifth open a second group.
      {"one domain beyond its counters",
       {"sm_cta_launched", "ce_riscv_prog_perf3_p0", "ce_riscv_prog_perf3_p1",
        "ce_riscv_prog_perf3_p2", "ce_riscv_prog_perf3_p3"},
       SIZE_MAX,
       ZRPTI_SUCCESS,
       {{0}, {0}}},
      {"three domains in one pass, by domain",
       {"fb_subp0_read_sectors", "active_warps", "sm_cta_launched"},
       SIZE_MAX,
       ZRPTI_SUCCESS,
       {{0, 2, 6}}},
      {"repeated id", {"active_warps", "active_warps"}, SIZE_MAX, ZRPTI_SUCCESS, {{2}}},
      {"unknown id in the middle",
       {"active_warps", "#97", "shared_load"},
       SIZE_MAX,
       ZRPTI_ERROR_INVALID_EVENT_ID,
       {}},
      {"size 0", {"active_warps"}, 0, ZRPTI_ERROR_INVALID_EVENT_ID, {}},
      {"size 3", {"active_warps"}, 3, ZRPTI_ERROR_INVALID_EVENT_ID, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> ids;
    // "#97" becomes the raw id 97, which the case table treats as unknown; every other name is
    // looked up with EventId.
    for (const auto& e : c.events) ids.push_back(e == "#97" ? 97 : EventId(e));
    // SIZE_MAX means 4 bytes per id, so two ids give 8; explicit sizes 0 and 3 are not a whole
    // number of 4-byte ids and must be refused.
    const size_t bytes = c.bytes == SIZE_MAX ? 4 * ids.size() : c.bytes;
    const size_t live = LiveGroups();
    // Non-null marker that is never dereferenced; a refused create must leave the out pointer
    // holding exactly this value, which proves nothing was written on error.
    auto* untouched = reinterpret_cast<ZRpti_EventGroupSets*>(0x1234);
    ZRpti_EventGroupSets* sets = untouched;
    // ASSERT rather than EXPECT: on a wrong result the sets pointer may be the marker or a real
    // allocation, and the checks below would misuse it.
    ASSERT_EQ(zrptiEventGroupSetsCreate(FakeContext(), bytes, ids.data(), &sets), c.expect);
    if (c.expect != ZRPTI_SUCCESS) {
      EXPECT_EQ(sets, untouched);
      EXPECT_EQ(LiveGroups(), live);  // every group it made is gone
      continue;
    }
    EXPECT_EQ(Domains(sets), c.domains);
    if (std::string(c.what) == "repeated id") {
      // Two copies of one id must collapse into a single counter in the single group.
      EXPECT_EQ(AsGroup(sets->sets[0].eventGroups[0])->counters.size(), 1u);
    }
    // Destroying the sets must free every group they made, bringing LiveGroups back to the
    // snapshot.
    EXPECT_EQ(zrptiEventGroupSetsDestroy(sets), ZRPTI_SUCCESS);
    EXPECT_EQ(LiveGroups(), live);
  }
}

// Finds two different metrics whose event lists overlap, builds sets for both at once, and checks
// that the events across all groups number exactly the union, so a shared event is placed only
// once.
TEST(EventGroupSets, MetricsSharingEventsPassEachOnce) {
  // Two metrics whose event lists overlap.
  std::vector<uint32_t> a;
  std::vector<uint32_t> b;
  uint32_t ma = 0;
  uint32_t mb = 0;
  // Asks for the metric's event count, then enumerates that many ids with a byte size of 4 per id.
  const auto events = [](uint32_t m) {
    uint32_t n = 0;
    zrptiMetricGetNumEvents(m, &n);
    std::vector<uint32_t> ids(n);
    size_t size = 4 * n;
    zrptiMetricEnumEvents(m, &size, ids.data());
    return ids;
  };
  // The outer loop stops once ma differs from mb, that is, after the inner break records a pair; a
  // and b then still hold the event lists of that pair.
  for (auto i = gpti2ZrptiMetricMap.begin(); i != gpti2ZrptiMetricMap.end() && ma == mb; ++i) {
    for (auto j = std::next(i); j != gpti2ZrptiMetricMap.end(); ++j) {
      a = events(i->second.id);
      b = events(j->second.id);
      std::set<uint32_t> sa(a.begin(), a.end());
      // Empty or identical lists cannot show an event shared by two distinct lists, so those pairs
      // are skipped.
      if (a.empty() || b.empty() || a == b) continue;
      if (std::any_of(b.begin(), b.end(), [&](uint32_t e) { return sa.count(e) != 0; })) {
        ma = i->second.id;
        mb = j->second.id;
        break;
      }
    }
  }
  // Both ids still 0 means no overlapping pair exists in the metric map.
  ASSERT_NE(ma, mb);
  std::set<uint32_t> merged(a.begin(), a.end());
  merged.insert(b.begin(), b.end());
  uint32_t metrics[2] = {ma, mb};
  ZRpti_EventGroupSets* sets = nullptr;
  ASSERT_EQ(zrptiMetricCreateEventGroupSets(FakeContext(), sizeof metrics, metrics, &sets),
            ZRPTI_SUCCESS);
  // Totals the events held by every group of every set.
  size_t events_in_groups = 0;
  for (uint32_t s = 0; s < sets->numSets; ++s)
    for (uint32_t i = 0; i < sets->sets[s].numEventGroups; ++i)
      events_in_groups += AsGroup(sets->sets[s].eventGroups[i])->getEventCount();
  EXPECT_EQ(events_in_groups, merged.size());
  EXPECT_EQ(zrptiEventGroupSetsDestroy(sets), ZRPTI_SUCCESS);

  // Argument checks: a null context and a null out pointer are refused before any sets are made.
  EXPECT_EQ(zrptiMetricGetRequiredEventGroupSets(nullptr, ma, &sets), ZRPTI_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(zrptiMetricGetRequiredEventGroupSets(FakeContext(), ma, nullptr),
            ZRPTI_ERROR_INVALID_PARAMETER);
  ASSERT_EQ(zrptiMetricGetRequiredEventGroupSets(FakeContext(), ma, &sets), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiEventGroupSetsDestroy(sets), ZRPTI_SUCCESS);
}

// A set must be refused as a whole, before any command, when one of its domains is busy, and must
// stay undestroyable while enabled.
TEST(EventGroupSets, EnableChecksEverythingBeforeAnyCommand) {
  uint32_t ids[2] = {EventId("sm_cta_launched"), EventId("active_warps")};
  ZRpti_EventGroupSets* sets = nullptr;
  ASSERT_EQ(zrptiEventGroupSetsCreate(FakeContext(), sizeof ids, ids, &sets), ZRPTI_SUCCESS);
  // shared_load is on domain 2, the same domain as the set's active_warps group, so enabling this
  // group first makes the set conflict.
  ZRpti_EventGroup other = MakeGroup({"shared_load"});
  ASSERT_EQ(zrptiEventGroupEnable(other), ZRPTI_SUCCESS);  // domain 2 busy
  // The profiler call count is taken after other's enable, so any command sent by the refused set
  // enable would show in the difference.
  zrsimJournalClear();
  const size_t before = zrsimProfilerCallCount();
  EXPECT_EQ(zrptiEventGroupSetEnable(&sets->sets[0]), ZRPTI_ERROR_NOT_COMPATIBLE);
  EXPECT_EQ(zrsimProfilerCallCount(), before);  // domain 0's group was not touched either
  ASSERT_EQ(zrptiEventGroupDisable(other), ZRPTI_SUCCESS);

  // With domain 2 free again the same set enables cleanly.
  ASSERT_EQ(zrptiEventGroupSetEnable(&sets->sets[0]), ZRPTI_SUCCESS);
  EXPECT_EQ(ProfilerCalls(kZrProfilerEnable).size(), 3u);  // other, then the set's two
  LogCapture log;
  // Destroying sets while one of them is enabled is refused and logs one "is enabled!" line.
  EXPECT_EQ(zrptiEventGroupSetsDestroy(sets), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(log.count("is enabled!", 4), 1u);
  ASSERT_EQ(zrptiEventGroupSetDisable(&sets->sets[0]), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiEventGroupSetsDestroy(sets), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiEventGroupSetsDestroy(sets), ZRPTI_ERROR_INVALID_PARAMETER);  // not recorded
  // Null set pointers are refused by both enable and disable.
  EXPECT_EQ(zrptiEventGroupSetEnable(nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiEventGroupSetDisable(nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
}

// Destroying a set-made group takes it out of its set; the set goes on with
// the rest, and an emptied set enables and disables as an empty one.
TEST(EventGroupSets, DestroyedGroupLeavesItsSet) {
  uint32_t ids[2] = {EventId("sm_cta_launched"), EventId("active_warps")};
  ZRpti_EventGroupSets* sets = nullptr;
  ASSERT_EQ(zrptiEventGroupSetsCreate(FakeContext(), sizeof ids, ids, &sets), ZRPTI_SUCCESS);
  ZRpti_EventGroupSet* set = &sets->sets[0];
  ZRpti_EventGroup ce = set->eventGroups[0];
  ZRpti_EventGroup ap = set->eventGroups[1];
  // Destroying the first group compacts the set: the count drops to 1 and the remaining group
  // moves to index 0.
  ASSERT_EQ(zrptiEventGroupDestroy(ce), ZRPTI_SUCCESS);
  ASSERT_EQ(set->numEventGroups, 1u);
  EXPECT_EQ(set->eventGroups[0], ap);
  ASSERT_EQ(zrptiEventGroupSetEnable(set), ZRPTI_SUCCESS);
  // Only the surviving group sent an enable command.
  EXPECT_EQ(ProfilerCalls(kZrProfilerEnable).size(), 1u);
  ASSERT_EQ(zrptiEventGroupSetDisable(set), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEventGroupDestroy(ap), ZRPTI_SUCCESS);
  EXPECT_EQ(set->numEventGroups, 0u);
  EXPECT_EQ(zrptiEventGroupSetEnable(set), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiEventGroupSetDisable(set), ZRPTI_SUCCESS);
  // Still one: enabling and disabling the emptied set sent no command.
  EXPECT_EQ(ProfilerCalls(kZrProfilerEnable).size(), 1u);
  // Replay registration of the emptied set names no dead handle.
  ASSERT_EQ(zrptiEnableKernelReplayMode(FakeContext()), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEventGroupSetEnable(set), ZRPTI_SUCCESS);
  // In replay mode an empty set registers no enable hook at all.
  EXPECT_EQ(zrsimEnableHookCount(), 0u);
  EXPECT_EQ(zrptiEventGroupSetsDestroy(sets), ZRPTI_SUCCESS);
}

// ---- modes ----

TEST(CollectionMode, PlaceholderIsTakenOverAndReplayRefusesModes) {
  // Context 7 is not used by any earlier call in this test, so the mode call below logs that it is
  // added to the context table.
  ZRctx_st* ctx = FakeContext(7);
  // A mode value outside the named modes is refused as not supported.
  EXPECT_EQ(zrptiSetEventCollectionMode(ctx, static_cast<ZRpti_EventCollectionMode>(2)),
            ZRPTI_ERROR_NOT_SUPPORTED);
  LogCapture log;
  ASSERT_EQ(zrptiSetEventCollectionMode(ctx, ZRPTI_EVENT_COLLECTION_MODE_CONTINUOUS),
            ZRPTI_SUCCESS);
  EXPECT_EQ(log.count("context not belong to zrContext_, add context into zrContext_!", 2), 1u);
  // A group created after continuous mode was set carries mode 0.
  ZRpti_EventGroup g = MakeGroup({"active_warps"}, ctx);
  EXPECT_EQ(AsGroup(g)->mode.load(), 0u);
  EXPECT_EQ(Context::getInstance()->contextTable.count(ctx),
            1u);  // the placeholder became its entry
  ASSERT_EQ(zrptiEventGroupEnable(g), ZRPTI_SUCCESS);
  // The enable sends exactly one set-event-mode command; its recorded bytes are copied into the
  // property struct to read the mode sent.
  const auto modes = ProfilerCalls(kZrProfilerSetEventMode);
  ASSERT_EQ(modes.size(), 1u);
  _zrProfilerEventModeProp p{};
  std::memcpy(&p, modes[0].record, sizeof p);
  EXPECT_EQ(p.mode, 0u);
  ASSERT_EQ(zrptiEventGroupDisable(g), ZRPTI_SUCCESS);

  // Replay off for this context until enabled; turning it on switches the existing group to mode 1
  // and the simulated context to replay as well.
  EXPECT_FALSE(Context::getInstance()->isReplayMode(g));
  ASSERT_EQ(zrptiEnableKernelReplayMode(ctx), ZRPTI_SUCCESS);
  EXPECT_TRUE(Context::getInstance()->isReplayMode(g));
  EXPECT_EQ(AsGroup(g)->mode.load(), 1u);
  EXPECT_EQ(zrsimReplayMode(ctx), 1);
  // Switching to continuous collection is refused while kernel replay is on.
  EXPECT_EQ(zrptiSetEventCollectionMode(ctx, ZRPTI_EVENT_COLLECTION_MODE_CONTINUOUS),
            ZRPTI_ERROR_INVALID_OPERATION);
  // Replay can be turned off and on again, and the group is back in replay mode afterwards.
  ASSERT_EQ(zrptiDisableKernelReplayMode(ctx), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEnableKernelReplayMode(ctx), ZRPTI_SUCCESS);
  EXPECT_TRUE(Context::getInstance()->isReplayMode(g));
  // Context 99 was never used, so disabling replay on it is an invalid context.
  EXPECT_EQ(zrptiDisableKernelReplayMode(FakeContext(99)), ZRPTI_ERROR_INVALID_CONTEXT);
}

// With replay on, enabling a group only registers the four hooks, and neither enable nor disable
// sends a profiler command.
TEST(CollectionMode, ReplayEnableRegistersAndDisableSendsNothing) {
  ZRctx_st* ctx = FakeContext();
  ZRpti_EventGroup g = MakeGroup({"active_warps"}, ctx);
  // Replay goes on before the enable, so the enable takes the registration path.
  ASSERT_EQ(zrptiEnableKernelReplayMode(ctx), ZRPTI_SUCCESS);
  const size_t before = zrsimProfilerCallCount();
  ASSERT_EQ(zrptiEventGroupEnable(g), ZRPTI_SUCCESS);
  EXPECT_EQ(AsGroup(g)->enabled.load(), 0u);  // only registered
  EXPECT_EQ(zrsimEnableHookCount(), 1u);
  // Each of the four hook slots is registered once.
  EXPECT_EQ(zrsimJournalCountSlot(kZrRegisterZrptiCreateHook), 1u);
  EXPECT_EQ(zrsimJournalCountSlot(kZrRegisterZrptiAllocBuffHook), 1u);
  EXPECT_EQ(zrsimJournalCountSlot(kZrRegisterZrptiReadHook), 1u);
  EXPECT_EQ(zrsimJournalCountSlot(kZrRegisterZrptiDisableHook), 1u);
  // Disable in replay mode also sends no command.
  EXPECT_EQ(zrptiEventGroupDisable(g), ZRPTI_SUCCESS);
  EXPECT_EQ(zrsimProfilerCallCount(), before);  // no command either way

  uint32_t ids[1] = {EventId("shared_load")};
  ZRpti_EventGroupSets* sets = nullptr;
  ASSERT_EQ(zrptiEventGroupSetsCreate(ctx, sizeof ids, ids, &sets), ZRPTI_SUCCESS);
  // A set disable before any enable succeeds and likewise sends nothing.
  EXPECT_EQ(zrptiEventGroupSetDisable(&sets->sets[0]), ZRPTI_SUCCESS);
  EXPECT_EQ(zrsimProfilerCallCount(), before);
  ASSERT_EQ(zrptiEventGroupSetEnable(&sets->sets[0]), ZRPTI_SUCCESS);
  // The set's enable adds a second enable hook next to the group's.
  EXPECT_EQ(zrsimEnableHookCount(), 2u);
  EXPECT_EQ(zrptiEventGroupSetsDestroy(sets), ZRPTI_SUCCESS);
}

// ---- the hooks, called directly ----

// The hooks touch only groups enabled for kernel replay: each test enables
// its groups so before calling them.
void EnableForReplay(std::initializer_list<ZRpti_EventGroup> groups) {
  // Inside this void helper, a failing ASSERT returns from the helper only, so the calling test
  // goes on running.
  ASSERT_EQ(zrptiEnableKernelReplayMode(FakeContext()), ZRPTI_SUCCESS);
  for (ZRpti_EventGroup g : groups) ASSERT_EQ(zrptiEventGroupEnable(g), ZRPTI_SUCCESS);
}

// Calls the create and alloc hooks directly and checks the pass table and the buffer headers they
// build.
TEST(ReplayHooks, CreateFormsPassesAndAllocSizesBuffers) {
  ZRpti_EventGroup a = MakeGroup({"active_warps", "shared_load", "global_load"});
  ZRpti_EventGroup b = MakeGroup({"shared_store"});
  ZRpti_EventGroup c = MakeGroup({"fb_subp0_read_sectors"});
  EnableForReplay({a, b, c});
  void* handles[3] = {a, b, c};
  ReplayPassTable table;
  // a and c share pass 0, while b gets its own pass 1.
  ASSERT_EQ(Context::CreateEventGroupSetsInternal(handles, 3, &table), ZRPTI_SUCCESS);
  EXPECT_EQ(table, (ReplayPassTable{{0, {a, c}}, {1, {b}}}));
  EXPECT_EQ(replayPassCountForTesting(), 2u);
  // A handle count of zero is refused as an invalid event id.
  EXPECT_EQ(Context::CreateEventGroupSetsInternal(handles, 0, &table),
            ZRPTI_ERROR_INVALID_EVENT_ID);
  // A null handle anywhere in the list refuses the whole list.
  void* withNull[2] = {a, nullptr};
  EXPECT_EQ(Context::CreateEventGroupSetsInternal(withNull, 2, &table),
            ZRPTI_ERROR_INVALID_PARAMETER);

  // The alloc hook uses up the pending passes, so the count drops to 0, and it creates one buffer
  // per group.
  ASSERT_EQ(Context::allocBufferInternal(), ZRPTI_SUCCESS);
  Context* ctx = Context::getInstance();
  EXPECT_EQ(replayPassCountForTesting(), 0u);
  std::lock_guard<std::mutex> lock(ctx->bufferMutex);
  // Buffers are keyed by group handle and read under bufferMutex.
  ASSERT_EQ(ctx->replayBuffers.count(a), 1u);
  // Header {instances, events}: 14 instances x 3 events.
  EXPECT_EQ(ctx->replayBuffers.at(a)[0], 14u);
  EXPECT_EQ(ctx->replayBuffers.at(a)[1], 3u);
  EXPECT_EQ(ctx->replayBuffers.at(c)[0], 4u);  // domain 6: 32 instances over 8 DPCs
}

// A list without a live group left is refused by the create hook.
TEST(ReplayHooks, CreateRefusesADestroyedGroup) {
  // A group registered for replay and then destroyed must leave the create hook with no live
  // handle.
  ZRpti_EventGroup g = MakeGroup({"active_warps"});
  EnableForReplay({g});
  ASSERT_EQ(zrptiEventGroupDestroy(g), ZRPTI_SUCCESS);
  void* handles[1] = {g};
  ReplayPassTable table;
  EXPECT_EQ(Context::CreateEventGroupSetsInternal(handles, 1, &table),
            ZRPTI_ERROR_INVALID_PARAMETER);
  // The refused call leaves the table empty.
  EXPECT_TRUE(table.empty());
}

TEST(ReplayHooks, ReadEventReplayTakesTheEventsColumn) {
  zrsim_topology t{};
  zrsimGetTopology(&t);
  t.info[6] = 16;  // bound count 2
  zrsimSetTopology(&t);
  // Makes a three-event group, allocates its buffer through the hooks, fills it the way the read
  // hook would, then reads it through the public read calls.
  ZRctx_st* ctx = FakeContext();
  ZRpti_EventGroup g = MakeGroup(
      {"fb_subp0_read_sectors", "l2_subp0_read_sector_misses", "l2_subp0_read_tex_hit_sectors"},
      ctx);
  EnableForReplay({g});
  void* handles[1] = {g};
  ReplayPassTable table;
  ASSERT_EQ(Context::CreateEventGroupSetsInternal(handles, 1, &table), ZRPTI_SUCCESS);
  ASSERT_EQ(Context::allocBufferInternal(), ZRPTI_SUCCESS);
  Context* c = Context::getInstance();
  {
    std::lock_guard<std::mutex> lock(c->bufferMutex);
    uint64_t* b = c->replayBuffers.at(g).get();
    // Header: 2 instances, 3 events.
    ASSERT_EQ(b[0], 2u);
    ASSERT_EQ(b[1], 3u);
    // What the read hook does: the values, then the mark that it filled them.
    for (int i = 0; i < 6; ++i) b[3 + i] = 100 + i;
    // Written last: the filled mark must not be set before the values it covers.
    b[2] = 1;
  }
  uint64_t values[2] = {};
  size_t size = sizeof values;
  ASSERT_EQ(zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE,
                                     EventId("l2_subp0_read_sector_misses"), &size, values),
            ZRPTI_SUCCESS);
  EXPECT_EQ(values[0], 101u);
  EXPECT_EQ(values[1], 104u);
  // Size is written back as 2 instances times 8 bytes.
  EXPECT_EQ(size, 16u);

  uint32_t ids[3] = {EventId("fb_subp0_read_sectors"), EventId("l2_subp0_read_sector_misses"),
                     EventId("l2_subp0_read_tex_hit_sectors")};
  uint64_t all[6] = {};
  size_t allSize = sizeof all;
  size_t idsSize = sizeof ids;
  size_t numRead = 0;
  ASSERT_EQ(zrptiEventGroupReadAllEvents(g, ZRPTI_EVENT_READ_FLAG_NONE, &allSize, all, &idsSize,
                                         ids, &numRead),
            ZRPTI_SUCCESS);
  // Read-all returns the same instance-major order, 100 through 105.
  EXPECT_EQ(std::vector<uint64_t>(all, all + 6),
            (std::vector<uint64_t>{100, 101, 102, 103, 104, 105}));
  EXPECT_EQ(numRead, 3u);

  // An id the group does not hold: the normal path's answer.
  size = sizeof values;
  EXPECT_EQ(zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, EventId("active_warps"), &size,
                                     values),
            ZRPTI_ERROR_INVALID_PARAMETER);
}

// Buffers made for one shape are never indexed with another: events added,
// the bound count raised after the alloc hook, or no buffer at all.
TEST(ReplayHooks, BuffersBoundEveryReadAndWrite) {
  // A buffer sized at alloc time must never be read or written with a different instance count or
  // event count.
  ZRctx_st* ctx = FakeContext();
  ZRpti_EventGroup g = MakeGroup({"active_warps"}, ctx);
  ZRpti_EventGroup late = MakeGroup({"fb_subp0_read_sectors"}, ctx);
  ASSERT_EQ(zrptiEnableKernelReplayMode(ctx), ZRPTI_SUCCESS);
  uint64_t values[14] = {};
  size_t size = sizeof values;
  LogCapture log;
  // Before any launch there is no replay buffer, so the read reports not ready and logs once.
  EXPECT_EQ(zrptiEventGroupReadEvent(late, ZRPTI_EVENT_READ_FLAG_NONE,
                                     EventId("fb_subp0_read_sectors"), &size, values),
            ZRPTI_ERROR_NOT_READY);  // no launch yet
  EXPECT_EQ(log.count("No replay buffer", 4), 1u);

  uint32_t flag = 0;  // one instance at alloc time
  ASSERT_EQ(zrptiEventGroupSetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_PROFILE_ALL_INSTANCES, 4, &flag),
            ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEventGroupEnable(g), ZRPTI_SUCCESS);
  // One pass ran; the launch's last argument, 2, is the tick count checked below.
  ASSERT_EQ(zrsimLaunchKernel(ctx, "k", 2), 1u);
  // Then fourteen instances and a second event.
  flag = 1;
  ASSERT_EQ(zrptiEventGroupSetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_PROFILE_ALL_INSTANCES, 4, &flag),
            ZRPTI_SUCCESS);
  // shared_load joins after the buffer was sized for one event.
  ASSERT_EQ(zrptiEventGroupAddEvent(g, EventId("shared_load")), ZRPTI_SUCCESS);
  // Thirteen of the fourteen instances were not measured: no value at all.
  std::fill(std::begin(values), std::end(values), 7);
  // Values were prefilled with 7 so any write made by the refused read shows up.
  size = sizeof values;
  EXPECT_EQ(zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, EventId("active_warps"), &size,
                                     values),
            ZRPTI_ERROR_NOT_READY);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(values[i], 7u) << i;
  // One instance again: the one the launch measured.
  flag = 0;
  // Back to one instance, the shape the buffer was made for.
  ASSERT_EQ(zrptiEventGroupSetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_PROFILE_ALL_INSTANCES, 4, &flag),
            ZRPTI_SUCCESS);
  size = sizeof values;
  ASSERT_EQ(zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, EventId("active_warps"), &size,
                                     values),
            ZRPTI_SUCCESS);
  // Instance 0 of active_warps after the 2 ticks of the launch.
  EXPECT_EQ(values[0], Expected(CounterId("AP_PERF_WAVES"), 0, 2));
  size = sizeof values;
  // shared_load was added after the alloc, so it has no measured value.
  EXPECT_EQ(zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, EventId("shared_load"), &size,
                                     values),
            ZRPTI_ERROR_NOT_READY);
  // A launch whose group grows to fourteen instances between its alloc hook
  // and its read hook (the hooks called in turn, as a launch calls them): the
  // read hook writes only what its buffer was made for, one instance of the
  // two events.
  void* handles[1] = {g};
  // Calls the hooks in launch order: create, alloc, flag raised to 14 instances, enable, 3 ticks,
  // read, disable.
  ReplayPassTable table;
  ASSERT_EQ(Context::CreateEventGroupSetsInternal(handles, 1, &table), ZRPTI_SUCCESS);
  ASSERT_EQ(Context::allocBufferInternal(), ZRPTI_SUCCESS);
  flag = 1;
  ASSERT_EQ(zrptiEventGroupSetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_PROFILE_ALL_INSTANCES, 4, &flag),
            ZRPTI_SUCCESS);
  ASSERT_EQ(Context::enableEventGroupInternal(g), ZRPTI_SUCCESS);
  zrsimAdvanceCounters(3);
  EXPECT_EQ(Context::readAllEventGroupInternal(g), ZRPTI_SUCCESS);
  ASSERT_EQ(Context::disableEventGroupInternal(g), ZRPTI_SUCCESS);
  size = sizeof values;
  // The buffer holds one instance, so a 14-instance read is refused and reads nothing.
  EXPECT_EQ(zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, EventId("active_warps"), &size,
                                     values),
            ZRPTI_ERROR_NOT_READY);
  // Back to one instance: both events now read 3 ticks' worth from the last read hook.
  flag = 0;
  ASSERT_EQ(zrptiEventGroupSetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_PROFILE_ALL_INSTANCES, 4, &flag),
            ZRPTI_SUCCESS);
  const std::pair<const char*, const char*> measured[] = {{"active_warps", "AP_PERF_WAVES"},
                                                          {"shared_load", "AP_PERF_INST_BSM_RD"}};
  for (const auto& [event, counter] : measured) {
    SCOPED_TRACE(event);
    size = sizeof values;
    ASSERT_EQ(
        zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, EventId(event), &size, values),
        ZRPTI_SUCCESS);
    // Exactly one 8-byte value per event.
    EXPECT_EQ(size, sizeof(uint64_t));
    EXPECT_EQ(values[0], Expected(CounterId(counter), 0, 3));
  }
}

// ---- kernel replay end to end ----

TEST(KernelReplay, TwoPassesInHookOrderAndBuffersHoldTheDeltas) {
  // End to end: one launch replays two passes, calls the hooks in a fixed order, and leaves each
  // buffer holding the counts for that launch.
  ZRctx_st* ctx = FakeContext();
  ZRpti_EventGroup a = MakeGroup({"active_warps"}, ctx);
  ZRpti_EventGroup b = MakeGroup({"shared_load"}, ctx);
  ZRpti_EventGroup c = MakeGroup({"fb_subp0_read_sectors"}, ctx);
  ASSERT_EQ(zrptiEnableKernelReplayMode(ctx), ZRPTI_SUCCESS);
  for (ZRpti_EventGroup g : {a, b, c}) ASSERT_EQ(zrptiEventGroupEnable(g), ZRPTI_SUCCESS);
  // Two passes, because a and c share pass 0 and b runs alone in pass 1.
  ASSERT_EQ(zrsimLaunchKernelOnThread(ctx, "kernel", 5), 2u);

  struct step_t {
    uint32_t kind;
    uint32_t pass;
    void* arg;
  };
  // Within a pass every group is enabled, then read, then disabled, in the order a then c.
  const std::vector<step_t> expect = {
      {ZRSIM_HOOK_ENABLE, 0, a}, {ZRSIM_HOOK_ENABLE, 0, c},  {ZRSIM_HOOK_READ, 0, a},
      {ZRSIM_HOOK_READ, 0, c},   {ZRSIM_HOOK_DISABLE, 0, a}, {ZRSIM_HOOK_DISABLE, 0, c},
      {ZRSIM_HOOK_ENABLE, 1, b}, {ZRSIM_HOOK_READ, 1, b},    {ZRSIM_HOOK_DISABLE, 1, b},
  };
  const auto calls = HookCalls();
  // The create and alloc calls come first, once each, before the per-pass steps.
  ASSERT_EQ(calls.size(), expect.size() + 2);
  EXPECT_EQ(calls[0].kind, uint32_t{ZRSIM_HOOK_CREATE});
  EXPECT_EQ(calls[1].kind, uint32_t{ZRSIM_HOOK_ALLOC});
  for (size_t i = 0; i < expect.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i + 2].kind, expect[i].kind);
    EXPECT_EQ(calls[i + 2].pass, expect[i].pass);
    EXPECT_EQ(calls[i + 2].arg, reinterpret_cast<uintptr_t>(expect[i].arg));
    EXPECT_EQ(calls[i + 2].result, 0u);
  }
  // Every call, create and alloc included, returned 0.
  for (const auto& call : calls) EXPECT_EQ(call.result, 0u);

  // Per group: the event, the counter it maps to, and its instance count, 14 or 4, as in the alloc
  // headers.
  const struct {
    ZRpti_EventGroup g;
    const char* event;
    const char* counter;
    uint32_t instances;
  } reads[] = {{a, "active_warps", "AP_PERF_WAVES", 14},
               {b, "shared_load", "AP_PERF_INST_BSM_RD", 14},
               {c, "fb_subp0_read_sectors", "perf_rd_req", 4}};
  for (const auto& r : reads) {
    SCOPED_TRACE(r.event);
    uint64_t values[14] = {};
    size_t size = sizeof values;
    ASSERT_EQ(
        zrptiEventGroupReadEvent(r.g, ZRPTI_EVENT_READ_FLAG_NONE, EventId(r.event), &size, values),
        ZRPTI_SUCCESS);
    // 8 bytes per instance.
    EXPECT_EQ(size, 8u * r.instances);
    // Each instance holds 5 ticks, the launch's last argument.
    for (uint32_t i = 0; i < r.instances; ++i)
      EXPECT_EQ(values[i], Expected(CounterId(r.counter), i, 5)) << i;
    EXPECT_EQ(AsGroup(r.g)->enabled.load(), 0u);  // the disable hook ran
  }
  // Replay off: every group of the context is disabled directly.
  ASSERT_EQ(zrptiDisableKernelReplayMode(ctx), ZRPTI_SUCCESS);
  // Disabling replay also clears the simulated context's replay flag.
  EXPECT_EQ(zrsimReplayMode(ctx), 0);
  EXPECT_EQ(zrsimLaunchKernel(ctx, "kernel", 1), 0u);  // no protocol now
}

// ---- library-owned cells ----

// The caller's handle variable may die right after create: the library keeps
// its own cell, so every later lookup still finds the group.
TEST(EventGroupCells, HandleVariableMayDie) {
  // A group must stay reachable through a copied handle after the caller's own handle variable is
  // freed.
  ZRctx_st* ctx = FakeContext();
  // Allocated on the heap so its storage can really be freed after the create.
  auto* variable = new ZRpti_EventGroup(nullptr);
  LogCapture log;
  ASSERT_EQ(zrptiEventGroupCreate(ctx, variable, 0), ZRPTI_SUCCESS);
  // Room for the message plus one %p pointer.
  char expectLine[64];
  std::snprintf(expectLine, sizeof expectLine, "EventGroup(%p) created successfully!",
                static_cast<void*>(variable));
  // The logged address is the caller's variable, not the group.
  EXPECT_EQ(log.count(expectLine, 1), 1u);
  // The handle value is copied before the variable is freed.
  const ZRpti_EventGroup copy = *variable;
  delete variable;
  ASSERT_EQ(zrptiEventGroupAddEvent(copy, EventId("active_warps")), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiSetEventCollectionMode(ctx, ZRPTI_EVENT_COLLECTION_MODE_CONTINUOUS),
            ZRPTI_SUCCESS);
  EXPECT_EQ(AsGroup(copy)->mode.load(), 0u);
  // The copied handle is also switched to replay mode when replay is turned on.
  ASSERT_EQ(zrptiEnableKernelReplayMode(ctx), ZRPTI_SUCCESS);
  EXPECT_TRUE(Context::getInstance()->isReplayMode(copy));
  ASSERT_EQ(zrptiEventGroupEnable(copy), ZRPTI_SUCCESS);
  // One pass ran, so the group now has a replay buffer.
  ASSERT_EQ(zrsimLaunchKernel(ctx, "k", 1), 1u);
  Context* c = Context::getInstance();
  {
    std::lock_guard<std::mutex> lock(c->bufferMutex);
    // The buffer is keyed by the copied handle value.
    EXPECT_EQ(c->replayBuffers.count(copy), 1u);
  }
  ASSERT_EQ(zrptiEventGroupDestroy(copy), ZRPTI_SUCCESS);  // found through the copy
  std::lock_guard<std::mutex> lock(c->bufferMutex);
  EXPECT_EQ(c->replayBuffers.count(copy), 0u);  // its buffer went with it
}

}  // namespace
}  // namespace zrpti
