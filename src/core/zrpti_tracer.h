// zrpti::tracer: the hub between the GPU runtime and the library's consumers.
//
// It owns one activity handler per activity kind and one callback-API handler,
// registers the three runtime-facing callbacks below with the runtime, and on
// each runtime notification builds or completes a record and hands it to the
// right handler. It also owns the processing thread, which delivers buffers
// through the two flush handlers, the timestamp generator and the thread-id
// type. Kernel names go to a pool that lives for the whole process.
//
// Who calls what, on which thread:
//   - the runtime calls zrpti_runtime_api_callback on the application thread
//     making an API call, and _event_id_callback / _event_report_callback on
//     its own threads. No exception leaves them, nor a client callback
//     they lead to (zrpti_no_throw.h). They
//     never take the registration, enable or finalize locks, but they can
//     wait on these: the activity manager's userBufferLock for every record
//     they write or complete (a spin lock that parks its waiter while the
//     holder runs the client's buffer-requested callback or was preempted),
//     the trigger queue's _process_mutex when a buffer is handed over, the
//     name pool for a kernel name not pooled yet, the callback manager's
//     snapshot and correlation-shard mutexes while a subscriber is on, short
//     leaf locks to make a drop counter or look up a per-context enable, and
//     tracer::_mutex only when a tracer must be made (after a finalize) or
//     the processing thread started again (in a forked child);
//   - the activity manager installs the kind hook, the flush handlers and the
//     per-kind handlers, sets the flush period and "sync needed", and posts
//     triggers with informFlush from any thread;
//   - the callback manager installs its handler with registerCallbackHandler;
//   - the processing thread runs the flush handlers, one trigger at a time,
//     as batch work: woken, it never preempts an application thread.
//
// Lifetime: one tracer per process, created on first use, deleted only by
// finalize (zrptiFinalizeImpl), after which the next use creates a new one with
// a new generation(). Hold the tracer through a TracerUse for the length of one
// operation: finalize deletes a tracer only once every use taken before it was
// retired has ended. A consumer that caches state in a tracer (an installed
// handler) compares generation() to notice that it has to install it again.
//
// Locks (their place in the library's one order: zrpti_fork.h): finalize's
// mutex (zrpti_tracer.cpp), then _registrationMutex, then tracer::_mutex;
// _process_mutex and _flush_mutex are never held together (only the fork
// handler holds both), and none of our locks is held while a handler or a
// client callback runs. _registrationMutex is held across the runtime's
// registration calls so the runtime sees them in the order the flags changed;
// the runtime callbacks never take it. Finalize holds its mutex while it waits
// for the processing thread and for every use of the tracer.
//
// fork: zrpti_fork.h takes every lock of the library before a fork, in one
// order, and resets the child (resetInChild below).
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/zrpti_activity_kinds.h"
#include "zrplatform/zr_runtime_abi.h"
#include "zrpti/zrpti_activity.h"
#include "zrpti/zrpti_result.h"

// Stops the processing thread after its last delivery and deletes the tracer;
// 0, also when no thread was ever started (the tracer then stays). Concurrent
// calls are serialised. Called from inside a runtime callback or on the
// processing thread (a client's buffer callback), it never waits for itself:
// the tracer is taken out of service but not freed.
ZRptiResult zrptiFinalizeImpl();

