// zrpti::activity: the activity manager. It owns everything between switching
// an activity kind on and handing a filled client buffer back: which kinds are
// enabled (globally and per context), the client's buffer callbacks, the
// buffer records are written into, the buffers that are full but not yet
// delivered, and the per-(context, stream) drop counters.
//
// Who calls what, on which thread:
//   - clients call the exported operations (enable, register, flush, ...) on
//     any thread;
//   - the tracer calls the record handlers (zrpti_activity_records.h) on the
//     runtime's threads: API threads for RUNTIME and EXTERNAL_CORRELATION, its
//     reporting threads for device records;
//   - the processing thread runs the two flush handlers
//     (zrpti_activity_flush.h), which call the client's buffer-completed
//     callback.
//
// Buffer life cycle:
//
//   requested --> current --+--> retired (records still open) --+
//                           |                                   v
//                           +--> complete ------------------> handed over
//                                   (trigger 1 or 2, or the done list while a
//                                    flush period is set or no thread runs)
//                                                                |
//                                       delivered by the processing thread
//
// A forced flush hands over retired and current buffers whatever they hold;
// their open records are forgotten, so a late completion writes nothing.
//
// Locks (their place in the library's one order: zrpti_fork.h):
// enableMutex_ (enable operations only), then the tracer's registration
// locks, then contextSnapshotMutex_. On the record path: userBufferLock, then
// dropListLock_ or doneListLock (never both of the latter, never the
// reverse); a hand-over made under userBufferLock also takes the trigger
// queue's lock (and tracer::_mutex in a forked child whose processing thread
// is not started again yet), and the tracer never calls us holding either; it
// wakes the processing thread only once userBufferLock is let go.
// callbacksLock_ is a leaf, held only for the two exchanges of a registration.
// The client's buffer-requested and custom callbacks run with userBufferLock
// held (a runtime call made from them finds the lock held by its own thread
// and drops its record instead of waiting), and may make counter and
// range-profiler calls under it; the completed callback runs with no lock of
// ours held. What a client callback throws stops at its call (callClient,
// zrpti_no_throw.h): it then gave no buffer, no block. Before a fork every
// one of these locks is taken, in the order written in zrpti_fork.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/zrpti_activity_kinds.h"
#include "zrplatform/zr_runtime_abi.h"
#include "zrpti/zrpti_activity.h"
#include "zrpti/zrpti_result.h"

