// The runtime stand-in's profiler side: module information, chip name,
// one-shot answers and the simulated counter store behind the profiler
// slots, driven through the library's runtime table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/zrpti_loader.h"
#include "zrplatform/zr_profiler_abi.h"
#include "zrplatform/zrsim.h"

namespace zrpti {
namespace {

// The block type that every helper here passes to the profiler slots and to zrsimCounterSet and
// zrsimCounterGet, so all cases address the same simulated counter store.
constexpr uint32_t kBlock = 3;  // domain 2: 14 instances per the default topology
// Read fills every slot with this value before the call, so a slot that still holds it afterwards
// is one zrProfilerGet did not write, as for an unprogrammed counter, an absent DPC or an absent
// instance.
constexpr uint64_t kUnwritten = 0xDDDDDDDDDDDDDDDDull;

// The amount the tests expect one zrsimAdvanceCounters step to add to an enabled counter; for id
// 4, instance 3, DPC 2 it is 1 + 4 + 48 + 512 = 565, so two steps read 1130.
uint64_t Rate(uint32_t id, uint32_t instance, uint32_t dpc) {
  return 1 + id + 16 * instance + 256 * dpc;
}

// Passes the ids through the runtime table's zrProfilerConfig and returns its answer; the by-value
// vector keeps counterIds valid for the whole call, and 0xFF for both DPC and instance programs
// every DPC and instance, as the first case shows.
unsigned long Configure(uint8_t dpc, uint8_t instance, std::vector<uint32_t> ids,
                        uint32_t block = kBlock) {
  _zrProfilerConfigProp p{};
  p.dpc = dpc;
  p.instance = instance;
  p.counterIds = ids.data();
  p.counterCount = static_cast<uint32_t>(ids.size());
  p.blockType = block;
  return runtime().zrProfilerConfig(p);
}

// Uses EXPECT rather than ASSERT on the answer, so a refused read still returns the vector and the
// caller's comparison shows which slots were written.
std::vector<uint64_t> Read(uint8_t dpc, uint8_t instance, std::vector<uint32_t> ids,
                           uint32_t block = kBlock) {
  std::vector<uint64_t> values(ids.size(), kUnwritten);
  _zrProfilerGetProp g{};
  g.dpc = dpc;
  g.instance = instance;
  g.counterIds = ids.data();
  g.counterCount = static_cast<uint32_t>(ids.size());
  g.values = values.data();
  g.blockType = block;
  EXPECT_EQ(runtime().zrProfilerGet(g), 0u);
  return values;
}

// One control prop serves all three slots; any slot other than enable or disable is sent to
// zrProfilerReset.
unsigned long Control(ZrrSlot slot, uint32_t block = kBlock) {
  const _zrProfilerControlProp p{block};
  switch (slot) {
    case kZrProfilerEnable:
      return runtime().zrProfilerEnable(p);
    case kZrProfilerDisable:
      return runtime().zrProfilerDisable(p);
    default:
      return runtime().zrProfilerReset(p);
  }
}

using U = std::vector<uint64_t>;

TEST(SimBlocks, CountersFollowConfigureEnableDisableReset) {
  ASSERT_EQ(Configure(0xFF, 0xFF, {4, 9}), 0u);
  // Every DPC of the masks and every instance of the block's domain, at 0;
  // a counter not programmed is left unwritten.
  EXPECT_EQ(Read(0, 0, {4, 9, 5}), (U{0, 0, kUnwritten}));
  EXPECT_EQ(Read(7, 13, {9, 4}), (U{0, 0}));
  EXPECT_EQ(Read(8, 0, {4}), (U{kUnwritten}));   // no DPC 8
  EXPECT_EQ(Read(0, 14, {4}), (U{kUnwritten}));  // no instance 14

  zrsimAdvanceCounters(5);  // not enabled yet
  EXPECT_EQ(Read(2, 3, {4}), (U{0}));
  ASSERT_EQ(Control(kZrProfilerEnable), 0u);
  zrsimAdvanceCounters(2);
  // Two steps since the enable, none before it: 2 * Rate per counter.
  EXPECT_EQ(Read(2, 3, {4, 9}), (U{2 * Rate(4, 3, 2), 2 * Rate(9, 3, 2)}));
  ASSERT_EQ(Control(kZrProfilerDisable), 0u);
  zrsimAdvanceCounters(100);  // frozen
  EXPECT_EQ(Read(2, 3, {4}), (U{2 * Rate(4, 3, 2)}));
  ASSERT_EQ(Control(kZrProfilerEnable), 0u);  // counts on from where it stood
  zrsimAdvanceCounters(1);
  // Two steps before the disable plus one after the enable give three; the 100 frozen steps add
  // nothing.
  EXPECT_EQ(Read(2, 3, {4}), (U{3 * Rate(4, 3, 2)}));
  ASSERT_EQ(Control(kZrProfilerReset), 0u);
  // The reset zeroes the counters but leaves the block enabled: the one step below shows up as a
  // single Rate on instance 4.
  EXPECT_EQ(Read(2, 3, {4, 9}), (U{0, 0}));

  // Configuring again replaces the counters of what it addresses.
  zrsimAdvanceCounters(1);
  // Reprograms only DPC 2, instance 3: id 4 is gone there, and id 5 starts at 0 because the step
  // came before it existed.
  ASSERT_EQ(Configure(2, 3, {5}), 0u);
  EXPECT_EQ(Read(2, 3, {4, 5}), (U{kUnwritten, 0}));
  EXPECT_EQ(Read(2, 4, {4}), (U{Rate(4, 4, 2)}));
}

TEST(SimBlocks, RefusedCallsChangeNothing) {
  zrsimQueueResult(kZrProfilerConfig, 1);
  // The queued 1 refuses this configure, so nothing is programmed and the read below stays
  // unwritten.
  EXPECT_EQ(Configure(0, 0, {4}), 1u);
  EXPECT_EQ(Read(0, 0, {4}), (U{kUnwritten}));
  ASSERT_EQ(Configure(0, 0, {4}), 0u);
  zrsimQueueResult(kZrProfilerEnable, 3);
  // The refused enable leaves the block counting nothing, so the step below keeps the fresh
  // counter at 0.
  EXPECT_EQ(Control(kZrProfilerEnable), 3u);
  zrsimAdvanceCounters(1);
  EXPECT_EQ(Read(0, 0, {4}), (U{0}));
}

TEST(SimBlocks, PlantedValuesAndWrapping) {
  // A planted value is readable through zrProfilerGet without any configure.
  zrsimCounterSet(kBlock, 1, 2, 7, ~uint64_t{0});
  uint64_t v = 0;
  ASSERT_TRUE(zrsimCounterGet(kBlock, 1, 2, 7, &v));
  EXPECT_EQ(v, ~uint64_t{0});
  EXPECT_EQ(Read(1, 2, {7}), (U{~uint64_t{0}}));
  ASSERT_EQ(Control(kZrProfilerEnable), 0u);
  zrsimAdvanceCounters(1);
  // Adding one step to the largest value wraps modulo 2^64: max + Rate(7, 2, 1) reads Rate - 1.
  EXPECT_EQ(Read(1, 2, {7}), (U{Rate(7, 2, 1) - 1}));
  // Id 8 was never planted or programmed, so the store has no entry for it.
  EXPECT_FALSE(zrsimCounterGet(kBlock, 1, 2, 8, &v));
}

TEST(SimBlocks, QueuedAnswersComeFirstThenTheStickyOne) {
  _zrProfilerConfigProp p{};
  zrsimQueueResult(kZrProfilerConfigs, 0);
  zrsimQueueResult(kZrProfilerConfigs, 0);
  zrsimQueueResult(kZrProfilerConfigs, 1);
  zrsimSetResult(kZrProfilerConfigs, 9);
  std::vector<unsigned long> answers;
  // The queued answers come out first in order (0, 0, 1), then the value set by zrsimSetResult
  // answers every later call.
  for (int i = 0; i < 4; ++i) answers.push_back(runtime().zrProfilerConfigs(&p, 1));
  EXPECT_EQ(answers, (std::vector<unsigned long>{0, 0, 1, 9}));
  // Any slot with a result takes queued answers.
  zrsimQueueResult(kZrGetContextDeviceId, 4);
  EXPECT_EQ(runtime().zrGetContextDeviceId(nullptr), 4u);
  // With its one queued answer used and no set result, the slot answers 0.
  EXPECT_EQ(runtime().zrGetContextDeviceId(nullptr), 0u);
}

TEST(SimBlocks, ModuleInformationByKind) {
  uint32_t counts[9] = {};
  // Kind 0 writes nine counts, kind 1 eight DPC masks, kind 2 a single byte.
  EXPECT_EQ(runtime().zrGetModuleInfo(0, counts), 0u);
  EXPECT_EQ(std::vector<uint32_t>(counts, counts + 9),
            (std::vector<uint32_t>{1, 8, 14, 7, 14, 14, 32, 4, 4}));
  uint32_t masks[8] = {};
  EXPECT_EQ(runtime().zrGetModuleInfo(1, masks), 0u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(masks[i], zrsimDpcMask(i));
  EXPECT_NE(zrsimDpcMask(0), 0u);
  // Bits 16 to 19 of a DPC mask hold the DPC's id: zrsimDpcMask(5) gives 5 there.
  EXPECT_EQ((zrsimDpcMask(5) >> 16) & 0xF, 5u);
  uint8_t vf = 9;
  EXPECT_EQ(runtime().zrGetModuleInfo(2, &vf), 0u);
  EXPECT_EQ(vf, 0);

  uint32_t untouched[9] = {};
  std::memset(untouched, 0xCC, sizeof untouched);
  EXPECT_EQ(runtime().zrGetModuleInfo(3, untouched), 1u);  // unknown kind
  EXPECT_EQ(untouched[0], 0xCCCCCCCCu);

  zrsim_topology t{};
  zrsimGetTopology(&t);
  t.result[0] = 4;
  t.writeNothing[0] = 1;
  zrsimSetTopology(&t);
  // A result of 4 with writeNothing set makes kind 0 fail without touching the buffer; zrsimReset
  // then restores the default answer and counts.
  EXPECT_EQ(runtime().zrGetModuleInfo(0, untouched), 4u);
  EXPECT_EQ(untouched[0], 0xCCCCCCCCu);
  zrsimReset();
  EXPECT_EQ(runtime().zrGetModuleInfo(0, untouched), 0u);
  EXPECT_EQ(untouched[1], 8u);
}

TEST(SimBlocks, ChipNameWrittenOnlyOnSuccessAndKeptUntilReset) {
  const char* name = nullptr;
  EXPECT_EQ(runtime().zrGetDeviceIsaName(0, &name), 0u);
  EXPECT_STREQ(name, "zr100");
  std::string local = "custom-isa";
  zrsimSetIsaName(local.c_str());
  local.assign("overwritten");  // the runtime keeps its own copy
  const char* first = nullptr;
  EXPECT_EQ(runtime().zrGetDeviceIsaName(0, &first), 0u);
  EXPECT_STREQ(first, "custom-isa");
  zrsimSetIsaName("another");
  EXPECT_STREQ(first, "custom-isa");  // an earlier answer stays valid
  zrsimSetResult(kZrGetDeviceIsaName, 2);
  const char* none = nullptr;
  EXPECT_EQ(runtime().zrGetDeviceIsaName(0, &none), 2u);
  // With the answer set to 2 the output pointer stays as it was.
  EXPECT_EQ(none, nullptr);
}

TEST(SimBlocks, ResetRestoresTheProfilerSide) {
  zrsim_topology t{};
  zrsimGetTopology(&t);
  t.info[1] = 2;
  zrsimSetTopology(&t);
  zrsimSetIsaName("gone");
  // Several pieces of profiler state are changed before the reset so the checks below can show
  // each one restored or cleared.
  zrsimQueueResult(kZrProfilerGet, 5);
  ASSERT_EQ(Configure(0, 0, {4}), 0u);
  ASSERT_EQ(Control(kZrProfilerEnable), 0u);
  ASSERT_GT(zrsimProfilerCallCount(), 0u);

  zrsimReset();
  EXPECT_EQ(zrsimProfilerCallCount(), 0u);
  uint64_t v = 0;
  EXPECT_FALSE(zrsimCounterGet(kBlock, 0, 0, 4, &v));
  EXPECT_EQ(Read(0, 0, {4}), (U{kUnwritten}));  // the queued 5 is gone too
  zrsimGetTopology(&t);
  // The reset restores the default DPC count of 8 that this case lowered to 2.
  EXPECT_EQ(t.info[1], 8u);
  const char* name = nullptr;
  EXPECT_EQ(runtime().zrGetDeviceIsaName(0, &name), 0u);
  EXPECT_STREQ(name, "zr100");
  // The block is no longer enabled: a new counter does not count.
  zrsimCounterSet(kBlock, 0, 0, 4, 0);
  zrsimAdvanceCounters(3);
  EXPECT_EQ(Read(0, 0, {4}), (U{0}));
}

}  // namespace
}  // namespace zrpti