namespace zrpti {

// One client buffer in use; defined by the activity manager (zrpti_activity.h).
struct activity_buffer_mgr_t;
class tracer;

namespace testing {
tracer* PeekTracerForTesting();
}

// What a trigger posted with informFlush asks the processing thread to do.
enum trigger_type_t : uint8_t {
  TRIGGER_NONE = 0,            // an empty pass: logs only
  TRIGGER_BUFFER_FULL = 1,     // record flush handler with the buffer
  TRIGGER_RETIRED_DONE = 2,    // record flush handler with the buffer
  TRIGGER_PERIOD_SET = 3,      // done-list flush handler
  TRIGGER_FORCED_RETIRED = 4,  // record flush handler with the buffer
  TRIGGER_ACTIVE_BUFFER = 5,   // record flush handler with the buffer
  TRIGGER_DONE_LIST = 6,       // done-list flush handler
  TRIGGER_STOP = 7,            // done-list flush handler, then the thread ends
  TRIGGER_BARRIER = 8,         // nothing; with sync, waits for every earlier trigger
};

using ActivityHandler = void* (*)(const void* record);
using RecordFlushHandler = void (*)(std::shared_ptr<activity_buffer_mgr_t> buffer);
using DoneListFlushHandler = void (*)();
using CallbackApiHandler = bool (*)(unsigned long cbid, unsigned long correlationId,
                                    void* apiRecord);
using KindHook = bool (*)(ZRpti_ActivityKind kind, ZRctx_st* ctx);

// The real-time clock as nanoseconds.
uint64_t _defaultTimestampGenerator();

// Absolute real-time deadline `periodMs` after `now`, nanoseconds carried into
// whole seconds: the processing thread's wake-up when a flush period is set.
timespec flushDeadline(const timespec& now, uint32_t periodMs);

// Runtime-facing callbacks (registered through loader slots 0 and 9).
std::shared_ptr<void> zrpti_runtime_api_callback(unsigned long cbid, std::shared_ptr<void> record);
void _event_id_callback(uint32_t* correlationId);
void _event_report_callback(void* eventRecord, void* second);

// Thread safety: the handler table, the handlers, the hook, the generator and
// the flags are atomics, read on the runtime's paths without a lock; they
// change under _registrationMutex (registrations) or by a single store
// (setters). Thread start and the thread-id type are guarded by tracer::_mutex;
// the trigger queue by _process_mutex; the handled mark by _flush_mutex. The
// process-wide name pool has a mutex of its own, never held with another.
class tracer {
 public:
  // The singleton, created on first use (tested before and under _mutex). The
  // pointer is valid until finalize; prefer TracerUse, which keeps it valid.
  // Inline: every runtime callback asks for it.
  static tracer* instance() {
    // seq_cst: see "uses in flight" (zrpti_tracer.cpp).
    tracer* current = _instance.load(std::memory_order_seq_cst);
    if (current != nullptr) [[likely]]
      return current;
    return create();
  }

  tracer(const tracer&) = delete;
  tracer& operator=(const tracer&) = delete;

  // Different for every tracer the process creates.
  uint64_t generation() const { return _generation; }

  // ---- handlers ---------------------------------------------------------------

  // Installs (non-null) or removes (null) the handler of a kind 1..55. The
  // first handler starts the processing thread and registers the runtime
  // callbacks; removing the last one unregisters the API callback unless the
  // callback API still needs it. 21 for a bad kind, 7 when one is installed.
  ZRptiResult registerActivityHandler(ZRpti_ActivityKind kind, ActivityHandler handler);
  // Installs the callback-API handler (7 when one is installed) or removes it
  // (null). Installing registers only the runtime API callback.
  ZRptiResult registerCallbackHandler(CallbackApiHandler handler);
  // Null for an empty entry or a kind outside 0..55.
  ActivityHandler getActivityHandler(ZRpti_ActivityKind kind) const {
    const int index = static_cast<int>(kind);
    if (index < 0 || index >= kActivityKindCount) return nullptr;
    return _activityHandlers[index].load(
        std::memory_order_acquire);  // pairs with the registration stores
  }
  CallbackApiHandler getCallbackHandler() const {
    return _callbackHandler.load(std::memory_order_acquire);  // pairs with registerCallbackHandler
  }
  // Remove every activity handler, or the callback-API handler, and unregister
  // from the runtime when nothing needs it any more (used by finalize).
  void disableActivity();
  void disableCallback();

  // Installed by the activity manager; run by the processing thread.
  void setRecordFlushHandler(RecordFlushHandler handler);
  RecordFlushHandler getRecordFlushHandler() const;
  void setDoneListFlushHandler(DoneListFlushHandler handler);
  DoneListFlushHandler getDoneListFlushHandler() const;
  // Decides per kind and context whether a record is wanted; null until installed.
  void setKindHook(KindHook hook);
  KindHook getKindHook() const {
    return _kindHook.load(std::memory_order_acquire);  // pairs with setKindHook
  }

  // ---- clocks, ids, switches ----------------------------------------------------

  // Null restores the default generator.
  void setTimestampGenerator(TimestampGenerator generator);
  TimestampGenerator getTimestampGenerator() const;
  uint64_t timestamp() const;

  // 0 the POSIX thread handle, otherwise the kernel thread id.
  uint64_t getThreadId() const;
  struct ThreadIdTypeChange {
    uint32_t previous;
    bool threadRunning;  // the processing thread was running at the change
  };
  // Stores the type under tracer::_mutex.
  ThreadIdTypeChange setThreadIdType(uint32_t type);
  uint32_t getThreadIdType() const;

