// A range-profiling session through the public entry points against the
// runtime stand-in: begin-session and its header, set-config and the control
// records of enable and disable profiling, passes, the runtime hooks and
// automatic ranges, user ranges, the immediate read-out and end-session.
// Images and blocks sit in exact-size heap allocations (AddressSanitizer).
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "profiler/zrpti_profiling.h"
#include "session_testing.h"
#include "zrplatform/zr_profiler_abi.h"
#include "zrplatform/zr_runtime_abi.h"
#include "zrpti_testing.h"

namespace zrpti::testing {
namespace {

constexpr uint32_t kDomainA = 2;
constexpr uint32_t kDomainB = 0;
const group_def_t kGroupA{kDomainA, {1, 19}};
const group_def_t kGroupB{kDomainB, {2}};

// A log line's source and line columns.
std::string at(const char* source, int line) {
  char text[64];
  std::snprintf(text, sizeof text, "%-25s:%-4d: ", source, line);
  return text;
}

// The calls of one slot in the journal, as their arguments.
std::vector<std::vector<uint64_t>> journalOf(int slot) {
  std::vector<std::vector<uint64_t>> out;
  for (size_t i = 0; i < zrsimJournalCount(); ++i) {
    zrsim_call c{};
    if (zrsimJournalGet(i, &c) == 0 || c.slot != static_cast<uint32_t>(slot)) continue;
    out.emplace_back(c.args, c.args + c.argCount);
  }
  return out;
}

// Configuration commands sent since the last clear: (domain, counter ids).
std::vector<std::pair<uint32_t, std::vector<uint32_t>>> configCommands() {
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> out;
  for (size_t i = 0; i < zrsimProfilerCallCount(); ++i) {
    zrsim_profiler_call c{};
    if (zrsimProfilerCallGet(i, &c) == 0 || c.recordSize != 32) continue;
    _zrProfilerConfigProp p{};
    std::memcpy(&p, c.record, sizeof p);
    out.emplace_back(p.domainId,
                     std::vector<uint32_t>(c.counterIds, c.counterIds + c.counterIdCount));
  }
  return out;
}

struct session_rig_t {
  std::unique_ptr<exact_alloc_t> image;
  explicit session_rig_t(ZRpti_ProfilerRange range, ZRpti_ProfilerReplayMode replay,
                         uint64_t maxRanges = 100, uint32_t headerRanges = 10,
                         uint32_t nameLength = 256, uint64_t size = 1 << 16)
      : image(headerImage(size, headerRanges, 10, nameLength)) {
    EXPECT_EQ(beginSession(image->data(), image->size(), range, replay, maxRanges, 100),
              ZRPTI_SUCCESS);
  }
  pbCounterDataImage end() {
    EXPECT_EQ(endSession(), ZRPTI_SUCCESS);
    return decodeImage(image->data(), image->size());
  }
};

// ---- begin-session -------------------------------------------------------------

TEST(BeginSession, HeaderAndZeroGiveItsLimits) {
  LogCapture log;
  auto image = headerImage(64, 10, 10, 256);
  EXPECT_EQ(beginSession(image->data(), 64, ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL), ZRPTI_SUCCESS);
  EXPECT_EQ(log.count(at("zrpti_profiling", 21) +
                          "maxNumRanges_:10,maxNumRangeTreeNodes_:10,maxRangeNameLen_:256\n\n",
                      1),
            1u);
}

// The header ends the allocation: no zero byte follows, and nothing past the
// buffer is read.
TEST(BeginSession, HeaderFillingTheImageParses) {
  pbCounterDataImage header;
  header.set_maxnumranges(3);
  header.set_maxnumrangetreenodes(4);
  header.set_maxrangenamelength(5);
  const std::string bytes = header.SerializeAsString();
  exact_alloc_t image(bytes.size());
  std::memcpy(image.data(), bytes.data(), bytes.size());
  LogCapture log;
  EXPECT_EQ(beginSession(image.data(), image.size(), ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL),
            ZRPTI_SUCCESS);
  EXPECT_EQ(log.count("maxNumRanges_:3,maxNumRangeTreeNodes_:4,maxRangeNameLen_:5"), 1u);
}

TEST(BeginSession, GarbageGives999AndNoSession) {
  exact_alloc_t image(16);  // 0xA5 bytes
  LogCapture log;
  EXPECT_EQ(beginSession(image.data(), 16, ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL),
            ZRPTI_ERROR_UNKNOWN);
  EXPECT_EQ(log.count(at("zrpti_profiler", 3278) + "counterData parse failed\n\n", 4), 1u);
  EXPECT_EQ(endSession(), ZRPTI_ERROR_INVALID_OPERATION);
}

TEST(BeginSession, SecondGives26OrFirst999ForABadHeader) {
  auto image = headerImage(64);
  ASSERT_EQ(beginSession(image->data(), 64, ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL), ZRPTI_SUCCESS);
  EXPECT_EQ(beginSession(image->data(), 64, ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER),
            ZRPTI_ERROR_HARDWARE_BUSY);
  exact_alloc_t garbage(16);
  EXPECT_EQ(beginSession(garbage.data(), 16, ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL),
            ZRPTI_ERROR_UNKNOWN);
  // The first session is untouched: it ends, and a new one can begin.
  EXPECT_EQ(endSession(), ZRPTI_SUCCESS);
  EXPECT_EQ(beginSession(image->data(), 64, ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL), ZRPTI_SUCCESS);
}

// The flag takes fixed limits and ignores the image; set-config ignores the
// client's bytes and yields one pass of the six built-in groups.
TEST(BeginSession, NoReplayFlagTakesFixedLimitsAndTheBuiltInConfig) {
  ASSERT_EQ(setenv("ZRPTI_NO_REPLAY_FLAG", "", 1), 0);
  exact_alloc_t image(16);  // 0xA5 bytes: no header
  LogCapture log;
  ASSERT_EQ(beginSession(image.data(), 16, ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER), ZRPTI_SUCCESS);
  EXPECT_EQ(log.count("maxNumRanges_:10000,maxNumRangeTreeNodes_:10000,maxRangeNameLen_:256"), 1u);
  const std::string notAConfig = "\xff\xff";
  ASSERT_EQ(setConfig(notAConfig), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> expected = {
      {2, {89, 19, 1}},  {6, {19, 21, 9, 10}}, {5, {4, 5, 79}},
      {3, {19, 20, 12}}, {0, {2, 1, 4}},       {1, {1, 17, 33}}};
  EXPECT_EQ(configCommands(), expected);
}

// ---- set-config, enable and disable profiling -------------------------------------

struct enable_case_t {
  const char* name;
  ZRpti_ProfilerRange range;
  ZRpti_ProfilerReplayMode replay;
  bool registers;                      // the four hooks at enable, null at disable
  std::vector<uint64_t> enableParams;  // the control record at enable; empty: no call
  size_t enableConfigs;                // configuration commands the enable work sent
  bool disableStops;                   // disable sends mode 0
};

// Three passes of one group each, on different domains.
const config_def_t kThreePasses = {{kGroupA}, {kGroupB}, {{1, {3}}}};

const enable_case_t kEnableCases[] = {
    {"AutoApplication", ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_APPLICATION, false, {1, 1, 0}, 1, true},
    {"AutoKernel", ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL, true, {2, 3, 0}, 0, true},
    {"AutoUser", ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_USER, true, {3, 3, 1}, 0, true},
    {"UserApplication", ZRPTI_RANGE_USER, ZRPTI_REPLAY_APPLICATION, false, {}, 1, false},
    {"UserKernel", ZRPTI_RANGE_USER, ZRPTI_REPLAY_KERNEL, false, {}, 1, false},
    {"UserUser", ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER, false, {}, 1, false},
};

class EnableTest : public ::testing::TestWithParam<enable_case_t> {};

TEST_P(EnableTest, JournalRows) {
  const enable_case_t& c = GetParam();
  session_rig_t rig(c.range, c.replay);
  ASSERT_EQ(setConfig(configBytes(kThreePasses)), ZRPTI_SUCCESS);
  // The pass index the user-replay record carries is the current pass.
  if (c.replay == ZRPTI_REPLAY_USER && c.range == ZRPTI_RANGE_AUTO) {
    ASSERT_EQ(endPass().rc, ZRPTI_SUCCESS);
  }
  zrsimJournalClear();
  const size_t before = configCommands().size();
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  const auto params = journalOf(zrpti::kZrProfilingSetParams);
  if (c.enableParams.empty()) {
    EXPECT_TRUE(params.empty());
  } else {
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0], c.enableParams);
    uint32_t kept[3] = {};
    zrsimProfilingControl(kept);
    EXPECT_EQ(std::vector<uint64_t>(kept, kept + 3), c.enableParams);
  }
  EXPECT_EQ(configCommands().size() - before, c.enableConfigs);
  for (int slot : {zrpti::kZrRegisterZrptiEnableHook, zrpti::kZrRegisterZrptiReadHook,
                   zrpti::kZrRegisterZrptiStoreHook, zrpti::kZrRegisterZrptiDisableHook}) {
    const auto rows = journalOf(slot);
    ASSERT_EQ(rows.size(), c.registers ? 1u : 0u) << slot;
    if (c.registers) {
      EXPECT_NE(rows[0][0], 0u) << slot;
    }
  }
  EXPECT_EQ(zrsimEnableHookCount(), c.registers ? 1u : 0u);

