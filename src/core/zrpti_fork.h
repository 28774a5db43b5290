// fork while tracing. Before a fork the library's prepare handler takes every
// lock of the library, so no thread of the parent is inside a guarded section
// at the moment of the fork; the parent handler releases them; the child
// handler first resets what the child cannot share with its parent and then
// releases them. One set of handlers covers every layer: the counters and the
// range profiler install their part (setCountersForkLocks), so that one order,
// below, holds for the whole library.
//
// The rule: the library's prepare handler runs before the runtime's. The
// library holds its locks while it calls into the runtime (the list below)
// and into client code (the buffer-requested callback; finalize waits for
// the buffer-completed and callback-API callbacks), and client code may call
// the runtime. Had the runtime's prepare handler run first, a thread of ours
// could wait, holding a lock of ours, for a runtime lock that the runtime's
// handler holds until the fork is over, while ours waits for that very lock.
// Prepare handlers run in the reverse order of their registration, so the
// library registers its handlers after the runtime has registered its own:
// once, at the first of
//   - the library's load, when the runtime is already in the process: a
//     no-load open of the runtime first runs the runtime's initialisers if the
//     loader has not run them yet (with -lzrruntime -lzrpti it initialises
//     the library first);
//   - the binding of the runtime (BaseLoader), for a runtime loaded later.
// A child forked before either (a runtime loaded after the library and not
// bound yet) gets the library's locks as the parent's threads held them.
//
// What the library assumes of the runtime: it registers its fork handlers by
// the end of its initialisers, and it holds none of the locks its prepare
// handler takes while it calls into the library (the API and device-event
// callbacks, the hooks, the read-out callback, the tear-down hooks), as the
// stand-in does (platform/runtime/zrsim_device.cpp).
//
// Lock order, for the whole library: a lock may be held while taking one
// below it, never one above it. The prepare handler takes them in this order
// (the counters' from their installed part); each layer's own section says
// where it writes its order down.
//
// First the locks whose holders wait for other threads to finish library or
// client work, then the lock held across client code, so that the forking
// thread never holds a lock that such a thread may still need:
//
//   1. g_finalizeMutex (zrpti_tracer.cpp)   finalize: waits for the processing
//                                           thread's last delivery and for every
//                                           use of the tracer. A thread forking
//                                           from inside the library (a runtime
//                                           callback, a buffer callback), which
//                                           finalize may be waiting for, only
//                                           tries it: held, it forks without it,
//                                           and the child makes it anew.
//   2. activity::userBufferLock            the record path; the buffer-requested
//                                           and custom callbacks run under it and
//                                           may make counter and range-profiler
//                                           calls (spin lock; skipped when the
//                                           forking thread holds it, in such a
//                                           callback)
//   3. activity::enableMutex_              enable and disable
//   4. tracer::_registrationMutex          handler registration
//   5. activity::doneListLock, dropListLock_, callbacksLock_,
//      contextSnapshotMutex_
//   6. the counters and the range profiler (counters/zrpti_profiler.h):
//        Context::ctxMutex_, only to find the Context (when there is none it
//          stays held and the rest of 6 is skipped: no other lock of one
//          exists, and none is made until the fork is over);
//        Context::sessionMutex, then the session's own mutex;
//        Context::configMutex;
//        Context::groupsMutex, then each live group's eventsMutex and
//          countersMutex, group by group;
//        Context::perfMutex, recordsMutex, bufferMutex;
//        Context::ctxMutex_ again: getInstance runs under every lock above
//   7. tracer::_mutex, then _flush_mutex, then _process_mutex
//   8. g_namePoolMutex (zrpti_tracer.cpp)
//   9. callback::tableMutex_, snapshotMutex_, the correlation shards 0..15
//  10. the shared correlation counters' attach mutex (zrpti_correlation.cpp)
//  11. the runtime loader's creation mutex: the first Context and the first
//      registration bind the runtime under locks above
//
// Where a lock of ours is held across a call into the runtime: the Context's
// creation (ctxMutex_: the module information); event groups (groupsMutex:
// the profiler commands and the hook registrations); perf counters and their
// read-out (perfMutex, configMutex); the range profiler (sessionMutex and the
// session's mutex: hook registrations, the profiling parameters, the
// perf-counter operations); enable and disable (enableMutex_ and
// _registrationMutex: the tracer registrations); finalize (g_finalizeMutex:
// the same, in reverse); the binding itself (the loader's creation mutex:
// opening the runtime may run its initialisers). And where a thread waits,
// holding one, for other threads: finalize for the processing thread and for
// every use of the tracer (g_finalizeMutex); the record path for the client's
// buffer-requested callback (userBufferLock).
//
// The trace tool (tracetool/kq_tracer_api.cpp) registers its handlers before
// its first call into the library, so they run after these: its locks are
// leaves, taken with no lock of ours held and holding none of ours while
// they are held. The processing thread takes them in the buffer-completed
// callback; an application thread takes the document's in the
// replaced-callbacks hook, after the registration let go of its lock; the
// tear-down thread takes it to close the document.
//
// What the child gets: its own correlation ids from the shared counter, no
// processing thread (the first flush, hand-over or finalize that needs one
// starts it again), an empty trigger queue, and the parent's buffers back in
// the done list with no records in them (they are returned to the client
// empty, since the parent delivers their records). The parent's drop counts
// and open device records are forgotten. A finalize that was running on
// another thread does not go on in the child: the tracer stays as it had left
// it. The counter context, its groups and the session stay as they stood.
//
// Not covered: a lock of the client's that its buffer-requested callback takes
// and that is held across the fork, by the forking thread itself or by a
// prepare handler of the client's that runs before the library's (README, on
// clients that fork).
#pragma once

namespace zrpti {

// The counters' part: takes the locks of 6 in their order, and releases them
// (after the fork, in the parent and in the child alike). Installed once, when
// the library is loaded.
using fork_locks_fn = void (*)();
void setCountersForkLocks(fork_locks_fn lock, fork_locks_fn release);

// Registers the handlers below with pthread_atfork, once per process; later
// calls do nothing. Called at load (above), by the runtime's binding, and
// before the first attach to the shared correlation counters.
void registerForkHandlers();

void prepareFork();
void parentAfterFork();
void childAfterFork();

}  // namespace zrpti
