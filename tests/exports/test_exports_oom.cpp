// No exception leaves an export: an allocation that fails anywhere inside one
// (the counter context built on first use included) is a result code, and the
// next call goes on as if it had not happened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include "zrpti/zrpti.h"
#include "zrpti/zrpti_events.h"
#include "zrpti/zrpti_metrics.h"

namespace {

// Armed on one thread: the Nth operator new from then on throws, once.
constinit thread_local long t_allocationsUntilFailure = 0;  // 0: never
constinit thread_local bool t_failed = false;

}  // namespace

void* operator new(std::size_t size) {
  if (t_allocationsUntilFailure > 0 && --t_allocationsUntilFailure == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
    t_failed = false;
    t_allocationsUntilFailure = n;
    ZRptiResult rc = ZRPTI_SUCCESS;
    EXPECT_NO_THROW(rc = c.call()) << "allocation " << n;
    t_allocationsUntilFailure = 0;
    if (!t_failed) {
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
