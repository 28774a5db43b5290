// Allocation failures on demand. A test program that lists
// zrpti_failing_new.cpp among its sources replaces the global operator new;
// the libraries it loads allocate through it too.
#pragma once

#include <cstdint>
#include <functional>

#include "zrpti_testing.h"

namespace zrpti::testing {

// Arms the calling thread: its nth operator new from now on throws
// std::bad_alloc, once. 0 disarms.
void FailAllocationAfter(long n);

// Whether an armed failure has fired on the calling thread since it was last
// armed.
bool AllocationFailed();

// Fails the first, second, ... allocation inside the first call of hook
// `kind` (a zrsim_hook_kind) of `launch` (a launch of the runtime stand-in
// on this thread), one launch each, and nowhere else, until that call makes
// no allocation that fails. Expects no exception to leave a launch and at
// least one allocation to fail; after each launch in which one did,
// `afterFailure` gets that launch's log lines and the hook-call journal of
// the launch alone. Stops at the first fatal failure `afterFailure` reports.
void SweepHookFailures(uint32_t kind, const std::function<void()>& launch,
                       const std::function<void(const LogCapture&)>& afterFailure);

}  // namespace zrpti::testing
