// Profiler block commands: each makes exactly one runtime call with the
// record bytes it was given; the stand-in's profiler journal copies every
// record (and the ids behind it) at the call.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "counters/zrpti_commands.h"
#include "zrplatform/zrsim.h"

namespace zrpti {
namespace {

std::vector<zrsim_profiler_call> Calls() {
  std::vector<zrsim_profiler_call> calls(zrsimProfilerCallCount());
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_TRUE(zrsimProfilerCallGet(i, &calls[i]));
  return calls;
}

template <typename Record>
std::vector<uint8_t> Bytes(const Record& r) {
  std::vector<uint8_t> b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

// The journal's copy of the record: recordSize bytes starting at c.record. A call with no record
// gives an empty vector.
std::vector<uint8_t> RecordOf(const zrsim_profiler_call& c) {
  return std::vector<uint8_t>(c.record, c.record + c.recordSize);
}

// A null counterIds gives an empty vector rather than a read through null, so a record without ids
// compares equal to {}. Otherwise it gives counterIdCount ids.
std::vector<uint32_t> IdsOf(const zrsim_profiler_call& c) {
  if (c.counterIds == nullptr) return {};
  return std::vector<uint32_t>(c.counterIds, c.counterIds + c.counterIdCount);
}

// Records with every byte set, padding included, so a field written at the
// wrong offset or a padding byte lost shows in the bytes.
_zrProfilerConfigProp Config(const uint32_t* ids, uint32_t n, uint8_t dpc) {
  _zrProfilerConfigProp p;
  // Filling first and assigning fields after leaves 0xA5 only in padding and in fields not set
  // below, so Bytes of two copies of one record are equal.
  std::memset(&p, 0xA5, sizeof p);
  p.dpc = dpc;
  p.instance = 0xFF;
  p.reserved = 0;
  p.counterIds = ids;
  p.counterCount = n;
  p.domainId = 2;
  p.blockType = 3;
  return p;
}

// For each command, one case queues 6 as its slot's result, submits once, and expects exactly one
// journal call with that slot, the record's bytes, the ids behind the record and result 6.
TEST(Commands, EachMakesOneCallWithItsRecordBytes) {
  static const uint32_t ids[] = {8, 9, 10};
  uint64_t values[3] = {};
  _zrProfilerGetProp get;
  // Same fill-then-assign pattern as Config, with 0x5A, so padding bytes are fixed and compare.
  std::memset(&get, 0x5A, sizeof get);
  get.dpc = 4;
  get.instance = 2;
  get.counterIds = ids;
  get.counterCount = 3;
  get.values = values;
  get.blockType = 3;
  const _zrProfilerControlProp control{7};
  const _zrProfilerEventModeProp mode{3, 1};
  const _zrProfilerConfigProp config = Config(ids, 3, 5);

  struct Case {
    const char* name;
    // A factory rather than a ready command, so each command is constructed inside its own loop
    // iteration after that iteration's zrsimReset.
    std::function<std::unique_ptr<Command>()> make;
    ZrrSlot slot;
    std::vector<uint8_t> record;
    std::vector<uint32_t> ids;
  };
  const Case cases[] = {
      {"config",
       [&] { return std::make_unique<ConfigCommand>(config); },
       kZrProfilerConfig,
       Bytes(config),
       {8, 9, 10}},
      {"enable",
       [&] { return std::make_unique<EnableCommand>(control); },
       kZrProfilerEnable,
       Bytes(control),
       {}},
      {"disable",
       [&] { return std::make_unique<DisableCommand>(control); },
       kZrProfilerDisable,
       Bytes(control),
       {}},
      {"reset",
       [&] { return std::make_unique<ResetCommand>(control); },
       kZrProfilerReset,
       Bytes(control),
       {}},
      {"read",
       [&] { return std::make_unique<ReadCommand>(&get); },
       kZrProfilerGet,
       Bytes(get),
       {8, 9, 10}},
      {"event mode",
       [&] { return std::make_unique<SetEventModeCommand>(mode); },
       kZrProfilerSetEventMode,
       Bytes(mode),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the journal per case is what lets the size check below expect exactly one call.
    zrsimReset();
    std::unique_ptr<Command> command = c.make();
    zrsimQueueResult(c.slot, 6);  // the runtime's answer comes back unchanged
    EXPECT_EQ(command->submit(), 6u);
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].slot, static_cast<uint32_t>(c.slot));
    EXPECT_EQ(RecordOf(calls[0]), c.record);
    EXPECT_EQ(IdsOf(calls[0]), c.ids);
    EXPECT_EQ(calls[0].result, 6u);
  }
}

TEST(Commands, ReplayModePassesContextAndSwitch) {
  // An arbitrary address stands as the context; the test only compares it with the pointer the
  // journal records.
  auto* ctx = reinterpret_cast<ZRctx_st*>(0x7000);
  SetReplayModeCommand on(ctx, true);
  SetReplayModeCommand off(ctx, false);
  EXPECT_EQ(on.submit(), 0u);
  EXPECT_EQ(off.submit(), 0u);
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i].slot, static_cast<uint32_t>(kZrProfilerSetReplayMode));
    EXPECT_EQ(calls[i].ctx, ctx);
    // The replay-mode call carries no record; the switch travels in flag instead, 1 for on and 0
    // for off, checked below.
    EXPECT_EQ(calls[i].recordSize, 0u);
  }
  EXPECT_EQ(calls[0].flag, 1u);
  EXPECT_EQ(calls[1].flag, 0u);
}