namespace zrpti {

// Record size per kind; 0 for a kind the library never writes. One table,
// checked at compile time against the number of kinds and the record structs.
inline constexpr uint32_t kRecordSize[] = {
    0,   88, 88, 0,  40, 40, 0, 0, 0, 0,   // 0..9
    200, 0,  56, 56, 0,  0,  0, 0, 0, 0,   // 10..19
    0,   0,  0,  0,  0,  0,  0, 0, 0, 0,   // 20..29
    0,   0,  0,  0,  0,  0,  0, 0, 0, 24,  // 30..39
    0,   0,  0,  0,  0,  0,  0, 0, 0, 0,   // 40..49
    0,   48, 0,  48, 0,  56,               // 50..55
};
static_assert(std::size(kRecordSize) == kActivityKindCount, "one record size per activity kind");
static_assert(kRecordSize[ZRPTI_ACTIVITY_KIND_MEMCPY] == sizeof(ZRpti_ActivityMemcpy));
static_assert(kRecordSize[ZRPTI_ACTIVITY_KIND_MEMSET] == sizeof(ZRpti_ActivityMemset));
static_assert(kRecordSize[ZRPTI_ACTIVITY_KIND_COMPUTE] == sizeof(ZRpti_ActivityAPI));
static_assert(kRecordSize[ZRPTI_ACTIVITY_KIND_RUNTIME] == sizeof(ZRpti_ActivityAPI));
static_assert(kRecordSize[ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL] == sizeof(ZRpti_ActivityKernel));
static_assert(kRecordSize[ZRPTI_ACTIVITY_KIND_MARKER] == sizeof(ZRpti_ActivityMarker));
static_assert(kRecordSize[ZRPTI_ACTIVITY_KIND_MARKER_DATA] == sizeof(ZRpti_ActivityMarkerData));
static_assert(kRecordSize[ZRPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION] ==
              sizeof(ZRpti_ActivityExternalCorrelation));
static_assert(kRecordSize[ZRPTI_ACTIVITY_KIND_GRAPH_TRACE] == sizeof(ZRpti_ActivityGraphTrace));
static_assert(kRecordSize[ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER] == sizeof(ZRpti_ActivityGraphTrace));
static_assert(kRecordSize[ZRPTI_ACTIVITY_KIND_EXTRA_MARKER] == sizeof(ZRpti_ActivityExtraMarker));

// One client buffer in use, always held through a shared pointer (manager,
// trigger queue, flush handlers); the last holder frees the descriptor, never
// the client memory. Thread safety: changed only under userBufferLock while
// the manager holds it; read-only once handed over.
struct activity_buffer_mgr_t {
  uint64_t base = 0;             // address of the client buffer
  uint64_t size = 0;             // its size in bytes as returned by the client
  uint64_t used = 0;             // bytes handed out to records, packed from base
  uint64_t maxRecords = 0;       // the client's record limit; 0 = none
  uint64_t recordCount = 0;      // records reserved
  uint64_t incompleteCount = 0;  // reserved records still waiting for completion
};

// A one-byte spin lock: acquired by exchange with 1 until the old value is 0,
// released by storing 0 followed by a full fence. Usable with std::lock_guard.
//
// A waiter spins for a couple of microseconds, on plain loads with
// exponential backoff so that it does not keep pulling the line away from the
// holder, then yields for a while (the holder may be waiting for this very
// CPU); a wait that outlasts that (the holder was preempted elsewhere, or runs
// a client callback) parks on a futex and leaves its CPU to others, the holder
// among them:
//
//   lock:   exchange(1) == 0, else spin ~2 us, yield ~20 us, then
//             parked += 1
//             until exchange(1) == 0: seq = wakeups, futex_wait(wakeups, seq)
//             parked -= 1
//   unlock: store(0); if parked != 0: wakeups += 1, futex_wake(wakeups, 1)
//
// Both sides order their store before their load (sequentially consistent),
// so either the unlock sees the parked waiter and wakes it, or the waiter's
// exchange sees the lock free; a wake between a waiter's exchange and its
// sleep changes `wakeups`, so the sleep returns at once.
class SpinLock {
 public:
  void lock() {
    // Pairs with the release store in unlock().
    if (flag_.exchange(1, std::memory_order_acquire) == 0) [[likely]]
      return;
    lockContended();
  }
  void unlock() {
    // Pairs with the acquire exchange in lock(). Sequentially consistent: the
    // store is followed by a full fence (one locked instruction on x86), which
    // also orders it before the load of the parked count.
    flag_.store(0, std::memory_order_seq_cst);
    if (parked_.load(std::memory_order_seq_cst) != 0) [[unlikely]]
      wakeOne();
  }
  // In a forked child, where the waiters of the parent do not exist.
  void forgetWaiters() { parked_.store(0, std::memory_order_relaxed); }
  // Waiters past their spin (asleep, or about to be); for tests.
  uint32_t parkedWaiters() const { return parked_.load(std::memory_order_relaxed); }

 private:
  void lockContended();
  void wakeOne();
  std::atomic<uint8_t> flag_{0};
  std::atomic<uint32_t> parked_{0};   // waiters that may sleep or be asleep
  std::atomic<uint32_t> wakeups_{0};  // the futex word: changed by every wake
};

// Drop counter of one (context, stream id). Nodes are never freed: the
// manager lives for the process.
struct drop_counter_t {
  ZRctx_st* context;
  uint32_t streamId;
  std::atomic<uint32_t> count;
  drop_counter_t* next;
};

// The process-wide activity manager, created once by the first activity call
// that needs it and never destroyed (reached through `activityMgr`).
//
// Thread safety:
//   - kindEnabled: atomics (relaxed: a flag, nothing is published with it);
//   - contextKindEnabled: an immutable snapshot, rebuilt under enableMutex_
//     and swapped under contextSnapshotMutex_, which guards only the pointer
//     (a leaf lock, held for a copy); lookups skip it while contextCount is 0;
//   - the client callbacks and customType: atomics (the two buffer callbacks
//     are replaced as a pair, under callbacksLock_); customKinds under
//     userBufferLock;
//   - currentBuffer, retiredList, retiredCount, the retired buffers' index,
//     the open-record table, the buffer requests and record filling:
//     userBufferLock;
//   - doneList, doneCount: doneListLock;
//   - the drop list: append-only, appended under dropListLock_, counts atomic.
//
// Nothing on the record path throws: a record that cannot be stored for want
// of memory is counted as dropped, and a buffer that cannot be queued for the
// processing thread waits in the done list.
class activity {
 public:
  using KindMap = std::unordered_map<uint8_t, bool>;
  using ContextMap = std::unordered_map<ZRctx_st*, KindMap>;

