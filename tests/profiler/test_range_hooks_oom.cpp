// No exception leaves a range-profiler hook: an allocation that fails inside
// one, driven through a kernel-replay launch of the runtime stand-in, is the
// hook's result code and one log line (or, where the counter read itself
// fails, that read's own code and line, which the read hook does not pass
// on), and the session goes on: the next launch's hooks all succeed and every
// range is stored whole.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "counters/event_test_support.h"
#include "session_testing.h"
#include "zrpti_failing_new.h"
#include "zrpti_testing.h"

namespace zrpti::testing {
namespace {

const config_def_t kConfig = {{{2, {1, 19}}}, {{0, {2}}}};

struct range_hook_case_t {
  const char* name;
  zrsim_hook_kind kind;
};

void PrintTo(const range_hook_case_t& c, std::ostream* os) { *os << c.name; }

class RangeHookOutOfMemory : public ::testing::TestWithParam<range_hook_case_t> {};

TEST_P(RangeHookOutOfMemory, IsAResultCodeAndTheSessionGoesOn) {
  const range_hook_case_t& c = GetParam();
  auto image = headerImage(1 << 22, 1000, 1000, 256);
  ASSERT_EQ(
      beginSession(image->data(), image->size(), ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL, 1000, 1000),
      ZRPTI_SUCCESS);
  ASSERT_EQ(setConfig(configBytes(kConfig)), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  ASSERT_EQ(zrsimLaunchKernel(nullptr, "first", 1), 2u);  // what is built once, is built
  int stored = 1;
  SweepHookFailures(
      c.kind, [] { zrsimLaunchKernel(nullptr, "failing", 3); },
      [&](const LogCapture& log) {
        // The hook's own line, or the line of the counter read that failed.
        EXPECT_EQ(log.count("hook: out of memory", 4) + log.count("Out of memory!", 4), 1u);
        const uint64_t failed = FirstResultOf(c.kind);
        EXPECT_TRUE(failed == ZRPTI_ERROR_OUT_OF_MEMORY || failed == ZRPTI_SUCCESS) << failed;
        zrsimHookCallClear();
        ASSERT_EQ(zrsimLaunchKernel(nullptr, "after", 5), 2u);
        for (const zrsim_hook_call& call : HookCalls()) EXPECT_EQ(call.result, 0u) << call.kind;
        ++stored;
      });
  ASSERT_EQ(disableProfiling(), ZRPTI_SUCCESS);
  ASSERT_EQ(endSession(), ZRPTI_SUCCESS);
  // Every range stored is whole: a failed store may have kept its range or
  // not, the others are all there.
  const pbCounterDataImage out = decodeImage(image->data(), image->size());
  EXPECT_GE(out.rangedataimages_size(), stored);
  for (const pbRangeDataImage& r : out.rangedataimages())
    for (const pbEventGroupDataImage& g : r.eventgroupdataimage())
      EXPECT_EQ(static_cast<uint64_t>(g.value_size()),
                uint64_t{g.dpcnum()} * g.instancenum() * g.eventid_size());
}

INSTANTIATE_TEST_SUITE_P(Hooks, RangeHookOutOfMemory,
                         ::testing::Values(range_hook_case_t{"Enable", ZRSIM_HOOK_ENABLE},
                                           range_hook_case_t{"Read", ZRSIM_HOOK_READ},
                                           range_hook_case_t{"Store", ZRSIM_HOOK_STORE}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zrpti::testing
