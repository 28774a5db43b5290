#include "core/zrpti_fork.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "core/zrpti_activity.h"
#include "core/zrpti_callbacks.h"
#include "core/zrpti_correlation.h"
#include "core/zrpti_loader.h"
#include "core/zrpti_no_throw.h"
#include "core/zrpti_tracer.h"

namespace zrpti {
namespace {

constexpr char kLogSource[] = "zrpti_tracer";

// Written once at load; release/acquire: pairs with the loads in the handlers.
constinit std::atomic<fork_locks_fn> g_lockCounters{nullptr};
constinit std::atomic<fork_locks_fn> g_releaseCounters{nullptr};

constinit std::atomic<bool> g_registered{false};

// What the prepare handler took, for the parent and child handlers, which run
// on the same thread (in the child, the only one).
struct ForkLocks {
  bool finalizeTaken = false;
  activity* activityMgr = nullptr;
  bool userBufferTaken = false;
  tracer* registrationTracer = nullptr;
  fork_locks_fn releaseCounters = nullptr;
  callback* callbackMgr = nullptr;
};
constinit thread_local ForkLocks t_forkLocks;

// Releasing never waits, so the order does not matter.
void releaseForkLocks(const ForkLocks& held) {
  BaseLoader<ZrrApi>::unlockAfterFork();
  unlockAttachAfterFork();
  if (held.callbackMgr != nullptr) held.callbackMgr->unlockAfterFork();
  tracer::unlockQueuesAfterFork();
  if (held.releaseCounters != nullptr) held.releaseCounters();
  if (held.activityMgr != nullptr) held.activityMgr->unlockAfterFork(held.userBufferTaken);
  tracer::unlockOperationsAfterFork(held.registrationTracer, held.finalizeTaken);
}

// At load, when the runtime is already in the process: the no-load open runs
// its initialisers first if the loader has not yet (zrpti_fork.h).
__attribute__((constructor)) void registerWhenRuntimeIsLoaded() {
  if (void* runtime = dlopen(BaseLoader<ZrrApi>::_lib_name, RTLD_LAZY | RTLD_NOLOAD)) {
    registerForkHandlers();
    dlclose(runtime);
  }
}

}  // namespace

void setCountersForkLocks(fork_locks_fn lock, fork_locks_fn release) {
  g_releaseCounters.store(release, std::memory_order_release);
  g_lockCounters.store(lock, std::memory_order_release);
}

void registerForkHandlers() {
  // relaxed: only elects the one caller that registers.
  if (g_registered.exchange(true, std::memory_order_relaxed)) return;
  pthread_atfork(&prepareFork, &parentAfterFork, &childAfterFork);
}

// In the order of zrpti_fork.h.
void prepareFork() {
  ForkLocks held;
  // A thread inside a runtime callback or a buffer callback may be what a
  // finalize running elsewhere waits for.
  const bool insideLibrary = tracer::insideLibrary() || activity::thisThreadHoldsUserBuffer();
  held.finalizeTaken = tracer::lockFinalizeForFork(!insideLibrary);
  // Created at most once and never destroyed; one created after this look is
  // dealt with in the child.
  held.activityMgr = activity::get();
  if (held.activityMgr != nullptr) {
    held.userBufferTaken = held.activityMgr->lockUserBufferForFork();
    held.activityMgr->lockOperationsForFork();
  }
  held.registrationTracer = tracer::lockRegistrationForFork();
  if (held.activityMgr != nullptr) held.activityMgr->lockListsForFork();
  if (const fork_locks_fn lockCounters = g_lockCounters.load(std::memory_order_acquire)) {
    held.releaseCounters = g_releaseCounters.load(std::memory_order_acquire);
    lockCounters();
  }
  tracer::lockQueuesForFork();
  held.callbackMgr = callback::peek();
  if (held.callbackMgr != nullptr) held.callbackMgr->lockForFork();
  lockAttachForFork();
  BaseLoader<ZrrApi>::lockForFork();
  t_forkLocks = held;
}

void parentAfterFork() { releaseForkLocks(t_forkLocks); }

void childAfterFork() {
  const ForkLocks held = t_forkLocks;
  // The locks are let go whatever happens: held, they would stop the child.
  try {
    std::vector<std::shared_ptr<activity_buffer_mgr_t>> queued =
        tracer::resetInChild(held.registrationTracer, held.finalizeTaken);
    if (activity* mgr = activity::get())
      mgr->resetInChild(std::move(queued), mgr == held.activityMgr);
    if (callback* mgr = callback::peek(); mgr != nullptr && mgr != held.callbackMgr)
      mgr->remakeLocksInChild();
    forgetAttachmentInChild();
  }
  ZRPTI_CATCH_ESCAPED("the library's fork handler in the child")
  releaseForkLocks(held);
}

}  // namespace zrpti