  // The manager, created exactly once even when called concurrently.
  static activity* getOrCreate();
  // The manager, or null before the first activity call created it.
  static activity* get();

  // Any global flag of kinds 0..55 set, or any context entry true.
  static bool anyKindEnabled();

  // Record size of a kind (0, with a level-4 line, for kinds never written).
  static uint32_t activityGetRecordSize(uint32_t kind);

  // ---- enabling ----------------------------------------------------------------

  // A record of `kind` for `ctx` may be stored: the context's entry when it is
  // true, else the kind's global flag.
  // Inline, as hookDecision: both run on every traced call, and most
  // processes never enable per context.
  bool isEnabledFor(ZRctx_st* ctx, uint32_t kind) const {
    if (kind == 0 || kind >= static_cast<uint32_t>(kActivityKindCount)) return false;
    if (kindEnabled[kind].load(std::memory_order_relaxed) != 0) return true;
    if (contextCount.load(std::memory_order_acquire) == 0) return false;  // pairs with publish
    return contextEntry(ctx, kind) == 1;
  }
  // The kind hook's answer before the handler test: a context entry decides
  // when present (false refuses), else the global flag.
  bool hookDecision(ZRctx_st* ctx, uint32_t kind) const {
    if (kind == 0 || kind >= static_cast<uint32_t>(kActivityKindCount)) return false;
    if (contextCount.load(std::memory_order_acquire) != 0) {  // pairs with publish
      if (const int entry = contextEntry(ctx, kind); entry >= 0) return entry == 1;
    }
    return kindEnabled[kind].load(std::memory_order_relaxed) != 0;
  }
  // Sets or clears a kind globally (erasing it from every context) or for
  // one context. Serialised by enableMutex_.
  void setGlobal(uint32_t kind, bool on);
  void setForContext(ZRctx_st* ctx, uint32_t kind, bool on);
  // The kind is still wanted somewhere: its global flag or a true entry.
  bool stillEnabled(uint32_t kind) const;

  // ---- the record path (callers hold userBufferLock) ------------------------

  // Space for `len` zero-filled bytes in a client buffer, or null (the record
  // is not stored: not enabled, or dropped, also for want of memory). A
  // dropped record is counted, except a pending device record: its completing
  // report comes back without a client record and is stored, or counted, then.
  void* getBuffer(ZRctx_st* ctx, uint32_t streamId, ZRpti_ActivityKind kind, uint32_t len,
                  RECORD_STATE_E state);
  // As getBuffer, with the enable test made for `enableCtx` and a drop counted
  // under `dropCtx`. `zeroFill` false leaves the bytes as the client's buffer
  // had them, for a caller that writes every byte of the record.
  // Inline: the records of every traced call take its first branch, a slot
  // in the current buffer.
  void* reserve(ZRctx_st* enableCtx, ZRctx_st* dropCtx, uint32_t streamId, ZRpti_ActivityKind kind,
                uint32_t len, uint32_t state, bool zeroFill = true) {
    if (len == 0 || !isEnabledFor(enableCtx, static_cast<uint32_t>(kind))) [[unlikely]]
      return refuseRecord(enableCtx, kind, len);
    const bool complete = state == RECORD_STATE_COMPLETE;
    if (uint8_t* record = bumpCurrent(len, complete)) {
      if (zeroFill) std::memset(record, 0, len);
      return record;
    }
    return reserveInNextBuffer(dropCtx, streamId, len, complete, zeroFill);
  }
  // A report for `record` of runtime event `event` (null: any event): at
  // state 2 the record closes, its buffer's open count goes down and a retired
  // buffer whose last record completed is handed over. The count that goes
  // down is that of the buffer the record was reserved in, also when another
  // listed buffer covers the same address. 1 when the record is open or lies
  // in the current or a retired buffer, else 0.
  int updateBuffer(void* record, const void* event, uint32_t state);

  // Room for one more open record in the table; false when it cannot grow
  // (no memory). Called before reserving a pending record, so that tracking
  // it cannot fail afterwards.
  bool reserveOpenSlot();
  // An incomplete device record, just reserved in the current buffer, and the
  // runtime event it belongs to: a later report may write the record only
  // while this entry exists.
  void trackOpenRecord(void* record, const void* event);
  bool isOpenRecord(void* record, const void* event) const;

