// Allocation failures on demand. A test program that lists
// zrpti_failing_new.cpp among its sources replaces the global operator new;
// the libraries it loads allocate through it too.
#pragma once

namespace zrpti::testing {

// Arms the calling thread: its nth operator new from now on throws
// std::bad_alloc, once. 0 disarms.
void FailAllocationAfter(long n);

// Whether an armed failure has fired on the calling thread since it was last
// armed.
bool AllocationFailed();

}  // namespace zrpti::testing
