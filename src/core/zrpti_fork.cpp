#include "core/zrpti_fork.h"

#include <pthread.h>

#include <memory>
#include <utility>
#include <vector>

#include "core/zrpti_activity.h"
#include "core/zrpti_callbacks.h"
#include "core/zrpti_loader.h"
#include "core/zrpti_tracer.h"

namespace zrpti {
namespace {

// What the prepare handler locked, for the parent and child handlers: written
// once every lock is held, read before the first one is released.
struct ForkLocks {
  activity* activityMgr = nullptr;
  tracer* registrationTracer = nullptr;
  callback* callbackMgr = nullptr;
};
constinit ForkLocks g_forkLocks;

// Releasing never waits, so each component lets all of its locks go at once.
// A copy: once the first lock goes, another thread's fork may take them all
// and write g_forkLocks.
void releaseForkLocks() {
  const ForkLocks held = g_forkLocks;
  if (held.callbackMgr != nullptr) held.callbackMgr->unlockAfterFork();
  BaseLoader<ZrrApi>::unlockAfterFork();
  tracer::unlockAfterFork(held.registrationTracer);
  if (held.activityMgr != nullptr) held.activityMgr->unlockAfterFork();
}

// Before the counters' handlers (src/CMakeLists.txt links the core first), so
// that theirs run first: the order is in zrpti_fork.h.
__attribute__((constructor)) void registerForkHandlers() {
  pthread_atfork(&prepareFork, &parentAfterFork, &childAfterFork);
}

}  // namespace

void prepareFork() {
  ForkLocks held;
  // Created at most once and never destroyed; one created after this look
  // is dealt with in the child.
  held.activityMgr = activity::get();
  if (held.activityMgr != nullptr) held.activityMgr->lockOperationsForFork();
  held.registrationTracer = tracer::lockOperationsForFork();
  if (held.activityMgr != nullptr) held.activityMgr->lockRecordPathForFork();
  tracer::lockQueuesForFork();
  held.callbackMgr = callback::peek();
  if (held.callbackMgr != nullptr) held.callbackMgr->lockForFork();
  BaseLoader<ZrrApi>::lockForFork();
  g_forkLocks = held;
}

void parentAfterFork() { releaseForkLocks(); }

void childAfterFork() {
  const ForkLocks held = g_forkLocks;
  std::vector<std::shared_ptr<activity_buffer_mgr_t>> queued =
      tracer::resetInChild(held.registrationTracer);
  if (activity* mgr = activity::get())
    mgr->resetInChild(std::move(queued), mgr == held.activityMgr);
  if (callback* mgr = callback::peek(); mgr != nullptr && mgr != held.callbackMgr)
    mgr->remakeLocksInChild();
  releaseForkLocks();
}

}  // namespace zrpti
