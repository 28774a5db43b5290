// Test-only hooks of the trace tool. Call them only while no buffer can
// complete (no processing thread delivering to the tool).
#pragma once

#include "tracetool/kq_tracer_api_plugin.h"

namespace zrpti::tracetool::testing {

// Puts `api` in place of the library's exports; null restores the exports.
// The table must outlive its use.
void setActivityApiForTesting(const activity_api_t* api);

// The library's own exports, for tables that replace only some entries.
const activity_api_t& exportedActivityApi();

// Bytes of buffers handed out and not yet completed; requests refused at the
// backlog bound; the bound in force.
size_t pendingBufferBytesForTesting();
uint64_t refusedBufferRequestsForTesting();
size_t maxPendingBytesForTesting();

// Forgets the singleton, the start-up and shutdown switches, the recording,
// the lanes named in it, the backlog's counts and bound and the dropped
// records reported, so that a test can start the tool again in the same process.
void ResetForTesting();

}  // namespace zrpti::tracetool::testing