  // Counts one dropped record for (ctx, streamId). Takes no lock of the
  // record path, so it is safe from inside a client callback. Without memory
  // for a new counter the drop is counted under (null, 0).
  void countDrop(ZRctx_st* ctx, uint32_t streamId);
  // Reads and resets a drop counter: (ctx, streamId), or for a null ctx the
  // first counter with a null context.
  size_t takeDropped(ZRctx_st* ctx, uint32_t streamId);

  // ---- hand-over ------------------------------------------------------------------

  // Buffers leaving the manager: a forced flush takes the retired ones and the
  // current one (whatever they hold), a plain flush only a complete current
  // one. Their open records are forgotten. Callers hold userBufferLock.
  std::vector<std::shared_ptr<activity_buffer_mgr_t>> takeRetiredForFlush();
  std::shared_ptr<activity_buffer_mgr_t> takeCurrentForFlush(bool forced);
  // A buffer goes to the processing thread, or to the done list while a flush
  // period is set or when the thread does not take it (none runs, or it was
  // told to stop): a buffer taken out of the manager is never lost.
  void handOver(std::shared_ptr<activity_buffer_mgr_t> buffer, uint8_t trigger);
  // Appends to the done list, for the processing thread's next done-list flush.
  void appendDone(std::shared_ptr<activity_buffer_mgr_t> buffer);
  // Takes the first buffer of the done list, or null.
  std::shared_ptr<activity_buffer_mgr_t> popDone();

  // ---- the client's buffer callbacks -------------------------------------------

  // Puts a new pair in place, complete first (see the .cpp), serialised with
  // other registrations so that the pair left in place is one that was
  // registered. Returns the pair it replaced. Never throws.
  std::pair<ZRpti_BufferRequestedFunc, ZRpti_BufferCompletedFunc> exchangeBufferCallbacks(
      ZRpti_BufferRequestedFunc request, ZRpti_BufferCompletedFunc complete);

  // Body of zrptiActivityFlushAll and zrptiActivityFlush (zrpti_activity_flush.cpp).
  static ZRptiResult flushAll(uint32_t flag);

  // ---- fork (the order of all the library's locks is in zrpti_fork.h) ------

  // Whether the calling thread holds userBufferLock (it is in a client's
  // buffer-requested or custom callback).
  static bool thisThreadHoldsUserBuffer();
  // userBufferLock, unless this thread holds it already (a client forking
  // from its buffer-requested callback); whether it was taken here.
  bool lockUserBufferForFork();
  // enableMutex_.
  void lockOperationsForFork();
  // doneListLock, dropListLock_, callbacksLock_, then contextSnapshotMutex_.
  void lockListsForFork();
  // Releases what the three calls above took (parent and child).
  void unlockAfterFork(bool userBufferTaken);
  // In the child, with the locks still held (`locked`; otherwise the manager
  // was made after the prepare handler looked, and its locks are made again):
  // every buffer inherited from the parent (current, retired, done, and
  // `queued` from the tracer's trigger queue) goes to the done list emptied,
  // so the client gets its memory back without the parent's records, which
  // the parent delivers. Open records and drop counts are the parent's too.
  void resetInChild(std::vector<std::shared_ptr<activity_buffer_mgr_t>> queued, bool locked);

  // ---- read-mostly: looked up on every record, changed by the enable and
  // registration calls. Apart from the lock lines, so lookups outside the
  // lock never pull a line away from its holder.
  alignas(64) std::atomic<uint8_t> kindEnabled[kActivityKindCount] = {};
  // The current per-context snapshot (never null once the manager exists).
  std::shared_ptr<const ContextMap> contextSnapshot() const;
  // The snapshot's entry of (ctx, kind): 1 true, 0 false, -1 none.
  int contextEntry(ZRctx_st* ctx, uint32_t kind) const;
  // Number of contexts in the snapshot, so a lookup skips it when there is
  // none. Stored after the snapshot it counts (release), read with acquire.
  std::atomic<uint32_t> contextCount{0};
  std::atomic<ZRpti_BufferRequestedFunc> bufferRequestFunc{nullptr};
  std::atomic<ZRpti_BufferCompletedFunc> bufferCompleteFunc{nullptr};
  std::atomic<ZRpti_CustomBlockFunc> customFunc{nullptr};
  std::atomic<uint32_t> customType{0};

