// fork while tracing. The library registers pthread_atfork handlers when it is
// loaded: before a fork the prepare handler takes every lock of the library,
// so no thread of the parent is inside a guarded section at the moment of the
// fork; the parent handler releases them; the child handler first resets what
// the child cannot share with its parent and then releases them.
//
// Lock order at fork. It extends the orders written in each header (a lock
// that one of them takes inside another comes after it here); nothing here
// is taken in any other order elsewhere:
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
// The trace tool, layered above, registers its own handlers for its one lock.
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
// thread forks too.
#pragma once

namespace zrpti {

// The three handlers, registered with pthread_atfork when the library is loaded.
void prepareFork();
void parentAfterFork();
void childAfterFork();

}  // namespace zrpti