  // The calling thread's current correlation id: that of its latest API entry.
  static uint32_t currentCorrelationId();

  // Milliseconds, 0 = none: the processing thread then also wakes periodically.
  void setFlushPeriod(uint32_t milliseconds);
  uint32_t getFlushPeriod() const;

  // Too many retired buffers wait for device records: the next API record
  // allocation asks the runtime to synchronise, once.
  void setSyncNeeded();
  // True for exactly one caller after setSyncNeeded. Inline: every API record
  // allocation asks.
  bool takeSyncNeeded() {
    return _syncNeeded.load(std::memory_order_relaxed) &&
           _syncNeeded.exchange(false, std::memory_order_relaxed);  // one caller wins
  }

  // In a forked child whose parent had a thread running, the first call starts
  // the thread again.
  bool processThreadRunning();

  // ---- processing thread --------------------------------------------------------

  // Posts one trigger; true when it was queued. Nothing is queued before the
  // thread exists, once it has been told to stop, or when the queue cannot
  // grow: a caller handing over a buffer then keeps it. With `sync`, returns
  // once the thread has handled this trigger and so every earlier one; from
  // the processing thread itself the trigger is queued without waiting.
  bool informFlush(std::shared_ptr<activity_buffer_mgr_t> mgr, bool sync, trigger_type_t type);
  // informFlush without the wake-up: for a caller holding a lock that
  // application threads wait for, which then calls wakeProcessingThread once
  // it has let go. Waking the thread there could hand the caller's CPU to it
  // (the woken thread preempts its waker) for a whole delivery, lock and all.
  bool queueTrigger(std::shared_ptr<activity_buffer_mgr_t> mgr, trigger_type_t type);
  void wakeProcessingThread();

  // The thread body; returns after handling the stop trigger.
  static void* _tracerProcesser(void* tracer);

  // Triggers queued and not yet taken by the thread.
  size_t pendingTriggers();

  // The pooled copy of a kernel name: equal names share one copy, which lives
  // as long as the process, so a record keeps a valid name across finalize
  // and re-enable. Null when the pool cannot grow (no memory). Takes the
  // pool's own lock.
  static const char* keepName(const char* name);

  // ---- fork (the order of all the library's locks is in zrpti_fork.h) ---------

  // Whether the calling thread is inside the library: in a runtime callback or
  // an operation holding a TracerUse, or on a processing thread (a client's
  // buffer-completed callback). A finalize running elsewhere may be waiting
  // for such a thread, so it never waits for one.
  static bool insideLibrary();
  // g_finalizeMutex: with `wait`, taken; otherwise only tried. Whether it is
  // held now. Held, the current tracer cannot be deleted; not held, the
  // forking thread is inside the library and finalize waits for it before it
  // deletes anything.
  static bool lockFinalizeForFork(bool wait);
  // The current tracer's _registrationMutex; returns that tracer (null when
  // none).
  static tracer* lockRegistrationForFork();
  // tracer::_mutex, then the current tracer's _flush_mutex and _process_mutex,
  // then the name pool's lock.
  static void lockQueuesForFork();
  // Release what the calls above took (parent and child).
  static void unlockQueuesAfterFork();
  static void unlockOperationsAfterFork(tracer* lockedTracer, bool finalizeTaken);
  // In the child, with the locks still held: the ids and the counts of uses
  // start again from this thread's own, the trigger queue is emptied and the
  // processing thread, which did not survive the fork, is started again by the
  // first caller that needs it; a finalize mutex the prepare handler did not
  // take is made anew. Returns the buffers the queue held, which the child
  // must not deliver.
  static std::vector<std::shared_ptr<activity_buffer_mgr_t>> resetInChild(tracer* lockedTracer,
                                                                          bool finalizeTaken);

 private:
  friend ZRptiResult(::zrptiFinalizeImpl)();
  friend tracer* testing::PeekTracerForTesting();

  struct trigger_t {
    std::shared_ptr<activity_buffer_mgr_t> mgr;
    trigger_type_t type;
    uint8_t sync;
    uint64_t seq;  // 1, 2, ... in posting order
  };

  tracer();
  ~tracer();

