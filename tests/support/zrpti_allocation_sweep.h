// Out-of-memory sweeps over a scenario run in child processes: a test binary
// that links zrpti_failing_new.cpp defines the scenario with ZRPTI_CHILD; the
// child arms FailAllocationAfter(ZRPTI_FAIL_AT) and exits with 0 when the
// armed allocation failed and everything was accounted for, 3 when the
// scenario made fewer allocations, any other code (with a line on stderr)
// when something went wrong.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "zrpti_testing.h"

namespace zrpti::testing {

// Runs `child` failing its first allocation, then its second, and so on,
// until one run no longer reaches the armed allocation.
inline void sweepAllocationFailures(const std::string& child, long limit = 200) {
  long n = 1;
  for (; n < limit; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    auto result = runChild(child, {{"ZRPTI_FAIL_AT", std::to_string(n)}});
    ASSERT_TRUE(result.exited) << "signal " << result.termSignal << "\n" << result.err;
    if (result.exitCode == 3) break;
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }
  EXPECT_GT(n, 1) << "no allocation of the scenario was reached";
  EXPECT_LT(n, limit);
}

}  // namespace zrpti::testing
