// Allocation failures on demand. A test program that lists
// zrpti_failing_new.cpp among its sources replaces the global operator new;
// the libraries it loads allocate through it too.
#pragma once

#include <cstdint>

namespace zrpti::testing {

// Arms the calling thread: its nth operator new from now on throws
// std::bad_alloc, once. 0 disarms.
void FailAllocationAfter(long n);

// Whether an armed failure has fired on the calling thread since it was last
// armed.
bool AllocationFailed();

// A failure inside one hook call of a launch of the runtime stand-in, and
// nowhere else: the nth operator new of the first call of hook `kind`
// (zrsim_hook_kind). Installed with zrsimSetHookGate(FailInHook, &failure);
// use a fresh one per launch.
struct hook_failure_t {
  uint32_t kind;
  long n;
  bool armed = false;   // the call has started
  bool failed = false;  // the failure fired inside it
};

// The gate: arms the calling thread before that call, and disarms it after
// it, noting whether the failure fired.
void FailInHook(uint32_t kind, int after, void* failure);

}  // namespace zrpti::testing