  // ---- the record path, guarded by userBufferLock (on the same line: the
  // holder touches both).
  alignas(64) SpinLock userBufferLock;
  std::shared_ptr<activity_buffer_mgr_t> currentBuffer;
  std::list<std::shared_ptr<activity_buffer_mgr_t>> retiredList;
  uint64_t retiredCount = 0;
  std::set<ZRpti_ActivityKind> customKinds;

  // ---- buffers waiting for the processing thread's next done-list flush.
  alignas(64) SpinLock doneListLock;
  std::list<std::shared_ptr<activity_buffer_mgr_t>> doneList;
  uint64_t doneCount = 0;
  // Buffers the done list had no memory to take; delivered with it.
  std::shared_ptr<activity_buffer_mgr_t> doneOverflow_[8];

  // Serialises the enable operations (flags, context snapshot, handler
  // registration), so a disable never removes a handler an enable still needs.
  alignas(64) std::mutex enableMutex_;

 private:
  activity() = default;

  struct OpenRecord {
    void* record;  // null: empty slot; tombstone(): erased
    const void* event;
    activity_buffer_mgr_t* buffer;  // the buffer it was reserved in: current or retired
  };
  using RetiredList = std::list<std::shared_ptr<activity_buffer_mgr_t>>;
  using RetiredIt = RetiredList::iterator;
  using RetiredIndex = std::multimap<uint64_t, RetiredIt>;
  // Appends to retiredList and its index; false (nothing changed) without memory.
  bool retire(const std::shared_ptr<activity_buffer_mgr_t>& buffer);
  // The index entry of a retired buffer, or retiredIndex_.end().
  RetiredIndex::iterator findRetired(const activity_buffer_mgr_t& buffer);
  // Whether `record` lies in the current or a retired buffer.
  bool holdsRecord(const void* record) const;
  // The slot of `record`'s open entry for `event` (null: any event), or SIZE_MAX.
  size_t findOpen(const void* record, const void* event) const;
  void eraseOpenAt(size_t index);
  // Appends under doneListLock (held), to an overflow slot without memory for a node.
  void appendDoneLocked(std::shared_ptr<activity_buffer_mgr_t> buffer);
  void forgetOpenRecords(const activity_buffer_mgr_t& buffer);
  // Forgets every open record of the retired buffers, in one pass.
  void forgetRetiredOpenRecords();
  void growOpen();
  void publishContexts(std::shared_ptr<const ContextMap> next);  // under enableMutex_
  // Room for `len` bytes in the current buffer (not zero-filled), or null
  // when there is none.
  uint8_t* bumpCurrent(uint32_t len, bool complete) {
    activity_buffer_mgr_t* cur = currentBuffer.get();
    if (cur == nullptr || cur->size - cur->used < len ||
        (cur->maxRecords != 0 && cur->maxRecords <= cur->recordCount))
      return nullptr;
    auto* record = reinterpret_cast<uint8_t*>(cur->base + cur->used);
    cur->used += len;
    cur->recordCount += 1;
    if (!complete) cur->incompleteCount += 1;
    return record;
  }
  // reserve's rare branches, out of line: a kind not enabled (logged), and a
  // full or missing current buffer (retired, the client asked for the next).
  [[gnu::noinline, gnu::cold]] void* refuseRecord(ZRctx_st* enableCtx, ZRpti_ActivityKind kind,
                                                  uint32_t len);
  [[gnu::noinline]] void* reserveInNextBuffer(ZRctx_st* dropCtx, uint32_t streamId, uint32_t len,
                                              bool complete, bool zeroFill);
  void* dropRecord(ZRctx_st* dropCtx, uint32_t streamId, bool complete);

  // Guarded by contextSnapshotMutex_; replaced whole, never changed in place.
  mutable std::mutex contextSnapshotMutex_;
  std::shared_ptr<const ContextMap> contextKindEnabled_;

  // retiredList by base address, so that finding a completed record's buffer
  // costs the same however many are retired. The record's open entry names
  // its buffer; the index finds that buffer's place in the list. Two retired
  // buffers share a base only when the client handed out memory it had not
  // got back: the later buffer's records were written over the earlier's.
  // Both are listed under that base, each keeps the count of its own open
  // records (a completion counts against the buffer it was reserved in, never
  // the other), and each is handed over when its own last record completes,
  // or by a forced flush; the client gets the same memory back twice.
  // Guarded by userBufferLock.
  RetiredIndex retiredIndex_;
  // The node of the entry removed last, reused by the next retirement: a
  // buffer retired and handed over again and again allocates no index node.
  RetiredIndex::node_type spareIndexNode_;

