#include "counters/zrpti_counters_fork.h"

#include <atomic>
#include <mutex>

#include "core/zrpti_fork.h"
#include "counters/zrpti_events.h"
#include "counters/zrpti_profiler.h"

namespace zrpti {
namespace {

// Written once at load; release/acquire: pairs with the loads in take().
constinit std::atomic<session_fork_fn> g_lockSession{nullptr};
constinit std::atomic<session_fork_fn> g_unlockSession{nullptr};

}  // namespace

void setSessionForkLocks(session_fork_fn lock, session_fork_fn unlock) {
  g_unlockSession.store(unlock, std::memory_order_release);
  g_lockSession.store(lock, std::memory_order_release);
}

// What the prepare handler locked, for the parent and child handlers.
// A friend of Context: it needs ctxMutex_ and a look at the Context that does
// not make one.
struct ContextForkLocks {
  Context* ctx = nullptr;  // null: there was none, and only ctxMutex_ is held
  session* lockedSession = nullptr;
  session_fork_fn unlockSession = nullptr;

  // In the order of counters/zrpti_profiler.h.
  static ContextForkLocks take() {
    ContextForkLocks held;
    Context::ctxMutex_.lock();
    held.ctx = Context::ctxInstance_.get();
    // None yet: no lock of one can be held either, and with ctxMutex_ kept
    // none is made before the fork is over.
    if (held.ctx == nullptr) return held;
    // getInstance runs under every lock below, so ctxMutex_ comes last. The
    // Context, once made, stays until the process exits.
    Context::ctxMutex_.unlock();
    Context& c = *held.ctx;
    c.sessionMutex.lock();
    const session_fork_fn lockSession = g_lockSession.load(std::memory_order_acquire);
    if (lockSession != nullptr && c.session) {
      held.lockedSession = c.session.get();
      held.unlockSession = g_unlockSession.load(std::memory_order_acquire);
      lockSession(held.lockedSession);
    }
    c.configMutex.lock();
    c.groupsMutex.lock();
    for (auto& g : c.groups) {
      g->eventsMutex.lock();
      g->countersMutex.lock();
    }
    c.perfMutex.lock();
    c.recordsMutex.lock();
    c.bufferMutex.lock();
    Context::ctxMutex_.lock();
    return held;
  }

  // Releasing never waits, so the order does not matter.
  void release() const {
    Context::ctxMutex_.unlock();
    if (ctx == nullptr) return;
    ctx->bufferMutex.unlock();
    ctx->recordsMutex.unlock();
    ctx->perfMutex.unlock();
    // groupsMutex still held: the list is the one that was locked.
    for (auto& g : ctx->groups) {
      g->countersMutex.unlock();
      g->eventsMutex.unlock();
    }
    ctx->groupsMutex.unlock();
    ctx->configMutex.unlock();
    if (lockedSession != nullptr) unlockSession(lockedSession);
    ctx->sessionMutex.unlock();
  }
};

namespace {

// The prepare handler and the parent and child handlers run on the forking
// thread (in the child, the only one).
constinit thread_local ContextForkLocks t_held;

void lockCountersForFork() { t_held = ContextForkLocks::take(); }
void releaseCountersAfterFork() { t_held.release(); }

__attribute__((constructor)) void installCountersForkLocks() {
  setCountersForkLocks(&lockCountersForFork, &releaseCountersAfterFork);
}

}  // namespace
}  // namespace zrpti