  void removeActivityHandlerLocked(int kind);
  void startProcessThreadLocked();
  bool post(std::shared_ptr<activity_buffer_mgr_t> mgr, bool sync, trigger_type_t type, bool wake);
  void dispatch(const trigger_t& trigger);
  // Stop trigger, flush-type trigger (COND_INFORM wording) or period timeout.
  void runDoneListFlush(bool onTrigger);
  // Joins the stopped processing thread, or detaches it when called from the
  // thread itself. Under tracer::_mutex.
  void releaseProcessThreadLocked(bool onProcessingThread);
  // Starts the thread again in a forked child, once, when the parent had one
  // running; whether a thread runs now. Under tracer::_mutex.
  bool restartAfterForkLocked();

  // instance()'s first call: makes the singleton under _mutex.
  static tracer* create();

  static inline constinit std::atomic<tracer*> _instance{nullptr};
  static inline constinit std::mutex _mutex;

  const uint64_t _generation;

  // The handler table. The per-kind record handlers are installed by the
  // activity manager when a kind is enabled (handlerForKind in
  // zrpti_activity.cpp picks them; they live in zrpti_activity_records.cpp),
  // the two flush handlers by the activity manager too (zrpti_activity_flush.cpp),
  // the callback-API handler by the callback manager (zrpti_callbacks.cpp).
  std::atomic<ActivityHandler> _activityHandlers[kActivityKindCount];  // entry 0 is never set
  std::atomic<RecordFlushHandler> _recordFlushHandler{nullptr};
  std::atomic<DoneListFlushHandler> _doneListFlushHandler{nullptr};
  std::atomic<CallbackApiHandler> _callbackHandler{nullptr};
  std::atomic<TimestampGenerator> _timestampGenerator{&_defaultTimestampGenerator};
  // Relaxed throughout: changed and read under _registrationMutex, which orders them.
  std::atomic<bool> _activityRegistered{false};
  std::atomic<bool> _apiCallbackRegistered{false};
  // Plain settings (relaxed): nothing is published with them.
  std::atomic<uint32_t> _threadIdType{0};  // written under tracer::_mutex
  std::atomic<uint32_t> _flushPeriod{0};
  std::atomic<bool> _syncNeeded{false};  // consumed by one exchange
  std::atomic<KindHook> _kindHook{nullptr};
  std::mutex _registrationMutex;

  // Guarded by tracer::_mutex.
  pthread_t _process_thread{};
  bool _threadRunning = false;
  bool _retired = false;  // finalize took it out of service: never start a thread again
  // Set (release) once the sync objects and the thread exist; read (acquire) by informFlush.
  std::atomic<bool> _syncObjectsReady{false};
  bool _syncObjectsInitialised = false;  // destroy them with the tracer
  // Set in a forked child whose parent had a thread running: the next caller
  // that needs the thread starts it. Written under tracer::_mutex; read
  // without it (relaxed) by informFlush as a hint before taking it.
  std::atomic<bool> _restartAfterFork{false};

  pthread_mutex_t _process_mutex;
  pthread_cond_t _process_cond;
  pthread_cond_t _flush_cond;
  pthread_mutex_t _flush_mutex;

  // Guarded by _process_mutex.
  std::deque<trigger_t> _informQueue;
  uint64_t _postedSeq = 0;
  bool _stopRequested = false;
  // Guarded by _flush_mutex.
  uint64_t _handledSeq = 0;
  bool _threadExited = false;
};

struct use_slot_t;

// A counted use of the current tracer (created when needed). Take one per
// operation and let it end, never across a whole API call (finalize would wait
// for it); finalize waits for every use taken before it retired the tracer.
// Nesting is allowed. Cost: a count on a slot of the calling thread, no
// read-modify-write and no fence where the process-wide barrier is available
// (zrpti_tracer.cpp, "uses in flight").
class TracerUse {
 public:
  TracerUse();
  ~TracerUse();
  TracerUse(const TracerUse&) = delete;
  TracerUse& operator=(const TracerUse&) = delete;

  tracer* get() const { return tracer_; }
  tracer* operator->() const { return tracer_; }
  tracer& operator*() const { return *tracer_; }

 private:
  void end();

  tracer* tracer_;
  use_slot_t* slot_;  // null: counted on the shared counts
  uint32_t parity_;
};

}  // namespace zrpti

// Writes the handler of `kind` (null when none) to *handler. 21 for a kind
// outside 0..55, 1 for a null output (both also the last error).
ZRptiResult zrptiActivityGetHandleImpl(ZRpti_ActivityKind kind, void** handler);
