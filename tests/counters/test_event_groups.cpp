// Event groups through the public API: adding events (counter sharing and
// limits), the single-group operations and their refusals, the configure
// commands per DPC layout, reads against the stand-in's counters, domain
// enumeration and the attributes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "counters/zrpti_events.h"
#include "event_test_support.h"
#include "support/zrpti_testing.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_events.h"

namespace zrpti {
namespace {

using testing::AsGroup;
using testing::BlockOf;
using testing::CounterId;
using testing::CounterSum;
using testing::EventId;
using testing::FakeContext;
using testing::LogCapture;
using testing::MakeGroup;
using testing::ProfilerCalls;

// ---- adding events ----

struct add_case_t {
  const char* what;
  std::vector<std::string> before;  // added first, each must succeed
  std::vector<std::string> remove;  // then removed
  std::string add;
  // The result of adding `add` after the removals. counters and events are checked whether or not
  // the add succeeds, so a refused add must leave both at the counts that `before` and `remove`
  // produced.
  ZRptiResult expect;
  size_t counters;  // the group's counter list afterwards
  size_t events;
};

TEST(EventGroupAdd, Table) {
  // Each case builds a new group, so no counter slot carries over between cases. Example, "two
  // needed, two left": five events use 5 of domain 2's 7 counters, the fma pipe needs 2 more, and
  // the add succeeds with 7 counters and 6 events.
  const add_case_t cases[] = {
      {"duplicate is absorbed", {"active_warps"}, {}, "active_warps", ZRPTI_SUCCESS, 1, 1},
      {"other domain once bound",
       {"active_warps"},
       {},
       "fb_subp0_read_sectors",
       ZRPTI_ERROR_NOT_COMPATIBLE,
       1,
       1},
      // Both name CE_PERF_SEND_RM_WORKGROUPS: one slot.
      {"shared counter",
       {"sm_cta_launched"},
       {},
       "test_event_ce_send_rm_workgroups",
       ZRPTI_SUCCESS,
       1,
       2},
      // Domain 1 holds 4 counters; active_cycles uses all of them.
      {"fifth counter",
       {"active_cycles"},
       {},
       "test_rm_dispatch_workgroups_p0",
       ZRPTI_ERROR_MAX_LIMIT_REACHED,
       4,
       1},
      {"same four counters again", {"active_cycles"}, {}, "elapsed_cycles_pm", ZRPTI_SUCCESS, 4, 2},
      // Domain 2 holds 7: five used, the fp32 pipe needs three new ones.
      {"three needed, two left",
       {"active_warps", "global_atom_cas", "inst_executed_fp16_pipe_s0", "inst_executed_control",
        "shared_load"},
       {},
       "inst_executed_fp32_pipe_s0",
       ZRPTI_ERROR_MAX_LIMIT_REACHED,
       5,
       5},
      {"two needed, two left",
       {"active_warps", "global_atom_cas", "inst_executed_fp16_pipe_s0", "inst_executed_control",
        "shared_load"},
       {},
       "inst_executed_fma_pipe_s0",
       ZRPTI_SUCCESS,
       7,
       6},
      // Domain 0 holds 3: a removed event's counter stays programmed.
      {"removed counter still counts",
       {"sm_cta_launched", "ce_riscv_prog_perf3_p0", "ce_riscv_prog_perf3_p1"},
       {"sm_cta_launched"},
       "ce_riscv_prog_perf3_p2",
       ZRPTI_ERROR_MAX_LIMIT_REACHED,
       3,
       2},
      {"re-add reuses the counter",
       {"sm_cta_launched", "ce_riscv_prog_perf3_p0", "ce_riscv_prog_perf3_p1"},
       {"sm_cta_launched"},
       "sm_cta_launched",
       ZRPTI_SUCCESS,
       3,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ZRpti_EventGroup g = MakeGroup(c.before);
    for (const auto& r : c.remove)
      ASSERT_EQ(zrptiEventGroupRemoveEvent(g, EventId(r)), ZRPTI_SUCCESS);
    // Adding an event already in the group succeeds but adds neither a counter nor an event, as
    // the first case shows.
    EXPECT_EQ(zrptiEventGroupAddEvent(g, EventId(c.add)), c.expect);
    EXPECT_EQ(AsGroup(g)->counters.size(), c.counters);
    EXPECT_EQ(AsGroup(g)->getEventCount(), c.events);
    // None of these groups is enabled, and only an enabled group refuses destroy (see Refusals).
    EXPECT_EQ(zrptiEventGroupDestroy(g), ZRPTI_SUCCESS);
  }
}

TEST(EventGroupAdd, UnknownIdAndAbsentRemove) {
  LogCapture log;
  ZRpti_EventGroup g = MakeGroup({});
  EXPECT_EQ(zrptiEventGroupAddEvent(g, 97), ZRPTI_ERROR_INVALID_EVENT_ID);  // no event 97
  // Exactly one log line with this text for the refused id.
  EXPECT_EQ(log.count("Invalid event id!", 4), 1u);
  // A refused add leaves the group unbound, so the group can still take an event from any domain.
  EXPECT_EQ(AsGroup(g)->domainId.load(), kUnboundDomain);
  // Removing from a group that holds no events reports NOT_INITIALIZED, not an unknown-event
  // error.
  EXPECT_EQ(zrptiEventGroupRemoveEvent(g, EventId("active_warps")), ZRPTI_ERROR_NOT_INITIALIZED);
}

// A name the catalogue places in a domain but without a counter expression.
TEST(EventGroupAdd, NameWithoutExpressionIsInvalidOperation) {
  Context* c = Context::getInstance();
  // A copy of the context's conversion info, so the extra "orphan" name stays out of the shared
  // catalogue.
  Context::constEventMetricInfo info = *c->conversion;
  info.eventDomain["orphan"] = 2;
  Group g(&info, &c->eventDict, 1);
  // Bound by hand to the domain the copy gives "orphan", so addEvent gets as far as looking up the
  // name's counter expression.
  g.bind(2, domainIdToBlockMap.at(2));
  LogCapture log;
  // A name without a counter expression gives INVALID_OPERATION, not INVALID_EVENT_ID, and logs
  // "Invalid event name!".
  EXPECT_EQ(g.addEvent("orphan"), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(log.count("Invalid event name!", 4), 1u);
}

// ---- single-group operations through the exports ----

TEST(EventGroupOps, Refusals) {
  ZRpti_EventGroup g = nullptr;
  // A nonzero flags value is refused and the handle stays null.
  EXPECT_EQ(zrptiEventGroupCreate(FakeContext(), &g, 1), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(g, nullptr);
  EXPECT_EQ(zrptiEventGroupCreate(nullptr, &g, 0), ZRPTI_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(zrptiEventGroupCreate(FakeContext(), nullptr, 0), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiEventGroupEnable(nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiEventGroupDisable(nullptr), ZRPTI_ERROR_INVALID_PARAMETER);

  ZRpti_EventGroup empty = MakeGroup({});
  // An empty group cannot be enabled: NOT_READY.
  EXPECT_EQ(zrptiEventGroupEnable(empty), ZRPTI_ERROR_NOT_READY);
  // Unbound: the domain lookup fails.
  EXPECT_EQ(zrptiEventGroupResetAllEvents(empty), ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID);

  ZRpti_EventGroup a = MakeGroup({"active_warps"});
  ZRpti_EventGroup b = MakeGroup({"global_load"});
  EXPECT_EQ(zrptiEventGroupResetAllEvents(a), ZRPTI_ERROR_NOT_INITIALIZED);  // domain free
  // a and b are expected to share a domain: while a is enabled, b's enable is refused as
  // NOT_COMPATIBLE.
  ASSERT_EQ(zrptiEventGroupEnable(a), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiEventGroupEnable(b), ZRPTI_ERROR_NOT_COMPATIBLE);  // domain busy
  // While a group is enabled, adding, removing and destroying are all refused, and each refusal
  // leaves a usable group.
  EXPECT_EQ(zrptiEventGroupAddEvent(a, EventId("shared_load")), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(zrptiEventGroupRemoveEvent(a, EventId("active_warps")), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(zrptiEventGroupDestroy(a), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(zrptiEventGroupResetAllEvents(a), ZRPTI_SUCCESS);
  EXPECT_EQ(ProfilerCalls(kZrProfilerReset).size(), 1u);
  // Still usable after the refused destroy.
  ASSERT_EQ(zrptiEventGroupDisable(a), ZRPTI_SUCCESS);
  // Once a is disabled its domain is free, so b can now be enabled.
  EXPECT_EQ(zrptiEventGroupEnable(b), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiEventGroupDisable(b), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiEventGroupDestroy(a), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiEventGroupDestroy(a), ZRPTI_ERROR_INVALID_PARAMETER);  // gone
}

TEST(EventGroupOps, VirtualFunctionDeviceRefusesL2Domain) {
  zrsim_topology t{};
  zrsimGetTopology(&t);
  // Marks the simulated device as a virtual function; getTopology first, so every other topology
  // field is kept.
  t.vf = 1;
  zrsimSetTopology(&t);
  LogCapture log;
  ZRpti_EventGroup l2 = MakeGroup({"fb_subp0_read_sectors"});
  // The refusal comes at enable, not at add: the group was built without error.
  EXPECT_EQ(zrptiEventGroupEnable(l2), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(log.count("in vf mode, do not support config CE/L2A/L2C/L2X perf counter!", 4), 1u);
  ZRpti_EventGroup ap = MakeGroup({"active_warps"});
  // A domain 2 event still enables on the virtual function device.
  EXPECT_EQ(zrptiEventGroupEnable(ap), ZRPTI_SUCCESS);
}

TEST(EventGroupOps, GroupMadeThroughOneNameWorksThroughTheOther) {
  ZRpti_EventGroup g = nullptr;
  // Both entry-point names accept the same handle, so a group made through one is used, read and
  // destroyed through the other.
  ASSERT_EQ(gptiEventGroupCreate(FakeContext(), &g, 0), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiEventGroupAddEvent(g, EventId("active_warps")), ZRPTI_SUCCESS);
  EXPECT_EQ(gptiEventGroupEnable(g), ZRPTI_SUCCESS);
  zrsimAdvanceCounters(1);
  // 14 values, one per bound instance; RefusedReadAllWritesNothing checks that this group binds
  // 14.
  uint64_t z[14] = {};
  uint64_t gp[14] = {};
  size_t zs = sizeof z;
  size_t gs = sizeof gp;
  EXPECT_EQ(
      zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, EventId("active_warps"), &zs, z),
      ZRPTI_SUCCESS);
  EXPECT_EQ(
      gptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, EventId("active_warps"), &gs, gp),
      ZRPTI_SUCCESS);
  EXPECT_EQ(zs, gs);
  // The two reads must match in reported size and in every byte.
  EXPECT_EQ(std::memcmp(z, gp, sizeof z), 0);
  EXPECT_EQ(zrptiEventGroupDisable(g), ZRPTI_SUCCESS);
  EXPECT_EQ(gptiEventGroupDestroy(g), ZRPTI_SUCCESS);
  // The gpti destroy removed the handle, so the zrpti destroy now refuses it.
  EXPECT_EQ(zrptiEventGroupDestroy(g), ZRPTI_ERROR_INVALID_PARAMETER);
  // The gpti form of subscribe-update is not implemented, even with a null argument.
  EXPECT_EQ(gptiKernelReplaySubscribeUpdate(nullptr), ZRPTI_ERROR_API_NOT_IMPLEMENTED);
}

TEST(EventGroupOps, FixedEntryPointBuildsNothing) {
  // Cleared first, so a count of zero afterwards shows that the refused call made no runtime call
  // at all.
  zrsimJournalClear();
  // Refused as not implemented even with a non-null argument.
  EXPECT_EQ(zrptiKernelReplaySubscribeUpdate(reinterpret_cast<void*>(1)),
            ZRPTI_ERROR_API_NOT_IMPLEMENTED);
  EXPECT_EQ(zrsimJournalCount(), 0u);
}

// ---- configure per DPC layout ----

struct configure_case_t {
  const char* name;
  // DPC numbers written in order into the topology's mask slots; an empty list leaves every slot
  // zero.
  std::vector<uint32_t> dpcs;
  // The value given to the profile-all-instances attribute before enabling.
  uint32_t profileAll;
  // The DPC byte expected in each configure command, in order; the length is the number of
  // commands.
  std::vector<uint8_t> expectDpcBytes;
  // The instance byte every command must carry: 0xFF with profile-all on, 0 with it off.
  uint8_t expectInstance;
};

class EventGroupConfigure : public ::testing::TestWithParam<configure_case_t> {};

TEST_P(EventGroupConfigure, OneCommandPerDpcOrOneForAll) {
  const configure_case_t& c = GetParam();
  zrsim_topology t{};
  zrsimGetTopology(&t);
  // Every slot is cleared first, so slots the case does not name hold no DPC.
  std::memset(t.dpcMasks, 0, sizeof t.dpcMasks);
  for (size_t i = 0; i < c.dpcs.size(); ++i) t.dpcMasks[i] = zrsimDpcMask(c.dpcs[i]);
  zrsimSetTopology(&t);

  ZRpti_EventGroup g = MakeGroup({"active_warps", "inst_executed_fma_pipe_s0"});
  uint32_t flag = c.profileAll;
  ASSERT_EQ(zrptiEventGroupSetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_PROFILE_ALL_INSTANCES,
                                        sizeof flag, &flag),
            ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEventGroupEnable(g), ZRPTI_SUCCESS);
  const auto calls = ProfilerCalls(kZrProfilerConfig);
  // One command per expected byte: eight DPCs give one command with DPC byte 0xFF, DPCs 5 and 2
  // give two commands in that order, and no DPC gives none.
  ASSERT_EQ(calls.size(), c.expectDpcBytes.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    _zrProfilerConfigProp p{};
    // The command's raw record bytes, read back as the runtime's config struct.
    std::memcpy(&p, calls[i].record, sizeof p);
    EXPECT_EQ(p.dpc, c.expectDpcBytes[i]);
    EXPECT_EQ(p.instance, c.expectInstance);
    EXPECT_EQ(p.reserved, 0);
    // The domain id field stays 0 for a domain 2 group; the domain is carried in blockType.
    EXPECT_EQ(p.domainId, 0u);
    EXPECT_EQ(p.blockType, BlockOf(2));
    // The three counters of the two events: the waves counter for active_warps, then the F32 and
    // F64 counters for the fma pipe, in the order the events were added.
    EXPECT_EQ(
        std::vector<uint32_t>(calls[i].counterIds, calls[i].counterIds + calls[i].counterIdCount),
        (std::vector<uint32_t>{CounterId("AP_PERF_WAVES"), CounterId("AP_PERF_INST_FMA_F32"),
                               CounterId("AP_PERF_INST_FMA_F64")}));
  }
  // Enable and set-event-mode are each sent once, however many configure commands go out, even
  // when there are none.
  EXPECT_EQ(ProfilerCalls(kZrProfilerEnable).size(), 1u);
  EXPECT_EQ(ProfilerCalls(kZrProfilerSetEventMode).size(), 1u);
}

// The case name becomes the test name, so a failure names its layout.
INSTANTIATE_TEST_SUITE_P(
    Layouts, EventGroupConfigure,
    ::testing::Values(configure_case_t{"EightDpcs", {0, 1, 2, 3, 4, 5, 6, 7}, 1, {0xFF}, 0xFF},
                      configure_case_t{"TwoDpcs", {5, 2}, 1, {5, 2}, 0xFF},
                      configure_case_t{"NoDpc", {}, 1, {}, 0xFF},
                      configure_case_t{"InstanceZeroOnly", {0, 1, 2, 3, 4, 5, 6, 7}, 0, {0xFF}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- reads ----

TEST(EventGroupRead, ValuesAreTheCountersSummedOverDpcs) {
  ZRpti_EventGroup g = MakeGroup({"inst_executed_fma_pipe_s0", "active_warps"});
  ASSERT_EQ(zrptiEventGroupEnable(g), ZRPTI_SUCCESS);
  // Moves the simulated counters forward so the reads return values that can be checked.
  zrsimAdvanceCounters(3);
  const uint32_t block = BlockOf(2);
  const uint32_t waves = CounterId("AP_PERF_WAVES");
  const std::vector<uint32_t> fma = {CounterId("AP_PERF_INST_FMA_F32"),
                                     CounterId("AP_PERF_INST_FMA_F64")};

  uint64_t one[14] = {};
  size_t size = sizeof one;
  ASSERT_EQ(
      zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, EventId("active_warps"), &size, one),
      ZRPTI_SUCCESS);
  EXPECT_EQ(size, sizeof one);
  // Each instance's value is that instance's waves counter summed over the DPCs, as CounterSum
  // computes it.
  for (uint32_t i = 0; i < 14; ++i) EXPECT_EQ(one[i], CounterSum(block, i, {waves})) << i;

  // Two ids, instance-major.
  uint32_t ids[2] = {EventId("active_warps"), EventId("inst_executed_fma_pipe_s0")};
  uint64_t all[28] = {};
  size_t allSize = sizeof all;
  size_t idsSize = sizeof ids;
  size_t numRead = 0;
  ASSERT_EQ(zrptiEventGroupReadAllEvents(g, ZRPTI_EVENT_READ_FLAG_NONE, &allSize, all, &idsSize,
                                         ids, &numRead),
            ZRPTI_SUCCESS);
  EXPECT_EQ(numRead, 2u);
  EXPECT_EQ(allSize, sizeof all);
  for (uint32_t i = 0; i < 14; ++i) {
    EXPECT_EQ(all[i * 2], CounterSum(block, i, {waves}));
    // Instance-major: slot 2i holds instance i of the first id and slot 2i+1 holds instance i of
    // the second; fma is the sum of its F32 and F64 counters.
    EXPECT_EQ(all[i * 2 + 1], CounterSum(block, i, fma));
  }

  size = 8 * 13;  // one short
  EXPECT_EQ(
      zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, EventId("active_warps"), &size, one),
      ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT);
  // An ids size of 0 means no ids; the read-all succeeds and reports 0 value bytes.
  idsSize = 0;
  allSize = sizeof all;
  EXPECT_EQ(zrptiEventGroupReadAllEvents(g, ZRPTI_EVENT_READ_FLAG_NONE, &allSize, all, &idsSize,
                                         ids, &numRead),
            ZRPTI_SUCCESS);
  EXPECT_EQ(allSize, 0u);
  size = sizeof one;
  EXPECT_EQ(
      zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, EventId("shared_load"), &size, one),
      ZRPTI_ERROR_INVALID_PARAMETER);  // not in the group
  ASSERT_EQ(zrptiEventGroupDisable(g), ZRPTI_SUCCESS);
  LogCapture log;
  size = sizeof one;
  // After disable the read is refused with one "EventGroup is disabled!" log line.
  EXPECT_EQ(
      zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, EventId("active_warps"), &size, one),
      ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(size, sizeof one);  // a refused read writes nothing (this once asserted 0)
  EXPECT_EQ(log.count("EventGroup is disabled!", 4), 1u);
}

// The sizes are the caller's, multiplied by the bound instance count (14
// here) and 8: a product past 64 bits is refused, never wrapped to one that
// passes. A refused read-all writes no value, no count and no size, also
// when it is refused at an unknown id after a known one.
TEST(EventGroupRead, RefusedReadAllWritesNothing) {
  ZRpti_EventGroup g = MakeGroup({"active_warps", "inst_executed_fma_pipe_s0"});
  ASSERT_EQ(zrptiEventGroupEnable(g), ZRPTI_SUCCESS);
  zrsimAdvanceCounters(3);
  const size_t n = AsGroup(g)->getBloundInstanceCount();
  ASSERT_EQ(n, 14u);
  const uint32_t warps = EventId("active_warps");
  const uint32_t fma = EventId("inst_executed_fma_pipe_s0");
  uint32_t unknown = 0;
  // One past the largest catalogue id, so no event has this id.
  for (const auto& [name, e] : gpti2ZrptiEventMap) unknown = std::max(unknown, e.id + 1);
  constexpr size_t kTwo63 = size_t{1} << 63;
  // A marker written into every value slot, so counting it afterwards shows which slots the call
  // wrote.
  constexpr uint64_t kUnwritten = 0xDEADBEEFu;
  // A marker for numRead; it must still hold this after a refused call.
  constexpr size_t kUnreadCount = 77;

  struct refused_case_t {
    const char* what;
    uint32_t second;  // the second of two ids
    size_t idsSize;
    size_t valueSize;  // never more than the buffer's 2n values
    ZRptiResult expect;
  };
  // The needed value size is (idsSize / 4) ids x 14 instances x 8 bytes. Example, "one byte
  // short": 8 / 4 = 2 ids, 2 x 14 x 8 = 224 bytes needed and 223 given, so the call is refused.
  const refused_case_t cases[] = {
      // 14 x 2^61 x 8 = 14 x 2^64 wraps to 0.
      {"ids size 2^63, a 16-byte buffer", fma, kTwo63, 16,
       ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT},
      // 14 x (2^61 + 1) x 8 wraps to 112, the buffer's own size.
      {"ids size 2^63 + 4, wrapping to the buffer's size", fma, kTwo63 + 4, 112,
       ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT},
      {"ids size 2^64 - 1", fma, SIZE_MAX, 2 * n * 8, ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT},
      {"one byte short", fma, 8, 2 * n * 8 - 1, ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT},
      {"unknown id after a known one", unknown, 8, 2 * n * 8, ZRPTI_ERROR_INVALID_EVENT_ID},
  };
  for (const refused_case_t& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t ids[2] = {warps, c.second};
    // 2n slots, enough for both ids, so a refusal is caused only by the sizes or the id.
    std::vector<uint64_t> values(2 * n, kUnwritten);
    size_t size = c.valueSize;
    size_t idsSize = c.idsSize;
    size_t numRead = kUnreadCount;
    EXPECT_EQ(zrptiEventGroupReadAllEvents(g, ZRPTI_EVENT_READ_FLAG_NONE, &size, values.data(),
                                           &idsSize, ids, &numRead),
              c.expect);
    // Size, ids size and count must all come back exactly as they went in.
    EXPECT_EQ(size, c.valueSize);
    EXPECT_EQ(idsSize, c.idsSize);
    EXPECT_EQ(numRead, kUnreadCount);
    EXPECT_EQ(std::count(values.begin(), values.end(), kUnwritten), static_cast<ptrdiff_t>(2 * n));
  }

  // A value size near 2^64 with a true ids size: the two events, no more.
  uint32_t ids[2] = {warps, fma};
  // One slot past the 2n the read should fill, to catch a write beyond the two events.
  std::vector<uint64_t> values(2 * n + 1, kUnwritten);
  // With idsSize 8 only 2 x 14 x 8 = 224 bytes are needed, so a value size of SIZE_MAX passes, and
  // the call reports the 224 it wrote.
  size_t size = SIZE_MAX;
  size_t idsSize = sizeof ids;
  size_t numRead = 0;
  ASSERT_EQ(zrptiEventGroupReadAllEvents(g, ZRPTI_EVENT_READ_FLAG_NONE, &size, values.data(),
                                         &idsSize, ids, &numRead),
            ZRPTI_SUCCESS);
  EXPECT_EQ(numRead, 2u);
  EXPECT_EQ(size, 2 * n * 8);
  // The last written slot is instance 13 of the second id, the fma sum.
  EXPECT_EQ(values[2 * n - 1],
            CounterSum(BlockOf(2), 13,
                       {CounterId("AP_PERF_INST_FMA_F32"), CounterId("AP_PERF_INST_FMA_F64")}));
  EXPECT_EQ(values[2 * n], kUnwritten);
  ASSERT_EQ(zrptiEventGroupDisable(g), ZRPTI_SUCCESS);
}

// A formula that fails while it is evaluated is a refused read, not an
// exception through the interface; one out of the u64 range reads as the
// fixed unrepresentable value.
TEST(EventGroupRead, FormulaFailureAndOutOfRangeValue) {
  zrsim_topology t{};
  zrsimGetTopology(&t);
  std::memset(t.dpcMasks, 0, sizeof t.dpcMasks);
  t.dpcMasks[0] = zrsimDpcMask(0);  // one DPC: the read is that DPC's value
  zrsimSetTopology(&t);
  Context* c = Context::getInstance();
  Context::constEventMetricInfo info = *c->conversion;
  // Two formulas placed in domain 2 in a copy of the catalogue: one divides by AP_PERF_INST_MISC
  // and one multiplies by it.
  info.events.nameToExpr["ratio"] = "AP_PERF_WAVES/AP_PERF_INST_MISC";
  info.events.nameToExpr["product"] = "AP_PERF_WAVES*AP_PERF_INST_MISC";
  info.eventDomain["ratio"] = 2;
  info.eventDomain["product"] = 2;
  Group g(&info, &c->eventDict, 1);
  g.bind(2, domainIdToBlockMap.at(2));
  ASSERT_EQ(g.addEvent("ratio"), ZRPTI_SUCCESS);
  ASSERT_EQ(g.addEvent("product"), ZRPTI_SUCCESS);
  g.enabled = 1;  // read the unprogrammed (zero) counters without enabling the block

  uint64_t out = 7;
  // Every counter is still zero, so the ratio divides by zero and the read is refused.
  EXPECT_EQ(g.readEvent("ratio", 1, &out), ZRPTI_ERROR_INVALID_OPERATION);

  // 2^40 in the waves and misc counters of DPC 0, instance 0; the product is 2^80, past the u64
  // range.
  zrsimCounterSet(BlockOf(2), 0, 0, CounterId("AP_PERF_WAVES"), uint64_t{1} << 40);
  zrsimCounterSet(BlockOf(2), 0, 0, CounterId("AP_PERF_INST_MISC"), uint64_t{1} << 40);
  ASSERT_EQ(g.readEvent("product", 1, &out), ZRPTI_SUCCESS);
  // The value an out-of-range result reads as; the read still succeeds.
  EXPECT_EQ(out, 0x8000000000000000ull);  // 2^80
  g.enabled = 0;
}

// A formula that fails on one instance only (a zero divisor there) must not
// leave the instances before it written: a refused read writes nothing. A
// read of one id and a read-all of that one id are the same read; a read-all
// whose second event fails reports and writes nothing of the first either
// (this test once asserted that the first was reported and written).
TEST(EventGroupRead, FormulaFailingOnOneInstanceWritesNothingOfThatEvent) {
  Context* c = Context::getInstance();
  Context::constEventMetricInfo info = *c->conversion;
  // A catalogue name, so the read finds it by id; this group's formula for
  // it divides.
  info.events.nameToExpr["atom_count"] = "AP_PERF_WAVES/AP_PERF_INST_MISC";
  auto g = std::make_shared<Group>(&info, &c->eventDict, 1);
  g->bind(2, domainIdToBlockMap.at(2));
  ASSERT_EQ(g->addEvent("active_warps"), ZRPTI_SUCCESS);
  ASSERT_EQ(g->addEvent("atom_count"), ZRPTI_SUCCESS);
  g->enabled = 1;  // read the planted counters without enabling the block
  const uint32_t n = g->getBloundInstanceCount();
  // At least three instances: instance 1 fails with instance 0 before it and others after, so a
  // write of instance 0 before the failure would be seen.
  ASSERT_GT(n, 2u);
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t dpc = 0; dpc < 8; ++dpc) {
      zrsimCounterSet(BlockOf(2), dpc, i, CounterId("AP_PERF_WAVES"), 6);
      // Instance 1, DPC 3 divides by zero; every other one gives 3.
      zrsimCounterSet(BlockOf(2), dpc, i, CounterId("AP_PERF_INST_MISC"),
                      i == 1 && dpc == 3 ? 0 : 2);
    }
  }
  constexpr uint64_t kUnwritten = 0xDEADBEEFu;
  const uint32_t waves = EventId("active_warps");
  const uint32_t ratio = EventId("atom_count");

  struct failing_case_t {
    const char* what;
    std::vector<uint32_t> ids;  // empty: zrptiEventGroupReadEvent of `ratio`
  };
  const failing_case_t cases[] = {
      {"read of one id", {}},
      {"read-all of that one id", {ratio}},
      {"read-all, the failing id second", {waves, ratio}},
  };
  for (const failing_case_t& t : cases) {
    SCOPED_TRACE(t.what);
    // The number of events read, 1 for a single read; the buffer holds n values per event.
    const size_t k = std::max<size_t>(t.ids.size(), 1);
    std::vector<uint64_t> values(n * k, kUnwritten);
    size_t size = values.size() * sizeof(uint64_t);
    LogCapture log;
    if (t.ids.empty()) {
      // Called on the context directly with the hand-built group, since that group was made
      // outside the public create call.
      EXPECT_EQ(c->readEventNormal(g, ZRPTI_EVENT_READ_FLAG_NONE, ratio, &size, values.data()),
                ZRPTI_ERROR_INVALID_OPERATION);
    } else {
      size_t idsSize = t.ids.size() * sizeof(uint32_t);
      size_t numRead = 77;
      EXPECT_EQ(c->readAllEventNormal(g, ZRPTI_EVENT_READ_FLAG_NONE, &size, values.data(), &idsSize,
                                      t.ids.data(), &numRead),
                ZRPTI_ERROR_INVALID_OPERATION);
      // A refused read-all leaves the count as it was.
      EXPECT_EQ(numRead, 77u);
    }
    // One "Invalid expression!" log line for each refused read, however many instances were
    // already computed.
    EXPECT_EQ(log.count("Invalid expression!", 4), 1u);
    EXPECT_EQ(size, values.size() * sizeof(uint64_t));
    // Every slot still holds the marker, including instance 0 of the failing event and all of the
    // first event in the two-id case.
    EXPECT_EQ(std::count(values.begin(), values.end(), kUnwritten),
              static_cast<ptrdiff_t>(values.size()));
  }
  g->enabled = 0;
}

// ---- domains ----

TEST(EventDomains, FiveDomainsEvenAfterDisablingAnUnboundGroup) {
  uint32_t count = 0;
  ASSERT_EQ(zrptiDeviceGetNumEventDomains(0, &count), ZRPTI_SUCCESS);
  // Device 0 has five event domains.
  EXPECT_EQ(count, 5u);
  uint32_t ids[5] = {};
  // Five ids need 20 bytes; 19 is refused and 20 is accepted.
  size_t size = 19;
  EXPECT_EQ(zrptiDeviceEnumEventDomains(0, &size, ids), ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT);
  size = 20;
  ASSERT_EQ(zrptiDeviceEnumEventDomains(0, &size, ids), ZRPTI_SUCCESS);
  // The domain ids are not contiguous: 0, 1, 2, 6 and 7.
  EXPECT_EQ(std::vector<uint32_t>(ids, ids + 5), (std::vector<uint32_t>{0, 1, 2, 6, 7}));
  // Only device 0 is accepted.
  EXPECT_EQ(zrptiDeviceGetNumEventDomains(1, &count), ZRPTI_ERROR_INVALID_DEVICE);

  // Disabling a group that never got an event must not invent domain 9.
  ZRpti_EventGroup g = MakeGroup({});
  // Disabling a group that was never bound or enabled succeeds.
  EXPECT_EQ(zrptiEventGroupDisable(g), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiDeviceGetNumEventDomains(0, &count), ZRPTI_SUCCESS);
  EXPECT_EQ(count, 5u);
}

TEST(EventDomains, EventsOfADomainInNameOrder) {
  uint32_t count = 0;
  ASSERT_EQ(zrptiEventDomainGetNumEvents(0, &count), ZRPTI_SUCCESS);
  EXPECT_EQ(count, 6u);
  std::vector<uint32_t> ids(6);
  size_t size = 4 * 6;
  ASSERT_EQ(zrptiEventDomainEnumEvents(0, &size, ids.data()), ZRPTI_SUCCESS);
  // The ids come in the order of their names, not in numeric order, so 72 and 98 come after 103 to
  // 106.
  EXPECT_EQ(ids, (std::vector<uint32_t>{103, 104, 105, 106, 72, 98}));
  size = 4 * 5;
  // 20 bytes for six ids is refused.
  EXPECT_EQ(zrptiEventDomainEnumEvents(0, &size, ids.data()),
            ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT);
  // Domain 3 is not one of the device's domains.
  EXPECT_EQ(zrptiEventDomainGetNumEvents(3, &count), ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID);
  EXPECT_EQ(zrptiEventDomainGetNumEvents(0, nullptr), ZRPTI_ERROR_INVALID_PARAMETER);

  uint32_t id = 0;
  EXPECT_EQ(zrptiEventGetIdFromName(0, "active_warps", &id), ZRPTI_SUCCESS);
  // The first argument is the device; active_warps has id 3.
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(zrptiEventGetIdFromName(0, "active_warp", &id), ZRPTI_ERROR_INVALID_EVENT_NAME);
  // Device 3 is refused as INVALID_DEVICE even though the name is null.
  EXPECT_EQ(zrptiEventGetIdFromName(3, nullptr, &id), ZRPTI_ERROR_INVALID_DEVICE);
}

// ---- attributes ----

struct attr_case_t {
  const char* what;
  // One attribute getter with its id and attribute number already bound, taking the size and the
  // buffer.
  std::function<ZRptiResult(size_t*, void*)> call;
  size_t size;  // passed in
  ZRptiResult expect;
  // The size the call reports back, which is also checked when the call is refused.
  size_t sizeAfter;
  std::vector<uint8_t> bytes;  // the first sizeAfter bytes written (when the call succeeds)
  // A log text that must appear exactly once; null leaves the log unchecked.
  const char* log = nullptr;
};

// The four bytes of v in host order, matching what a getter writes for a uint32 attribute.
std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// The string's bytes without a terminator; the cases append '\0' where a NUL is expected.
std::vector<uint8_t> Str(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(EventAttributes, Table) {
  const uint32_t fb = EventId("fb_subp0_read_sectors");
  // Each helper casts a raw number to the attribute enum, so numbers outside the named values (6,
  // 7, 99) can also be passed.
  const auto domain = [](uint32_t d, uint32_t a) {
    return [=](size_t* s, void* v) {
      return zrptiEventDomainGetAttribute(d, static_cast<ZRpti_EventDomainAttribute>(a), s, v);
    };
  };
  const auto device = [](uint32_t d, uint32_t a) {
    return [=](size_t* s, void* v) {
      return zrptiDeviceGetEventDomainAttribute(0, d, static_cast<ZRpti_EventDomainAttribute>(a), s,
                                                v);
    };
  };
  const auto event = [](uint32_t e, uint32_t a) {
    return [=](size_t* s, void* v) {
      return zrptiEventGetAttribute(e, static_cast<ZRpti_EventAttribute>(a), s, v);
    };
  };
  const auto metric = [](uint32_t m, uint32_t a) {
    return [=](size_t* s, void* v) {
      return zrptiMetricGetAttribute(m, static_cast<ZRpti_MetricAttribute>(a), s, v);
    };
  };
  const uint32_t dram = gpti2ZrptiMetricMap.at("dram_read_throughput").id;
  // Example, "domain name": "domain_a" is 8 characters, plus the NUL gives 9 bytes. With 4 bytes,
  // 3 characters and a NUL are written and size becomes 4.
  const attr_case_t cases[] = {
      {"domain name", domain(0, 0), 64, ZRPTI_SUCCESS, 9, Str(std::string("domain_a") + '\0')},
      {"domain name cut to 4", domain(0, 0), 4, ZRPTI_SUCCESS, 4, Str(std::string("dom") + '\0')},
      // No room even for the NUL: nothing written, size stays 0.
      {"domain name into 0 bytes", domain(0, 0), 0, ZRPTI_SUCCESS, 0, {}},
      {"domain 9 name",
       domain(9, 0),
       64,
       ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID,
       64,
       {},
       "Invalid evnetDomainID!"},
      {"collection method, any domain", domain(42, 4), 4, ZRPTI_SUCCESS, 4, U32(1)},
      {"domain attr 1 without device",
       domain(0, 1),
       4,
       ZRPTI_ERROR_INVALID_PARAMETER,
       4,
       {},
       "Invalid ZRpti_EventDomainAttribute parameter!"},
      {"device instance count", device(6, 1), 4, ZRPTI_SUCCESS, 4, U32(32)},
      {"device bound count", device(6, 3), 8, ZRPTI_SUCCESS, 4, U32(4)},
      {"device bound count, size 3",
       device(6, 3),
       3,
       ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT,
       3,
       {}},
      // The domain is tested before the size.
      {"device domain 9, size 0", device(9, 1), 0, ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID, 0, {}},
      {"device attr 2", device(0, 2), 4, ZRPTI_ERROR_INVALID_PARAMETER, 4, {}},
      {"event name", event(3, 0), 64, ZRPTI_SUCCESS, 13, Str(std::string("active_warps") + '\0')},
      {"event category", event(fb, 3), 4, ZRPTI_SUCCESS, 4,
       U32(gpti2ZrptiEventMap.at("fb_subp0_read_sectors").category)},
      {"event attr 5", event(3, 5), 4, ZRPTI_SUCCESS, 4, U32(1)},
      {"event attr 4",
       event(3, 4),
       4,
       ZRPTI_ERROR_INVALID_PARAMETER,
       4,
       {},
       "Invalid ZRpti_EventAttribute parameter!"},
      {"event attr 6", event(3, 6), 4, ZRPTI_ERROR_INVALID_PARAMETER, 4, {}},
      // The id is tested before the attribute number.
      {"event 97", event(97, 99), 4, ZRPTI_ERROR_INVALID_EVENT_ID, 4, {}},
      {"metric long description is the name", metric(dram, 2), 64, ZRPTI_SUCCESS, 21,
       Str(std::string("dram_read_throughput") + '\0')},
      {"metric value kind", metric(dram, 4), 4, ZRPTI_SUCCESS, 4,
       U32(gpti2ZrptiMetricMap.at("dram_read_throughput").valueKind)},
      {"metric attr 6 uses the event wording",
       metric(dram, 6),
       4,
       ZRPTI_ERROR_INVALID_PARAMETER,
       4,
       {},
       "Invalid ZRpti_EventAttribute parameter!"},
      {"unknown metric", metric(100000, 0), 4, ZRPTI_ERROR_INVALID_METRIC_ID, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // 64 bytes of 0xAB, the largest size any case passes, so any byte the call writes shows.
    std::vector<uint8_t> buffer(64, 0xAB);
    size_t size = c.size;
    EXPECT_EQ(c.call(&size, buffer.data()), c.expect);
    EXPECT_EQ(size, c.sizeAfter);
    if (c.expect == ZRPTI_SUCCESS) {
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.bytes.size()), c.bytes);
      EXPECT_EQ(buffer[c.bytes.size()], 0xAB);  // nothing past what it reports
    } else {
      // A refused call leaves all 64 bytes untouched.
      EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xAB));
    }
    if (c.log != nullptr) {
      EXPECT_EQ(log.count(c.log, 4), 1u);
    }
  }
}

TEST(EventAttributes, Group) {
  ZRpti_EventGroup g = MakeGroup({});
  uint32_t v = 0;
  size_t size = 4;
  ASSERT_EQ(zrptiEventGroupGetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_DOMAIN_ID, &size, &v),
            ZRPTI_SUCCESS);
  // An unbound group reports domain id 9.
  EXPECT_EQ(v, 9u);
  // Unbound: the bound count is logged and taken as 4.
  ASSERT_EQ(zrptiEventGroupGetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_BOUND_INSTANCE_COUNT, &size, &v),
            ZRPTI_SUCCESS);
  EXPECT_EQ(v, 4u);

  // Added "shared_load" first; the ids come in name order.
  ASSERT_EQ(zrptiEventGroupAddEvent(g, EventId("shared_load")), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEventGroupAddEvent(g, EventId("active_warps")), ZRPTI_SUCCESS);
  uint32_t ids[2] = {};
  size = sizeof ids;
  ASSERT_EQ(zrptiEventGroupGetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_EVENTS, &size, ids),
            ZRPTI_SUCCESS);
  // 8 bytes for the two ids; 7 bytes is refused.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(ids[0], EventId("active_warps"));
  EXPECT_EQ(ids[1], EventId("shared_load"));
  size = 7;
  EXPECT_EQ(zrptiEventGroupGetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_EVENTS, &size, ids),
            ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT);
  size = 4;
  ASSERT_EQ(zrptiEventGroupGetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_NUM_EVENTS, &size, &v),
            ZRPTI_SUCCESS);
  EXPECT_EQ(v, 2u);
  size = 4;
  EXPECT_EQ(zrptiEventGroupGetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_RESERVED_2, &size, &v),
            ZRPTI_SUCCESS);
  // The reserved attribute succeeds and reports size 0.
  EXPECT_EQ(size, 0u);
  size = 4;
  EXPECT_EQ(zrptiEventGroupGetAttribute(g, static_cast<ZRpti_EventGroupAttribute>(7), &size, &v),
            ZRPTI_ERROR_INVALID_PARAMETER);

  uint32_t flag = 2;
  // Only 0 and 1 are accepted as the flag: 2 is an invalid parameter, and a 3-byte size is refused
  // as too small.
  EXPECT_EQ(zrptiEventGroupSetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_PROFILE_ALL_INSTANCES, 4, &flag),
            ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiEventGroupSetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_PROFILE_ALL_INSTANCES, 3, &flag),
            ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT);
  flag = 0;
  ASSERT_EQ(zrptiEventGroupSetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_PROFILE_ALL_INSTANCES, 4, &flag),
            ZRPTI_SUCCESS);
  size = 4;
  ASSERT_EQ(zrptiEventGroupGetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_BOUND_INSTANCE_COUNT, &size, &v),
            ZRPTI_SUCCESS);
  // With profile-all off, the bound instance count becomes 1, down from the 4 reported before.
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(zrptiEventGroupSetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_RESERVED_2, 0, &flag),
            ZRPTI_SUCCESS);
  // The domain id can be read but not set.
  EXPECT_EQ(zrptiEventGroupSetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_DOMAIN_ID, 4, &flag),
            ZRPTI_ERROR_INVALID_PARAMETER);
  ASSERT_EQ(zrptiEventGroupDestroy(g), ZRPTI_SUCCESS);
  size = 4;
  // After destroy the handle is refused as INVALID_PARAMETER.
  EXPECT_EQ(zrptiEventGroupGetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_DOMAIN_ID, &size, &v),
            ZRPTI_ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace zrpti