// ReadCommand keeps a pointer to get, and the record and its ids are copied at each submit. Fields
// changed between the two submits show in the second call only: dpc 0 to 6, instance 0 to 9, ids
// {1,2} to {1,4}.
TEST(Commands, ReadCopiesTheRecordAtEachSubmit) {
  uint32_t ids[2] = {1, 2};
  uint64_t values[2] = {};
  _zrProfilerGetProp get{};
  get.dpc = 0;
  get.instance = 0;
  get.counterIds = ids;
  get.counterCount = 2;
  get.values = values;
  get.blockType = 3;
  ReadCommand read(&get);
  EXPECT_EQ(read.submit(), 0u);
  // These writes go through the same objects the command points to, after the first copy was
  // taken.
  get.dpc = 6;
  get.instance = 9;
  ids[1] = 4;
  EXPECT_EQ(read.submit(), 0u);

  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  _zrProfilerGetProp first{};
  _zrProfilerGetProp second{};
  // The journal keeps raw bytes; copying them back into a record gives typed access to its fields.
  std::memcpy(&first, calls[0].record, sizeof first);
  std::memcpy(&second, calls[1].record, sizeof second);
  EXPECT_EQ(first.dpc, 0);
  EXPECT_EQ(first.instance, 0);
  EXPECT_EQ(second.dpc, 6);
  EXPECT_EQ(second.instance, 9);
  EXPECT_EQ(IdsOf(calls[0]), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(IdsOf(calls[1]), (std::vector<uint32_t>{1, 4}));
}

// One batch of three records: the queued 26 is returned by submit and kept in result. The journal
// lists one entry per element, each with its index, the batch size and the element's own address.
TEST(Commands, ConfigsPassesTheArrayAndKeepsTheResult) {
  const uint32_t a[] = {1};
  const uint32_t b[] = {2, 3};
  _zrProfilerConfigProp props[3] = {Config(a, 1, 0), Config(b, 2, 1), Config(nullptr, 0, 2)};
  ConfigsCommand configs(props, 3);
  zrsimQueueResult(kZrProfilerConfigs, 26);
  EXPECT_EQ(configs.submit(), 26u);
  EXPECT_EQ(configs.result, 26u);

  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  // Element i is expected at base + 32*i, which also pins the record size at 32 bytes: for i = 2
  // the address is base + 64.
  const uint64_t base = reinterpret_cast<uintptr_t>(&props[0]);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].slot, static_cast<uint32_t>(kZrProfilerConfigs));
    EXPECT_EQ(calls[i].address, base + 32 * i);  // one call, elements 32 bytes apart
    EXPECT_EQ(calls[i].batchIndex, i);
    EXPECT_EQ(calls[i].batchSize, 3u);
    EXPECT_EQ(RecordOf(calls[i]), Bytes(props[i]));
  }
  EXPECT_EQ(IdsOf(calls[1]), (std::vector<uint32_t>{2, 3}));
  // A record without counters is passed on as it is.
  EXPECT_EQ(calls[2].counterIds, nullptr);
  _zrProfilerConfigProp third{};
  std::memcpy(&third, calls[2].record, sizeof third);
  EXPECT_EQ(third.counterCount, 0u);
  // Three journal entries, yet the slot counts a single runtime call: the entries are the elements
  // of one batch.
  EXPECT_EQ(zrsimJournalCountSlot(kZrProfilerConfigs), 1u);
}

// A null array of zero elements still journals one call, with batch size 0 and no record bytes.
// With no result queued the submit returns 0.
TEST(Commands, ConfigsOfNothingIsStillOneCall) {
  ConfigsCommand configs(nullptr, 0);
  EXPECT_EQ(configs.submit(), 0u);
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].batchSize, 0u);
  EXPECT_EQ(calls[0].recordSize, 0u);
}

}  // namespace
}  // namespace zrpti
