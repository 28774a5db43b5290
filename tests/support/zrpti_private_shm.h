// Private shared-memory names for every test process.
//
// The library keeps its correlation counters in /dev/shm under names that all
// traced processes of a user share, with a count of the processes attached. A
// test process that never runs its exit handlers (a death test, a child killed
// at its deadline, one that leaves with _exit) leaves that count high, and the
// objects then stay: every later traced process of the user starts its ids
// where the suite stopped. So each process a test starts works under names of
// its own, and nothing it leaves survives the test:
//
//   root (the process ctest starts)   zrpti_test_<root>_...
//   any process exec'd below it       zrpti_test_<root>_<pid>_...
//   a forked child                    its parent's names
//
// The root removes every object under "zrpti_test_<root>_" when it exits,
// after the library's own exit handler has let go of them, whatever its
// children left behind.
//
// The library's default names reach these only through shm_open and
// shm_unlink, which the test program defines and exports (so libzrpti.so binds
// to them too) and which put the process's prefix before a default name.
// Binaries that link the library's objects also set the prefix directly
// (zrpti_private_counters.h).
#pragma once

#include <string>

namespace zrpti::testing {

// This process's prefix. Fixed before main() runs; a forked child keeps its
// parent's.
const std::string& privateSharedMemoryPrefix();

// For the one test that must use the user's real names: shm_open and
// shm_unlink pass them through unchanged from now on.
void UseRealSharedMemoryNamesForTesting();

}  // namespace zrpti::testing
