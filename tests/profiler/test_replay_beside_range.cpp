// Kernel replay beside the range profiler. Both use the runtime's hooks; a
// group enabled for replay must read the values of the last launch that
// collected it or nothing (ZRPTI_ERROR_NOT_READY), whatever the range profiler or
// a replay switch did between launches, and once the range profiler has
// stopped, every launch collects the replay groups again.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "counters/event_test_support.h"
#include "session_testing.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_events.h"

namespace zrpti::testing {
namespace {

// One range-profiler group on domain 6, apart from the replay groups' domains.
const config_def_t kConfig = {{{6, {19}}}};

void StartProfiling(std::unique_ptr<exact_alloc_t>& image) {
  image = headerImage(1 << 20);
  ASSERT_EQ(beginSession(image->data(), (1 << 20), ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL),
            ZRPTI_SUCCESS);
  ASSERT_EQ(setConfig(configBytes(kConfig)), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
}

struct sequence_t {
  const char* name;
  // Runs launches of `ctx` the last of which does not measure the replay
  // group (`image` keeps a session's image alive).
  std::function<void(ZRctx_st* ctx, std::unique_ptr<exact_alloc_t>& image)> missLaunch;
  // What must follow before launches replay again (empty: nothing).
  std::function<void()> finish;
};

class ReplayBesideRange : public ::testing::TestWithParam<sequence_t> {};

TEST_P(ReplayBesideRange, MissedLaunchReadsNotReadyThenReplayResumes) {
  ZRctx_st* ctx = FakeContext();
  ZRpti_EventGroup g = ReplayGroup(ctx, "active_warps");
  ASSERT_EQ(zrsimLaunchKernel(ctx, "first", 100), 1u);
  const read_t first = ReadFirstEvent(g);
  ASSERT_EQ(first.result, ZRPTI_SUCCESS);
  ASSERT_EQ(first.values, BlockValues(g));

  std::unique_ptr<exact_alloc_t> image;
  GetParam().missLaunch(ctx, image);
  ExpectNotCollected(g);

  // Replay resumes for the group enabled before and for one enabled now.
  if (GetParam().finish) GetParam().finish();
  ZRpti_EventGroup h = MakeGroup({"fb_subp0_read_sectors"}, ctx);
  ASSERT_EQ(zrptiEventGroupEnable(h), ZRPTI_SUCCESS);
  ASSERT_EQ(zrsimLaunchKernel(ctx, "after", 500), 1u);
  for (ZRpti_EventGroup each : {g, h}) {
    const read_t r = ReadFirstEvent(each);
    ASSERT_EQ(r.result, ZRPTI_SUCCESS);
    EXPECT_EQ(r.values, BlockValues(each));
  }
  EXPECT_NE(ReadFirstEvent(g).values, first.values);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ReplayBesideRange,
    ::testing::Values(sequence_t{"RangeSessionRanBetween",
                                 [](ZRctx_st* ctx, std::unique_ptr<exact_alloc_t>& image) {
                                   StartProfiling(image);
                                   zrsimLaunchKernel(ctx, "profiled", 300);
                                   ASSERT_EQ(disableProfiling(), ZRPTI_SUCCESS);
                                   ASSERT_EQ(endSession(), ZRPTI_SUCCESS);
                                 },
                                 nullptr},
                      sequence_t{"LaunchInsideASession",
                                 [](ZRctx_st* ctx, std::unique_ptr<exact_alloc_t>& image) {
                                   StartProfiling(image);
                                   zrsimLaunchKernel(ctx, "profiled", 300);
                                 },
                                 [] {
                                   ASSERT_EQ(disableProfiling(), ZRPTI_SUCCESS);
                                   ASSERT_EQ(endSession(), ZRPTI_SUCCESS);
                                 }},
                      sequence_t{"ReplayOffForTheLaunch",
                                 [](ZRctx_st* ctx, std::unique_ptr<exact_alloc_t>&) {
                                   ASSERT_EQ(zrptiDisableKernelReplayMode(ctx), ZRPTI_SUCCESS);
                                   zrsimLaunchKernel(ctx, "plain", 300);
                                   ASSERT_EQ(zrptiEnableKernelReplayMode(ctx), ZRPTI_SUCCESS);
                                 },
                                 nullptr},
                      // The session ends while still profiling: the end stops it.
                      sequence_t{"SessionEndedWithoutDisable",
                                 [](ZRctx_st* ctx, std::unique_ptr<exact_alloc_t>& image) {
                                   StartProfiling(image);
                                   zrsimLaunchKernel(ctx, "profiled", 300);
                                   ASSERT_EQ(endSession(), ZRPTI_SUCCESS);
                                 },
                                 nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zrpti::testing
