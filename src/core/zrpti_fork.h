// fork while tracing. The library registers pthread_atfork handlers when it is
// loaded, one set per layer: before a fork the prepare handlers take every
// lock of the library, so no thread of the parent is inside a guarded section
// at the moment of the fork; the parent handlers release them; the core's
// child handler first resets what the child cannot share with its parent and
// then releases them.
//
// Lock order at fork, for the whole library. It extends the orders written in
// each header (a lock that one of them takes inside another comes after it
// here); nothing here is taken in any other order elsewhere. Each layer above
// the core registers handlers of its own, so the core names their locks here
// without including them. Prepare handlers run in the reverse order of
// registration: the trace tool, when it starts, registers first (its start-up
// is a priority constructor), then the core and the counters (ordinary
// constructors, in the link order of src/CMakeLists.txt). So the counters'
// handler runs first, the core's next, the trace tool's last:
//
// Counters and range profiler (counters/zrpti_counters_fork.cpp). They come
// before the core: the Context's creation binds the runtime (11) under
// ctxMutex_, and counter calls reach the runtime under their locks.
//
//   C1. Context::ctxMutex_, only to find the Context. When there is none it
//       stays held and C2-C6 are skipped: no other lock of a Context exists,
//       and none is made until the fork is over.
//   C2. Context::sessionMutex, then the session's own mutex (the range
//       profiler's part, installed by profiler/zrpti_profiling_fork.cpp)
//   C3. Context::configMutex
//   C4. Context::groupsMutex, then each live group's eventsMutex and
//       countersMutex, group by group
//   C5. Context::perfMutex, recordsMutex, bufferMutex
//   C6. Context::ctxMutex_ again, last of all: getInstance is called under
//       every lock above
//
// Tracing core (this file):
//
//   1. activity::enableMutex_          enable and disable, around the tracer's registration
//   2. g_finalizeMutex (tracer)        finalize, around everything it stops
//   3. tracer::_registrationMutex      handler registration
//   4. activity::userBufferLock        the record path (spin lock; skipped when the
//                                      forking thread already holds it, in a buffer callback)
//   5. activity::doneListLock          (spin lock)
//   6. activity::dropListLock_         (spin lock), then contextSnapshotMutex_ (a leaf)
//   7. tracer::_mutex                  thread start, "is the thread running?"
//   8. tracer::_flush_mutex, then tracer::_process_mutex   the trigger queue
//   9. g_namePoolMutex (tracer)        the kernel-name pool (a leaf)
//  10. callback::tableMutex_, snapshotMutex_, the correlation shards 0..15
//  11. the runtime loader's creation mutex
//
// Trace tool (tracetool/kq_tracer_api.cpp): its plugin's creation mutex, then
// the converter's and the recording's mutexes.
//
// What the child gets: its own correlation ids from the shared counter, no
// processing thread (the first flush, hand-over or finalize that needs one
// starts it again), an empty trigger queue, and the parent's buffers back in
// the done list with no records in them (they are returned to the client
// empty, since the parent delivers their records). The parent's drop counts
// and open device records are forgotten.
//
// Not covered: a fork made from a client's buffer-completed callback while
// another thread finalizes (finalize waits for that callback, the prepare
// handler for finalize), or from the buffer-requested callback while another
// thread forks too; and a counter or range-profiler call made from the
// buffer-requested callback (which runs under userBufferLock, taken after the
// counters' locks) while another thread forks.
#pragma once

namespace zrpti {

// The three handlers, registered with pthread_atfork when the library is loaded.
void prepareFork();
void parentAfterFork();
void childAfterFork();

}  // namespace zrpti
