// Test-only hooks of the tracer and the shared correlation counters. Not part
// of the library's interface; production code never calls them.
#pragma once

#include <string>

namespace zrpti {
class tracer;
}

namespace zrpti::testing {

// Puts the shared-memory objects under `prefix` (prefix + "global_co_id_counter"
// + uid), so a test never touches a user's real counters. Call before the
// first correlation id is drawn; later calls have no effect on the mapping.
void SetSharedCounterPrefixForTesting(const char* prefix);

// The same with a prefix of this process's own: "<tag>_<pid>_".
void UsePrivateSharedCountersForTesting(const char* tag = "zrpti_test");

// The object name of the correlation-id counter (1) or the reference counter
// (any other value), prefix included.
std::string SharedCounterNameForTesting(int which);

// The current tracer without creating one: null after finalize retired it.
tracer* PeekTracerForTesting();

// Makes every tracer use order itself with a full fence, as where the kernel
// offers no process-wide barrier. Call before the first use in the process.
void UseFullFencesForTesting();

}  // namespace zrpti::testing
