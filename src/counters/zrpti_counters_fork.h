// fork with the counters and the range profiler in use. The counters register
// pthread_atfork handlers when the library is loaded, after the core's, so
// their prepare handler runs before the core's. It takes every lock of the
// counter context, the range-profiler session's included; the parent and
// child handlers release them. The order, with the core's and the trace
// tool's, is written in core/zrpti_fork.h. The child keeps the parent's
// context, groups and session as they stood; nothing is reset.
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
