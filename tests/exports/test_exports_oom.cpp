// No exception leaves an export: an allocation that fails anywhere inside one
// (the counter context built on first use included) is a result code, and the
// next call goes on as if it had not happened. The range profiler's Impls are
// exports too, called here directly.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zrpti/zrpti.h"
#include "zrpti/zrpti_events.h"
#include "zrpti/zrpti_metrics.h"
#include "zrpti/zrpti_profiler.h"
#include "zrpti_failing_new.h"

// The Impls the library exports beside the range-profiler entry points.
extern "C" {
ZRptiResult zrptiProfilerBeginSessionImpl(ZRpti_Profiler_BeginSession_Params* params);
ZRptiResult zrptiProfilerSetConfigImpl(ZRpti_Profiler_SetConfig_Params* params);
ZRptiResult zrptiProfilerPushRangeImpl(ZRpti_Profiler_PushRange_Params* params);
}

namespace zrpti::testing {
namespace {

struct export_case_t {
  const char* name;
  std::function<ZRptiResult()> call;
  // What the call answers once no allocation fails.
  ZRptiResult expected = ZRPTI_SUCCESS;
};

// Fails the first, second, ... allocation of one call until the call makes
// no allocation that fails: every failed one returned a code. Past the first
// few the step grows with n, as the counter context's first build alone
// makes thousands.
void SweepFailures(const export_case_t& c) {
  SCOPED_TRACE(c.name);
  for (long n = 1;; n += n < 32 ? 1 : n / 16) {
    ASSERT_LT(n, 100000) << "the call never finished without a failure";
    FailAllocationAfter(n);
    ZRptiResult rc = ZRPTI_SUCCESS;
    EXPECT_NO_THROW(rc = c.call()) << "allocation " << n;
    const bool failed = AllocationFailed();
    FailAllocationAfter(0);
    if (!failed) {
      EXPECT_EQ(rc, c.expected);
      return;
    }
    EXPECT_NE(rc, ZRPTI_SUCCESS) << "allocation " << n << " failed, yet the call succeeded";
  }
}

TEST(ExportsOutOfMemory, EveryFailedAllocationIsAResultCode) {
  const export_case_t cases[] = {
      // The first counter call builds the counter context.
      {"zrptiDeviceGetNumEventDomains",
       [] {
         uint32_t count = 0;
         return zrptiDeviceGetNumEventDomains(0, &count);
       }},
      {"zrptiMetricGetNumMetrics",
       [] {
         uint32_t count = 0;
         return zrptiDeviceGetNumMetrics(0, &count);
       }},
  };
  for (const export_case_t& c : cases) SweepFailures(c);
}

// A parameter block of the public size, zeroed, with its structSize set.
template <typename Block>
Block ZeroBlock(uint64_t size) {
  Block b{};
  b.structSize = size;
  return b;
}

TEST(ExportsOutOfMemory, RangeProfilerImplsToo) {
  ZRpti_Profiler_CounterDataImageOptions options =
      ZeroBlock<ZRpti_Profiler_CounterDataImageOptions>(
          ZRPTI_PROFILER_COUNTER_DATA_IMAGE_OPTIONS_SIZE);
  options.maxNumRanges = 4;
  options.maxNumRangeTreeNodes = 4;
  options.maxRangeNameLength = 64;
  // An image with its header, for the session (this builds the counter
  // context).
  std::string image(4096, '\0');
  auto init = ZeroBlock<ZRpti_Profiler_CounterDataImage_Initialize_Params>(
      ZRPTI_PROFILER_COUNTER_DATA_IMAGE_INITIALIZE_PARAMS_SIZE);
  init.options = &options;
  init.counterDataImageSize = image.size();
  init.counterDataImage = reinterpret_cast<uint8_t*>(image.data());
  ASSERT_EQ(zrptiProfilerCounterDataImageInitialize(&init), ZRPTI_SUCCESS);
  const std::string longName(64, 'r');  // past any small-string buffer
  const std::string garbage = "\xff";   // no image schema parses it

  const export_case_t cases[] = {
      {"zrptiProfilerBeginSessionImpl",
       [&] {
         auto b = ZeroBlock<ZRpti_Profiler_BeginSession_Params>(
             ZRPTI_PROFILER_BEGIN_SESSION_PARAMS_SIZE);
         b.counterDataImageSize = image.size();
         b.counterDataImage = reinterpret_cast<uint8_t*>(image.data());
         b.range = ZRPTI_RANGE_USER;
         b.replayMode = ZRPTI_REPLAY_USER;
         b.maxRangesPerPass = 4;
         b.maxLaunchesPerPass = 4;
         return zrptiProfilerBeginSessionImpl(&b);
       }},
      {"zrptiProfilerSetConfigImpl",
       [&] {
         auto b = ZeroBlock<ZRpti_Profiler_SetConfig_Params>(ZRPTI_PROFILER_SET_CONFIG_PARAMS_SIZE);
         b.config = reinterpret_cast<const uint8_t*>(garbage.data());
         b.configSize = garbage.size();
         return zrptiProfilerSetConfigImpl(&b);
       },
       ZRPTI_ERROR_INVALID_PARAMETER},
      // No nesting levels were set: refused once the name is taken.
      {"zrptiProfilerPushRangeImpl",
       [&] {
         auto b = ZeroBlock<ZRpti_Profiler_PushRange_Params>(ZRPTI_PROFILER_PUSH_RANGE_PARAMS_SIZE);
         b.rangeName = longName.c_str();
         return zrptiProfilerPushRangeImpl(&b);
       },
       ZRPTI_ERROR_INVALID_PARAMETER},
  };
  for (const export_case_t& c : cases) SweepFailures(c);
}

}  // namespace
}  // namespace zrpti::testing
