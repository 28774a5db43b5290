// Private correlation counters for a test binary that links the library's
// objects: including this header puts the shared-memory counters of every
// process the binary runs (each test case, each child it starts or forks)
// under that process's private prefix (zrpti_private_shm.h) before main()
// runs, so a test never advances, or removes, a user's real counters, and
// whatever a killed child leaves is removed with the test.
#pragma once

#include "core/zrpti_tracer_testing.h"
#include "zrpti_private_shm.h"

namespace zrpti::testing {

inline const bool kPrivateCorrelationCounters = [] {
  SetSharedCounterPrefixForTesting(privateSharedMemoryPrefix().c_str());
  return true;
}();

}  // namespace zrpti::testing
