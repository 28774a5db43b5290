// The range profiler's share of the counters' fork handlers
// (counters/zrpti_counters_fork.h): the session's own mutex, taken after
// sessionMutex as every session call takes it.
#include <mutex>

#include "counters/zrpti_counters_fork.h"
#include "profiler/zrpti_profiling.h"

namespace zrpti {
namespace {

void _lockSessionForFork(session* s) { s->mutex.lock(); }
void _unlockSessionAfterFork(session* s) { s->mutex.unlock(); }

__attribute__((constructor)) void installSessionForkLocks() {
  setSessionForkLocks(&_lockSessionForFork, &_unlockSessionAfterFork);
}

}  // namespace
}  // namespace zrpti
