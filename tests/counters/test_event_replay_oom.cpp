// No exception leaves a kernel-replay hook: an allocation that fails inside
// one, driven through a launch of the runtime stand-in, is the hook's result
// code and one log line, and the launch collects nothing it could not
// collect whole. The next launch collects the group again.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "event_test_support.h"
#include "support/zrpti_testing.h"
#include "zrpti_failing_new.h"

namespace zrpti::testing {
namespace {

struct hook_case_t {
  const char* name;
  zrsim_hook_kind kind;
  // What the hook answers when an allocation inside it failed.
  uint64_t failedResult;
  // Whether the launch may still have collected the group: the enable hook
  // may fail after the group was switched on. (The disable hook allocates
  // nothing.)
  bool mayCollect;
};

void PrintTo(const hook_case_t& c, std::ostream* os) { *os << c.name; }

class ReplayHookOutOfMemory : public ::testing::TestWithParam<hook_case_t> {};

TEST_P(ReplayHookOutOfMemory, IsAResultCodeAndTheNextLaunchCollects) {
  const hook_case_t& c = GetParam();
  ZRctx_st* ctx = FakeContext();
  ZRpti_EventGroup g = ReplayGroup(ctx, "active_warps");
  ASSERT_EQ(zrsimLaunchKernel(ctx, "first", 1), 1u);  // what is built once, is built
  SweepHookFailures(
      c.kind, [&] { zrsimLaunchKernel(ctx, "failing", 3); },
      [&](const LogCapture& log) {
        const read_t failed = ReadFirstEvent(g);
        if (log.count("out of memory", 4) == 0) {
          // The allocation that failed was a log line's own (the capture
          // formats every line): the line is dropped, the hook goes on and
          // the launch collects the group whole.
          EXPECT_EQ(FirstResultOf(c.kind), ZRPTI_SUCCESS);
          EXPECT_EQ(failed.result, ZRPTI_SUCCESS);
          EXPECT_EQ(failed.values, BlockValues(g));
        } else {
          EXPECT_EQ(log.count("out of memory", 4), 1u);
          EXPECT_EQ(FirstResultOf(c.kind), c.failedResult);
          if (c.mayCollect && failed.result == ZRPTI_SUCCESS) {
            EXPECT_EQ(failed.values, BlockValues(g));
          } else {
            EXPECT_EQ(failed.result, ZRPTI_ERROR_NOT_READY);
          }
        }
        ASSERT_EQ(zrsimLaunchKernel(ctx, "after", 5), 1u);
        ExpectCollected(g);
      });
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, ReplayHookOutOfMemory,
    ::testing::Values(
        // The launch stops at a refused create hook.
        hook_case_t{"Create", ZRSIM_HOOK_CREATE, ZRPTI_ERROR_OUT_OF_MEMORY, false},
        hook_case_t{"Alloc", ZRSIM_HOOK_ALLOC, ZRPTI_ERROR_OUT_OF_MEMORY, false},
        hook_case_t{"Enable", ZRSIM_HOOK_ENABLE, ZRPTI_ERROR_OUT_OF_MEMORY, true},
        // The read hook answers success whatever happened.
        hook_case_t{"Read", ZRSIM_HOOK_READ, ZRPTI_SUCCESS, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zrpti::testing
