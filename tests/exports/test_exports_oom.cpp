// No exception leaves an export: an allocation that fails anywhere inside one
// (the counter context built on first use included) is a result code, and the
// next call goes on as if it had not happened.
#include <gtest/gtest.h>

#include <functional>

#include "zrpti/zrpti.h"
#include "zrpti/zrpti_events.h"
#include "zrpti/zrpti_metrics.h"
#include "zrpti_failing_new.h"

namespace zrpti::testing {
namespace {

struct export_case_t {
  const char* name;
  std::function<ZRptiResult()> call;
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
      EXPECT_EQ(rc, ZRPTI_SUCCESS);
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

}  // namespace
}  // namespace zrpti::testing