  zrsimJournalClear();
  ASSERT_EQ(disableProfiling(), ZRPTI_SUCCESS);
  const auto stops = journalOf(zrpti::kZrProfilingSetParams);
  ASSERT_EQ(stops.size(), c.disableStops ? 1u : 0u);
  if (c.disableStops) {
    EXPECT_EQ(stops[0][0], 0u);
  }
  for (int slot : {zrpti::kZrRegisterZrptiEnableHook, zrpti::kZrRegisterZrptiReadHook,
                   zrpti::kZrRegisterZrptiStoreHook, zrpti::kZrRegisterZrptiDisableHook}) {
    const auto rows = journalOf(slot);
    ASSERT_EQ(rows.size(), c.disableStops ? 1u : 0u) << slot;
    if (c.disableStops) {
      EXPECT_EQ(rows[0][0], 0u) << slot;
    }
  }
  EXPECT_EQ(zrsimEnableHookCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, EnableTest, ::testing::ValuesIn(kEnableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A config that does not parse is refused and the previous one still
// collects; so is one whose size does not fit the parser.
TEST(SetConfig, BadConfigKeepsThePreviousOne) {
  session_rig_t rig(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL);
  ASSERT_EQ(setConfig(configBytes({{kGroupA}})), ZRPTI_SUCCESS);
  LogCapture log;
  EXPECT_EQ(setConfig("\xff\xff\xff"), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(log.count(at("zrpti_profiling", 123) + "eventGroupSets_ parse failed\n\n", 4), 1u);
  heap_block_t<ZRpti_Profiler_SetConfig_Params> huge(ZRPTI_PROFILER_SET_CONFIG_PARAMS_SIZE);
  const uint8_t one = 0;
  huge->config = &one;  // never read: the size alone is refused
  huge->configSize = uint64_t{INT_MAX} + 1;
  huge->minNestingLevel = 1;
  huge->numNestingLevels = 1;
  EXPECT_EQ(zrptiProfilerSetConfig(huge.get()), ZRPTI_ERROR_INVALID_PARAMETER);

  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  EXPECT_EQ(zrsimLaunchKernel(nullptr, "k", 5), 1u);
  const decoded_t ranges = byName(rig.end());
  ASSERT_EQ(ranges.count("k0"), 1u);
  EXPECT_EQ(valuesOf(ranges.at("k0").at(kDomainA)), expectedValues(kDomainA, kGroupA.ids, 5));
}

// Replaced configs and their buffers are released with the session
// (LeakSanitizer), and collection uses the latest one.
TEST(SetConfig, TwiceCollectsWithTheLatest) {
  session_rig_t rig(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL);
  ASSERT_EQ(setConfig(configBytes({{kGroupA}})), ZRPTI_SUCCESS);
  ASSERT_EQ(setConfig(configBytes({{kGroupB}})), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  zrsimLaunchKernel(nullptr, "k", 2);
  const decoded_t ranges = byName(rig.end());
  ASSERT_EQ(ranges.count("k0"), 1u);
  EXPECT_EQ(ranges.at("k0").count(kDomainA), 0u);
  EXPECT_EQ(valuesOf(ranges.at("k0").at(kDomainB)), expectedValues(kDomainB, kGroupB.ids, 2));
}

// ---- passes ---------------------------------------------------------------------

// Bytes that parse to a config without sets: an unknown varint field.
const std::string kNoPasses("\x10\x00", 2);

class PassTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PassTest, EndPassAndIsPassCollectedOverTwoCycles) {
  const uint32_t passes = GetParam();
  session_rig_t rig(ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER);
  config_def_t def(passes, std::vector<group_def_t>{kGroupB});
  ASSERT_EQ(setConfig(passes == 0 ? kNoPasses : configBytes(def)), ZRPTI_SUCCESS);
  const uint32_t cycle = std::max<uint32_t>(passes, 1);
  collected_t c = isPassCollected();
  EXPECT_EQ(c.rc, ZRPTI_SUCCESS);
  EXPECT_EQ(c.one, 0);
  EXPECT_EQ(c.all, 0);
  EXPECT_EQ(c.zero24, 0u);
  EXPECT_EQ(c.zero32, 0u);
  for (int round = 0; round < 2; ++round) {
    for (uint32_t k = 1; k <= cycle; ++k) {
      SCOPED_TRACE("round " + std::to_string(round) + " end-pass " + std::to_string(k));
      const end_pass_t e = endPass();
      EXPECT_EQ(e.rc, ZRPTI_SUCCESS);
      EXPECT_EQ(e.passIndex, static_cast<int64_t>(k));
      EXPECT_EQ(e.allSubmitted, k == cycle ? 1 : 0);
      c = isPassCollected();
      EXPECT_EQ(c.one, 1);
      EXPECT_EQ(c.all, k == cycle ? 1 : 0);
    }
  }
  // Set-config starts counting again.
  ASSERT_EQ(setConfig(passes == 0 ? kNoPasses : configBytes(def)), ZRPTI_SUCCESS);
  c = isPassCollected();
  EXPECT_EQ(c.one, 0);
  EXPECT_EQ(c.all, 0);
}

INSTANTIATE_TEST_SUITE_P(Passes, PassTest, ::testing::Values(0u, 1u, 2u, 3u));

// ---- hooks and automatic ranges ---------------------------------------------------

TEST(Store, KernelReplayNamesEachLaunch) {
  session_rig_t rig(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL);
  ASSERT_EQ(setConfig(configBytes({{kGroupA}, {kGroupB}})), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  for (uint64_t ticks : {1, 2, 3}) EXPECT_EQ(zrsimLaunchKernel(nullptr, "k", ticks), 2u);
  const decoded_t ranges = byName(rig.end());
  ASSERT_EQ(ranges.size(), 3u);
  for (uint64_t t = 1; t <= 3; ++t) {
    const std::string name = "k" + std::to_string(t - 1);
    ASSERT_EQ(ranges.count(name), 1u) << name;
    EXPECT_EQ(valuesOf(ranges.at(name).at(kDomainA)), expectedValues(kDomainA, kGroupA.ids, t));
    EXPECT_EQ(valuesOf(ranges.at(name).at(kDomainB)), expectedValues(kDomainB, kGroupB.ids, t));
  }
}

TEST(Store, LongNamesAreCutToTheLimit) {
  session_rig_t rig(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL, 100, 10, 4);
  ASSERT_EQ(setConfig(configBytes({{kGroupB}})), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  LogCapture log;
  zrsimLaunchKernel(nullptr, "kernelA", 1);
  zrsimLaunchKernel(nullptr, "kernelA", 1);
  EXPECT_EQ(log.count("storeKernelCounter kernel: kernelA size beyond set size", 3), 2u);
  const decoded_t ranges = byName(rig.end());
  EXPECT_EQ(ranges.count("ker0"), 1u);
  EXPECT_EQ(ranges.count("ker1"), 1u);
}

// At maxNumRanges the launch is not recorded and the replay stops.
TEST(Store, MaxNumRangesStopsKernelReplay) {
  session_rig_t rig(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL, 100, 2);
  ASSERT_EQ(setConfig(configBytes({{kGroupB}})), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  zrsimLaunchKernel(nullptr, "a", 1);
  zrsimLaunchKernel(nullptr, "b", 1);
  zrsimJournalClear();
  zrsimLaunchKernel(nullptr, "c", 1);
  const auto params = journalOf(zrpti::kZrProfilingSetParams);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0][0], 0u);
  // The next launch runs no hook.
  zrsimHookCallClear();
  EXPECT_EQ(zrsimLaunchKernel(nullptr, "d", 1), 0u);
  EXPECT_EQ(zrsimHookCallCount(), 0u);
  const decoded_t ranges = byName(rig.end());
  EXPECT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges.count("c0"), 0u);
}

// User replay with automatic ranges: one pass per launch, at the pass the
// record names; the occurrence index moves on in the last pass only.
TEST(Store, UserReplayAutomaticRanges) {
  session_rig_t rig(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_USER);
  ASSERT_EQ(setConfig(configBytes({{kGroupA}, {kGroupB}})), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  zrsimLaunchKernel(nullptr, "k", 1);
  zrsimLaunchKernel(nullptr, "k", 2);
  ASSERT_EQ(endPass().allSubmitted, 0);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);  // the record now names pass 1
  zrsimLaunchKernel(nullptr, "k", 3);
  zrsimLaunchKernel(nullptr, "k", 4);
  ASSERT_EQ(endPass().allSubmitted, 1);
  const decoded_t ranges = byName(rig.end());
  ASSERT_EQ(ranges.size(), 2u);
  // Pass 0's second launch overwrote its first under k0.
  EXPECT_EQ(valuesOf(ranges.at("k0").at(kDomainA)), expectedValues(kDomainA, kGroupA.ids, 2));
  EXPECT_EQ(valuesOf(ranges.at("k0").at(kDomainB)), expectedValues(kDomainB, kGroupB.ids, 3));
  EXPECT_EQ(ranges.at("k1").count(kDomainA), 0u);
  EXPECT_EQ(valuesOf(ranges.at("k1").at(kDomainB)), expectedValues(kDomainB, kGroupB.ids, 4));
}

// At maxRangesPerPass in user replay the hooks are removed.
TEST(Store, MaxRangesPerPassRemovesTheHooks) {
  session_rig_t rig(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_USER, 1);
  ASSERT_EQ(setConfig(configBytes({{kGroupB}, {kGroupB}})), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  zrsimLaunchKernel(nullptr, "a", 1);
  LogCapture log;
  zrsimLaunchKernel(nullptr, "b", 1);
  EXPECT_EQ(log.count("collect kernel num(1) is beyond maxRangesPerPass(1)", 4), 1u);
  EXPECT_EQ(zrsimEnableHookCount(), 0u);
  zrsimHookCallClear();
  zrsimLaunchKernel(nullptr, "c", 1);
  EXPECT_EQ(zrsimHookCallCount(), 0u);
  const decoded_t ranges = byName(rig.end());
  EXPECT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges.count("a0"), 1u);
}

TEST(Store, HookArgumentsAndPassesOutOfRange) {
  session_rig_t rig(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_USER);
  ASSERT_EQ(setConfig(configBytes({{kGroupB}})), ZRPTI_SUCCESS);
  uint32_t pass = 1;  // one pass only
  zr_profiling_read_s read{1, 1, {}};
  EXPECT_EQ(Context::enableProfilingEventGroupSetInternal(&pass), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Context::readProfilingEventGroupSetInternal(&read), ZRPTI_ERROR_INVALID_PARAMETER);
  // The disable hook reads no argument (DisableHook below).
  for (auto hook :
       {&Context::enableProfilingEventGroupSetInternal,
        &Context::readProfilingEventGroupSetInternal, &Context::storeProfilingEventDataInternal})
    EXPECT_EQ(hook(nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
  pass = 0;
  EXPECT_EQ(Context::enableProfilingEventGroupSetInternal(&pass), ZRPTI_SUCCESS);
  EXPECT_EQ(Context::disableProfilingEventGroupSetInternal(&pass), ZRPTI_SUCCESS);
  // After the session: 7 from every hook.
  ASSERT_EQ(endSession(), ZRPTI_SUCCESS);
  char name[] = "k";
  EXPECT_EQ(Context::enableProfilingEventGroupSetInternal(&pass), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(Context::readProfilingEventGroupSetInternal(&read), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(Context::storeProfilingEventDataInternal(name), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(Context::disableProfilingEventGroupSetInternal(&pass), ZRPTI_ERROR_INVALID_OPERATION);
}

// The runtime's disable-hook argument carries nothing: it is never read, so
// null, an unmapped address and a pass past the config all give 0 with a
// session (the counters stay on: no command) and 7 without one.
TEST(DisableHook, NeverReadsItsArgument) {
  uint32_t beyondConfig = UINT32_MAX;
  uint32_t firstPass = 0;
  const struct {
    const char* what;
    void* arg;
  } cases[] = {
      {"null", nullptr},
      {"pass past the config", &beyondConfig},
      {"pass 0", &firstPass},
      {"unmapped address", reinterpret_cast<void*>(uintptr_t{1})},
  };
  session_rig_t rig(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL);
  ASSERT_EQ(setConfig(configBytes({{kGroupB}})), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t commands = zrsimProfilerCallCount();
    EXPECT_EQ(Context::disableProfilingEventGroupSetInternal(c.arg), ZRPTI_SUCCESS);
    EXPECT_EQ(zrsimProfilerCallCount(), commands);
  }
  ASSERT_EQ(disableProfiling(), ZRPTI_SUCCESS);
  rig.end();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Context::disableProfilingEventGroupSetInternal(c.arg), ZRPTI_ERROR_INVALID_OPERATION);
  }
}

// A pass whose configuration the runtime refused is not enabled.
TEST(Store, RefusedConfigurationIsNotEnabled) {
  session_rig_t rig(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL);
  ASSERT_EQ(setConfig(configBytes({{kGroupB}})), ZRPTI_SUCCESS);
  uint32_t pass = 0;
  zrsimSetResult(zrpti::kZrProfilerConfigs, 1);
  const size_t before = zrsimProfilerCallCount();
  EXPECT_EQ(Context::enableProfilingEventGroupSetInternal(&pass), ZRPTI_ERROR_HARDWARE_BUSY);
  for (size_t i = before; i < zrsimProfilerCallCount(); ++i) {
    zrsim_profiler_call c{};
    zrsimProfilerCallGet(i, &c);
    EXPECT_NE(c.slot, static_cast<uint32_t>(zrpti::kZrProfilerEnable));
  }
}

// The first enable or disable that fails (here: a domain no pass has
// configured yet) is logged with the pass, the domain and the group's
// position, and ends the walk; the read-out logs it and goes on.
TEST(Store, FailedEnableAndDisableAreLoggedOnce) {
  session_rig_t rig(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL);
  // Pass 0 holds domains A and B, pass 1 only A.
  ASSERT_EQ(setConfig(configBytes({{kGroupA, kGroupB, kGroupA}, {kGroupA}})), ZRPTI_SUCCESS);
  const std::string failure = "failed:" + std::to_string(ZRPTI_ERROR_NOT_INITIALIZED) +
                              ", replaypass:0, block:" + std::to_string(kDomainB) + " cycle: 1";
  const std::string enableLine = at("zrpti_profiling", 291) + "enableSessionCounter " + failure;
  const std::string disableLine = at("zrpti_profiling", 306) + "disablePerfCounter " + failure;
  uint32_t pass = 1;
  ASSERT_EQ(Context::enableProfilingEventGroupSetInternal(&pass), ZRPTI_SUCCESS);
  const size_t enables = zrsimJournalCountSlot(zrpti::kZrProfilerEnable);
  LogCapture log;
  uint64_t size = 0;
  EXPECT_EQ(readOut(&size), ZRPTI_SUCCESS);
  EXPECT_EQ(log.count(enableLine, 4), 1u);
  EXPECT_EQ(zrsimJournalCountSlot(zrpti::kZrProfilerEnable), enables + 1);

  // No hook disables; the session's operation is reached directly.
  const size_t disables = zrsimJournalCountSlot(zrpti::kZrProfilerDisable);
  {
    Context* ctx = Context::getInstance();
    std::lock_guard<std::mutex> lock(ctx->sessionMutex);
    EXPECT_EQ(ctx->session->disableSessionCounter(0), ZRPTI_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(ctx->session->disableSessionCounter(2), ZRPTI_ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(log.count(disableLine, 4), 1u);
  EXPECT_EQ(zrsimJournalCountSlot(zrpti::kZrProfilerDisable), disables + 1);
}

// ---- user ranges ------------------------------------------------------------------

struct range_rig_t : session_rig_t {
  explicit range_rig_t(uint64_t maxRanges = 100, uint32_t headerRanges = 10, uint16_t minLevel = 1,
                       uint16_t numLevels = 8)
      : session_rig_t(ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER, maxRanges, headerRanges) {
    EXPECT_EQ(setConfig(configBytes({{kGroupB}}), minLevel, numLevels), ZRPTI_SUCCESS);
    EXPECT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  }
};

TEST(UserRanges, PushBeforeSetConfigGives1AndOtherModesDoNothing) {
  {
    session_rig_t rig(ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER);
    EXPECT_EQ(pushRange("a"), ZRPTI_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(endSession(), ZRPTI_SUCCESS);
  }
  session_rig_t rig(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_USER);
  ASSERT_EQ(setConfig(configBytes({{kGroupB}})), ZRPTI_SUCCESS);
  EXPECT_EQ(pushRange("a"), ZRPTI_SUCCESS);
  EXPECT_EQ(popRange(), ZRPTI_SUCCESS);
  EXPECT_EQ(popRange(), ZRPTI_SUCCESS);  // never an empty stack here
  EXPECT_TRUE(byName(rig.end()).empty());
}

// Window 2..3 over four levels: depths 2 and 3 are measured.
TEST(UserRanges, WindowOverFourLevels) {
  range_rig_t rig(100, 10, 2, 3);
  const char* names[] = {"l1", "l2", "l3", "l4"};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(pushRange(names[i]), ZRPTI_SUCCESS);
    zrsimAdvanceCounters(uint64_t{1} << i);
  }
  for (int i = 0; i < 4; ++i) ASSERT_EQ(popRange(), ZRPTI_SUCCESS);
  EXPECT_EQ(popRange(), ZRPTI_ERROR_INVALID_OPERATION);
  const decoded_t ranges = byName(rig.end());
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(valuesOf(ranges.at("l2").at(kDomainB)), expectedValues(kDomainB, kGroupB.ids, 14));
  EXPECT_EQ(valuesOf(ranges.at("l3").at(kDomainB)), expectedValues(kDomainB, kGroupB.ids, 12));
}

TEST(UserRanges, NameLengthTakesTheLeadingBytes) {
  range_rig_t rig;
  ASSERT_EQ(pushRange("alphabet", 3), ZRPTI_SUCCESS);
  ASSERT_EQ(popRange(), ZRPTI_SUCCESS);
  ASSERT_EQ(pushRange("beta", 99), ZRPTI_SUCCESS);
  ASSERT_EQ(popRange(), ZRPTI_SUCCESS);
  const decoded_t ranges = byName(rig.end());
  EXPECT_EQ(ranges.count("alp"), 1u);
  EXPECT_EQ(ranges.count("beta"), 1u);
  EXPECT_EQ(ranges.size(), 2u);
}

// At maxRangesPerPass 1 the measured range still closes.
TEST(UserRanges, LimitOneStillCloses) {
  range_rig_t rig(1);
  ASSERT_EQ(pushRange("a"), ZRPTI_SUCCESS);
  zrsimAdvanceCounters(3);
  ASSERT_EQ(popRange(), ZRPTI_SUCCESS);
  const decoded_t ranges = byName(rig.end());
  ASSERT_EQ(ranges.count("a"), 1u);
  EXPECT_EQ(valuesOf(ranges.at("a").at(kDomainB)), expectedValues(kDomainB, kGroupB.ids, 3));
}

// A push over the limit is pushed unmeasured, so each pop meets its own push.
TEST(UserRanges, OverLimitPushThenThreePops) {
  range_rig_t rig(1);
  ASSERT_EQ(pushRange("outer"), ZRPTI_SUCCESS);
  zrsimAdvanceCounters(1);
  LogCapture log;
  ASSERT_EQ(pushRange("inner"), ZRPTI_SUCCESS);
  EXPECT_EQ(log.count(at("zrpti_profiling", 471) +
                          "push collect range num(1) is beyond maxRangesPerPass_(1)\n\n",
                      4),
            1u);
  zrsimAdvanceCounters(2);
  EXPECT_EQ(popRange(), ZRPTI_SUCCESS);
  zrsimAdvanceCounters(4);
  EXPECT_EQ(popRange(), ZRPTI_SUCCESS);
  EXPECT_EQ(popRange(), ZRPTI_ERROR_INVALID_OPERATION);
  const decoded_t ranges = byName(rig.end());
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(valuesOf(ranges.at("outer").at(kDomainB)), expectedValues(kDomainB, kGroupB.ids, 7));
}

// maxNumRanges counts open ranges: a push beyond it is unmeasured, silently.
TEST(UserRanges, MaxNumRangesPushIsUnmeasured) {
  range_rig_t rig(100, 1);
  ASSERT_EQ(pushRange("a"), ZRPTI_SUCCESS);
  ASSERT_EQ(pushRange("b"), ZRPTI_SUCCESS);
  ASSERT_EQ(popRange(), ZRPTI_SUCCESS);
  ASSERT_EQ(popRange(), ZRPTI_SUCCESS);
  const decoded_t ranges = byName(rig.end());
  EXPECT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges.count("a"), 1u);
}

// The inner range of the same name is unmeasured: the outer one keeps its
// snapshot.
TEST(UserRanges, SameNameNested) {
  range_rig_t rig;
  ASSERT_EQ(pushRange("r"), ZRPTI_SUCCESS);
  zrsimAdvanceCounters(1);
  ASSERT_EQ(pushRange("r"), ZRPTI_SUCCESS);
  zrsimAdvanceCounters(2);
  ASSERT_EQ(popRange(), ZRPTI_SUCCESS);
  zrsimAdvanceCounters(4);
  ASSERT_EQ(popRange(), ZRPTI_SUCCESS);
  const decoded_t ranges = byName(rig.end());
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(valuesOf(ranges.at("r").at(kDomainB)), expectedValues(kDomainB, kGroupB.ids, 7));
}

// Open ranges below the count at the last pass end do not refuse pushes.
TEST(UserRanges, CountAtPassEndNeverWraps) {
  range_rig_t rig(1);
  ASSERT_EQ(pushRange("a"), ZRPTI_SUCCESS);
  ASSERT_EQ(endPass().allSubmitted, 1);  // one open range at the cycle's end
  ASSERT_EQ(popRange(), ZRPTI_SUCCESS);  // none open now
  ASSERT_EQ(pushRange("b"), ZRPTI_SUCCESS);
  zrsimAdvanceCounters(5);
  ASSERT_EQ(popRange(), ZRPTI_SUCCESS);
  const decoded_t ranges = byName(rig.end());
  ASSERT_EQ(ranges.count("b"), 1u);
  EXPECT_EQ(valuesOf(ranges.at("b").at(kDomainB)), expectedValues(kDomainB, kGroupB.ids, 5));
}

// ---- immediate read-out -------------------------------------------------------------

struct readout_rig_t : session_rig_t {
  explicit readout_rig_t(uint64_t size = 1 << 16)
      : session_rig_t(ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER, 100, 10, 256, size) {
    EXPECT_EQ(setConfig(configBytes({{kGroupB}})), ZRPTI_SUCCESS);
    EXPECT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  }
  std::vector<uint64_t> read() {
    uint64_t size = 0;
    EXPECT_EQ(readOut(&size), ZRPTI_SUCCESS);
    const pbCounterDataImage out = decodeImage(image->data(), size);
    EXPECT_EQ(out.rangedataimages_size(), 1);
    if (out.rangedataimages_size() != 1) return {};
    EXPECT_EQ(out.rangedataimages(0).rangename(), "default");
    EXPECT_EQ(out.maxnumranges(), 0u) << "the header is not repeated";
    const auto& groups = out.rangedataimages(0).eventgroupdataimage();
    if (groups.empty()) return {};
    return valuesOf(groups[0]);
  }
};

TEST(ReadOut, FirstZerosThenStepsTimesUnits) {
  readout_rig_t rig;
  zrsimAdvanceCounters(3);
  const std::vector<uint64_t> zeros(expectedValues(kDomainB, kGroupB.ids, 0));
  EXPECT_EQ(rig.read(), zeros);
  zrsimAdvanceCounters(7);
  EXPECT_EQ(rig.read(), expectedValues(kDomainB, kGroupB.ids, 7));
  EXPECT_EQ(rig.read(), zeros);
}

struct wrap_case_t {
  const char* name;
  uint64_t first, second, delta;
};
const wrap_case_t kWrapCases[] = {
    {"Down", 100, 40, std::numeric_limits<uint64_t>::max() - 59},  // 2^64 - 60
    {"OverTheTop", std::numeric_limits<uint64_t>::max(), 0, 1},
    {"Up", 5, 12, 7},
};

class ReadOutWrap : public ::testing::TestWithParam<wrap_case_t> {};

TEST_P(ReadOutWrap, DeltaWrapsWithoutOffset) {
  const wrap_case_t& c = GetParam();
  readout_rig_t rig;
  const domain_hw_t hw = domainHw(kDomainB);
  const auto setAll = [&](uint64_t v) {
    for (uint8_t d : hw.dpcIds)
      for (uint32_t i = 0; i < hw.instances; ++i) zrsimCounterSet(kDomainB + 1, d, i, 2, v);
  };
  setAll(c.first);
  rig.read();
  setAll(c.second);
  const std::vector<uint64_t> values = rig.read();
  ASSERT_FALSE(values.empty());
  for (uint64_t v : values) EXPECT_EQ(v, c.delta);
}

INSTANTIATE_TEST_SUITE_P(Values, ReadOutWrap, ::testing::ValuesIn(kWrapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An image of exactly the encoded size takes it; one byte less is refused,
// writes nothing and keeps the previous snapshot as the base.
TEST(ReadOut, ExactSizeAndOneLess) {
  uint64_t need = 0;
  {
    readout_rig_t probe;
    ASSERT_EQ(readOut(&need), ZRPTI_SUCCESS);
    ASSERT_EQ(endSession(), ZRPTI_SUCCESS);
  }
  {
    readout_rig_t rig(need);
    uint64_t size = 0;
    EXPECT_EQ(readOut(&size), ZRPTI_SUCCESS);
    EXPECT_EQ(size, need);
    ASSERT_EQ(endSession(), ZRPTI_SUCCESS);
  }
  readout_rig_t rig(need - 1);
  const std::vector<uint8_t> before = rig.image->snapshot();
  LogCapture log;
  uint64_t size = 77;
  EXPECT_EQ(readOut(&size), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(rig.image->snapshot(), before);
  EXPECT_EQ(log.count(at("zrpti_profiling", 673) + "counter Data size is small", 4), 1u);
}

TEST(ReadOut, NoPassesAndAfterUnsetConfigGiveDefaultWithoutGroups) {
  session_rig_t rig(ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER);
  ASSERT_EQ(setConfig(kNoPasses), ZRPTI_SUCCESS);
  uint64_t size = 0;
  ASSERT_EQ(readOut(&size), ZRPTI_SUCCESS);
  pbCounterDataImage out = decodeImage(rig.image->data(), size);
  ASSERT_EQ(out.rangedataimages_size(), 1);
  EXPECT_EQ(out.rangedataimages(0).eventgroupdataimage_size(), 0);

  ASSERT_EQ(setConfig(configBytes({{kGroupB}})), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  ASSERT_EQ(readOut(&size), ZRPTI_SUCCESS);
  ASSERT_EQ(unsetConfig(), ZRPTI_SUCCESS);
  ASSERT_EQ(readOut(&size), ZRPTI_SUCCESS);
  out = decodeImage(rig.image->data(), size);
  ASSERT_EQ(out.rangedataimages_size(), 1);
  EXPECT_EQ(out.rangedataimages(0).eventgroupdataimage_size(), 0);
}

// Set-config and unset-config restart the read-out: the next one reports 0.
TEST(ReadOut, SetConfigRestartsTheDeltas) {
  readout_rig_t rig;
  rig.read();
  zrsimAdvanceCounters(9);
  ASSERT_EQ(setConfig(configBytes({{kGroupB}})), ZRPTI_SUCCESS);
  const std::vector<uint64_t> zeros(expectedValues(kDomainB, kGroupB.ids, 0));
  EXPECT_EQ(rig.read(), zeros);
}

// The debug flag is read once, at begin-session: any value, even empty,
// turns the prints on, and unsetting it later changes nothing.
TEST(DebugFlag, PrintsTheReadOutAndEachStoredRange) {
  ASSERT_EQ(setenv("ZRPTI_PROFILING_DEBUG_FLAG", "", 1), 0);
  session_rig_t rig(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL);
  ASSERT_EQ(unsetenv("ZRPTI_PROFILING_DEBUG_FLAG"), 0);
  ASSERT_EQ(setConfig(configBytes({{kGroupB}})), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  ::testing::internal::CaptureStdout();
  zrsimLaunchKernel(nullptr, "k", 2);
  uint64_t size = 0;
  ASSERT_EQ(readOut(&size), ZRPTI_SUCCESS);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const domain_hw_t hw = domainHw(kDomainB);
  std::string deltas;
  for (uint8_t d : hw.dpcIds)
    for (uint32_t i = 0; i < hw.instances; ++i) deltas += std::to_string(growth(2, 2, d, i)) + " ";
  EXPECT_NE(out.find("eventid:0 eventname:c2\n" + deltas + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("domainId:0 dpcNum:" + std::to_string(hw.dpcIds.size()) +
                     " instanceNum:" + std::to_string(hw.instances) + ": counterSize:1\n" +
                     " eventId 0:2\n value 0:0"),
            std::string::npos)
      << out;
}

// ---- end-session ------------------------------------------------------------------

TEST(EndSession, NothingCollectedLeavesTheHeader) {
  auto image = headerImage(64, 10, 10, 256);
  const std::vector<uint8_t> before = image->snapshot();
  ASSERT_EQ(beginSession(image->data(), 64, ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER), ZRPTI_SUCCESS);
  ASSERT_EQ(setConfig(configBytes({{kGroupB}})), ZRPTI_SUCCESS);
  EXPECT_EQ(endSession(), ZRPTI_SUCCESS);
  EXPECT_EQ(image->snapshot(), before);
}

// Too small: 1, nothing written, and the session is gone: 7 everywhere.
TEST(EndSession, TooSmallGives1ThenEverythingGives7) {
  auto image = headerImage(24, 10, 10, 256);
  ASSERT_EQ(beginSession(image->data(), 24, ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER), ZRPTI_SUCCESS);
  ASSERT_EQ(setConfig(configBytes({{kGroupA}}), 1, 4), ZRPTI_SUCCESS);
  ASSERT_EQ(pushRange("a-long-range-name"), ZRPTI_SUCCESS);
  ASSERT_EQ(popRange(), ZRPTI_SUCCESS);
  const std::vector<uint8_t> before = image->snapshot();
  LogCapture log;
  EXPECT_EQ(endSession(), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(log.count(at("zrpti_profiling", 604) + "counter Data size is small", 4), 1u);
  EXPECT_EQ(image->snapshot(), before);

  uint64_t size = 0;
  EXPECT_EQ(endSession(), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(setConfig(configBytes({{kGroupA}})), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(unsetConfig(), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(enableProfiling(), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(disableProfiling(), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(beginPass(), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(endPass().rc, ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(isPassCollected().rc, ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(pushRange("a"), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(popRange(), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(readOut(&size), ZRPTI_ERROR_INVALID_OPERATION);
}

// After read-outs longer than the final message, end-session clears their
// tail: a reader that stops at the zero tag sees only the ranges.
TEST(EndSession, ClearsTheTailOfALongerReadOut) {
  session_rig_t rig(ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER);
  ASSERT_EQ(setConfig(configBytes({{kGroupA}})), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  uint64_t size = 0;
  ASSERT_EQ(readOut(&size), ZRPTI_SUCCESS);
  // A smaller config and one range: the final message is shorter than the
  // read-out.
  ASSERT_EQ(unsetConfig(), ZRPTI_SUCCESS);
  ASSERT_EQ(setConfig(configBytes({{kGroupB}})), ZRPTI_SUCCESS);
  ASSERT_EQ(pushRange("s"), ZRPTI_SUCCESS);
  ASSERT_EQ(popRange(), ZRPTI_SUCCESS);
  const pbCounterDataImage out = rig.end();
  const decoded_t ranges = byName(out);
  EXPECT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges.count("s"), 1u);
  const uint64_t written = out.ByteSizeLong();
  ASSERT_LT(written, size);
  for (uint64_t k = written; k < size; ++k) EXPECT_EQ(rig.image->data()[k], 0) << k;
}

// A final message shorter than the header it is written over: the header's
// tail is cleared, or a reader would take it for more fields.
TEST(EndSession, ClearsTheTailOfALongerHeader) {
  auto image = headerImage(256, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu);
  const std::vector<uint8_t> header = image->snapshot();
  const uint64_t headerLength =
      std::find(header.begin(), header.end(), uint8_t{0}) - header.begin();
  ASSERT_EQ(beginSession(image->data(), image->size(), ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER),
            ZRPTI_SUCCESS);
  ASSERT_EQ(setConfig(configBytes({{kGroupB}})), ZRPTI_SUCCESS);
  ASSERT_EQ(pushRange("s"), ZRPTI_SUCCESS);
  ASSERT_EQ(popRange(), ZRPTI_SUCCESS);
  ASSERT_EQ(endSession(), ZRPTI_SUCCESS);
  const pbCounterDataImage out = decodeImage(image->data(), image->size());
  const uint64_t written = out.ByteSizeLong();
  ASSERT_LT(written, headerLength);
  for (uint64_t k = written; k < headerLength; ++k) EXPECT_EQ(image->data()[k], 0) << k;
  EXPECT_EQ(out.maxnumranges(), 0u);
  EXPECT_EQ(byName(out).count("s"), 1u);
}

}  // namespace
}  // namespace zrpti::testing
