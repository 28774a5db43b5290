// fork with the counters and the range profiler in use: this layer's part of
// the library's fork handlers (core/zrpti_fork.h), installed into them when
// the library is loaded. It takes every lock of the counter context, the
// range-profiler session's included, in the order of counters/zrpti_profiler.h
// (item 6 of the library's order in core/zrpti_fork.h), and releases them
// after the fork in both processes. The child keeps the parent's context,
// groups and session as they stood; nothing is reset.
#pragma once

namespace zrpti {

class session;

// The range profiler's share: the session's own mutex, which this layer
// cannot name. Locked and unlocked with sessionMutex held. Installed when the
// library is loaded, by profiler/zrpti_profiling_fork.cpp; before that no
// session can exist.
using session_fork_fn = void (*)(session*);
void setSessionForkLocks(session_fork_fn lock, session_fork_fn unlock);

}  // namespace zrpti