  // Open-addressing table (linear probing) of open records, so the record
  // path allocates only when the table grows. Guarded by userBufferLock.
  alignas(64) std::vector<OpenRecord> openRecords_;
  size_t openCount_ = 0;
  size_t openUsedSlots_ = 0;  // live entries plus tombstones

  SpinLock dropListLock_;
  // Serialises registrations of the buffer callbacks; a leaf, held for two
  // exchanges.
  SpinLock callbacksLock_;
  std::atomic<drop_counter_t*> dropList_{nullptr};
  // The (null, 0) counter when no memory was left to make one; linked once.
  drop_counter_t spareDropCounter_{nullptr, 0, {0}, nullptr};
};

// Null until the first activity call created the manager. Set once (release);
// read with acquire.
inline constinit std::atomic<activity*> activityMgr{nullptr};

inline activity* activity::get() {
  return activityMgr.load(std::memory_order_acquire);  // pairs with getOrCreate
}

// Installed as the tracer's kind hook: a context's entry decides when present,
// else the global flag, and a handler of the kind must be installed.
bool _is_kind_hook(ZRpti_ActivityKind kind, ZRctx_st* ctx);

// _is_kind_hook's answer for a kind whose handler the caller has found
// installed: the tracer asks it so on every traced call, sparing the hook's
// indirect call and its second look at the handler table.
inline bool kindWantedWithHandler(ZRpti_ActivityKind kind, ZRctx_st* ctx) {
  const activity* mgr = activity::get();
  return mgr != nullptr && mgr->hookDecision(ctx, static_cast<uint32_t>(kind));
}

// userBufferLock for one operation of the calling thread. When the thread
// already holds it (a client callback called back into the library), the
// guard does not lock again: `nested()` is then true and the operation either
// gives up (record handlers: drop and count) or goes on under the outer hold.
//
// Reports deferred while nested are replayed by the outermost guard after it
// released the lock; then it wakes the processing thread for the buffers
// handed over meanwhile.
class UserBufferLock {
 public:
  explicit UserBufferLock(activity* mgr);
  ~UserBufferLock();
  UserBufferLock(const UserBufferLock&) = delete;
  UserBufferLock& operator=(const UserBufferLock&) = delete;
  bool nested() const { return nested_; }
  // Keeps a later report that arrived while nested, for the outermost guard.
  static void deferCompletion(const async_activity_record_t& event, const void* eventKey);

 private:
  // The deferred reports and the processing thread's wake-up, once released.
  [[gnu::noinline]] static void afterRelease(activity* mgr);

  activity* mgr_;
  bool nested_;
};

}  // namespace zrpti

// ---- exported operations --------------------------------------------------------

ZRptiResult zrptiActivityRegisterCallbacksImpl(ZRpti_BufferRequestedFunc request,
                                               ZRpti_BufferCompletedFunc complete);

namespace zrpti {
// Called, when set, by a zrptiActivityRegisterCallbacks that succeeded and put
// a different buffer-requested callback in place of `replaced`: after both new
// callbacks are in place, on the caller's thread, with no lock of ours held.
// A refused registration (either callback null) stores neither callback and
// does not call it. An exception it lets out is logged; the registration
// stands. The built-in trace tool sets it while it starts, to learn that the
// program took over the buffers it was given.
using BufferCallbacksReplacedHook = void (*)(ZRpti_BufferRequestedFunc replaced);
void setBufferCallbacksReplacedHook(BufferCallbacksReplacedHook hook);
}  // namespace zrpti

ZRptiResult zrptiActivityEnableImpl(ZRpti_ActivityKind kind, ZRctx_st* ctx, uint8_t isContextSet);
ZRptiResult zrptiActivityDisableImpl(ZRpti_ActivityKind kind, ZRctx_st* ctx, uint8_t isContextSet);
ZRptiResult zrptiActivityExtraEnableImpl(ZRpti_ActivityKind kind, ZRctx_st* ctx,
                                         uint8_t isContextSet);
ZRptiResult zrptiActivityExtraDisableImpl(ZRpti_ActivityKind kind, ZRctx_st* ctx,
                                          uint8_t isContextSet);
ZRptiResult zrptiActivityGetNumDroppedRecordsImpl(ZRctx_st* ctx, uint32_t streamId,
                                                  size_t* dropped);
ZRptiResult zrptiActivityRegisterRuntimeTearDownHookImpl(ZRpti_TearDownHook hook);
ZRptiResult zrptiToggleActivityAndCallbackImpl(uint8_t on);
