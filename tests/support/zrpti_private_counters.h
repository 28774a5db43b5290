// Private correlation counters for a test binary. Including this header puts
// the shared-memory counters of every process the binary runs (each test case,
// each child it starts or forks) under a prefix of that process's own before
// main() runs, so a test never advances, or removes, a user's real counters.
// For binaries that link the library's objects, which provide the function.
#pragma once

#include "core/zrpti_tracer_testing.h"

namespace zrpti::testing {

inline const bool kPrivateCorrelationCounters = [] {
  UsePrivateSharedCountersForTesting();
  return true;
}();

}  // namespace zrpti::testing
