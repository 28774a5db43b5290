// The activity manager: enabling, client buffers, drop counters, and the two
// switches passed through to the runtime.
#include "core/zrpti_activity.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "core/zrpti_activity_flush.h"
#include "core/zrpti_activity_records.h"
#include "core/zrpti_activity_testing.h"
#include "core/zrpti_debug.h"
#include "core/zrpti_loader.h"
#include "core/zrpti_no_throw.h"
#include "core/zrpti_result.h"
#include "core/zrpti_tracer.h"
#include "zrplatform/zranalyzer.h"

namespace zrpti {

namespace {

constexpr char kLogSource[] = "zrpti_activity";

// Read only in the contended path of SpinLock; a plain switch.
constinit std::atomic<bool> g_naiveSpinLock{false};

// This thread holds userBufferLock (set after taking it, cleared before
// releasing it): a client callback that calls back into the library finds it.
constinit thread_local bool t_holdsUserBufferLock = false;
// A buffer was queued for the processing thread under userBufferLock: the
// outermost guard wakes the thread once it has released the lock.
constinit thread_local bool t_wakeOwed = false;

// Later reports that arrived while this thread held userBufferLock: the event
// copied (the runtime may reuse its record) with the address it was known by.
struct DeferredReport {
  async_activity_record_t event;
  const void* key;
};
constinit thread_local size_t t_deferredCount = 0;  // a cheap test before touching the list
constinit thread_local std::vector<DeferredReport>* t_deferred = nullptr;

// An erased slot of the open-record table. A function, not a global: the
// table may be used before this library's static initialisers have run.
inline void* tombstone() { return reinterpret_cast<void*>(uintptr_t{1}); }

// Initial slots of the open-record table (a power of two): 512 open records
// before it first grows. Growing rehashes the table under userBufferLock,
// holding every traced thread up for microseconds, and a program whose device
// work completes late (or a device thread that gets little CPU) has hundreds
// of records open at once.
constexpr size_t kInitialOpenSlots = 1024;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

size_t hashPointer(const void* p, size_t mask) {
  uint64_t v = reinterpret_cast<uintptr_t>(p) >> 3;
  v *= 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(v >> 32) & mask;
}

bool inBuffer(const activity_buffer_mgr_t& buffer, const void* record) {
  const auto address = reinterpret_cast<uintptr_t>(record);
  return address >= buffer.base && address < buffer.base + buffer.used;
}

// Kinds that produce records, with their handlers.
// clang-format off
ActivityHandler handlerForKind(uint32_t kind) {
  switch (kind) {
    case ZRPTI_ACTIVITY_KIND_MEMCPY: return _memcpy_ActivityHandler;
    case ZRPTI_ACTIVITY_KIND_MEMSET: return _memset_ActivityHandler;
    case ZRPTI_ACTIVITY_KIND_COMPUTE:
    case ZRPTI_ACTIVITY_KIND_RUNTIME: return _api_ActivityHandler;
    case ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL: return _concurrentKernel_ActivityHandler;
    case ZRPTI_ACTIVITY_KIND_MARKER: return _marker_ActivityHandler;
    case ZRPTI_ACTIVITY_KIND_MARKER_DATA: return _markerdata_ActivityHandler;
    case ZRPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION: return _externalID_ActivityHandler;
    case ZRPTI_ACTIVITY_KIND_GRAPH_TRACE: return _graphTrace_ActivityHandler;
    case ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER: return _indirectBuffer_ActivityHandler;
    default: return nullptr;
  }
}

// Kinds the enable and disable calls refuse, with the code; 0 when accepted.
ZRptiResult refusal(int32_t kind, bool enabling) {
  switch (kind) {
    case 6: case 7: case 14: case 21: case 23: case 27: case 31: case 36:
    case 41: case 42: case 43: case 44:
      return ZRPTI_ERROR_INVALID_KIND;
    case 18: case 28:
      return enabling ? ZRPTI_ERROR_NOT_COMPATIBLE : ZRPTI_SUCCESS;
    case 25:
      return ZRPTI_ERROR_NOT_READY;
    default:
      return ZRPTI_SUCCESS;
  }
}
// clang-format on

// The hook and the two flush handlers go into the tracer's empty slots.
void installTracerSlots(tracer& t) {
  if (t.getKindHook() == nullptr) t.setKindHook(&_is_kind_hook);
  if (t.getRecordFlushHandler() == nullptr) {
    ZRPTI_LOG(1, "activity record flush handler update %p->%p\n", nullptr,
              reinterpret_cast<void*>(&_activityBufferFlushHandler));
    t.setRecordFlushHandler(&_activityBufferFlushHandler);
  }
  if (t.getDoneListFlushHandler() == nullptr) {
    ZRPTI_LOG(1, "done buffer list flush handler update %p->%p\n", nullptr,
              reinterpret_cast<void*>(&_doneBufferListFlushHandler));
    t.setDoneListFlushHandler(&_doneBufferListFlushHandler);
  }
}

}  // namespace

// ---- SpinLock ---------------------------------------------------------------------

void SpinLock::lockContended() {
  if (g_naiveSpinLock.load(std::memory_order_relaxed)) {
    while (flag_.exchange(1, std::memory_order_acquire) != 0) {
    }
    return;
  }
  // Every look that finds the lock held doubles the pause before the next (up
  // to a few tenths of a microsecond, a critical section's length: a longer
  // pause lets other threads take the lock again and again while this one
  // looks away), so waiters mostly stay off the line. A critical section is
  // well under a microsecond: a longer wait means the holder is not running.
  // Most often
  // this very thread took its CPU (woken from a sleep, it preempted the
  // holder), and a yield hands the CPU straight back; otherwise the holder
  // waits elsewhere (preempted, or in a client callback), and spinning on
  // would only keep a CPU from it, so the waiter sleeps.
  constexpr auto kSpinFor = std::chrono::microseconds(2);
  constexpr auto kYieldFor = std::chrono::microseconds(20);
  constexpr unsigned kMaxBackoff = 8;  // pauses of 10 to 40 ns
  unsigned backoff = 2;
  const auto started = std::chrono::steady_clock::now();
  for (auto waited = std::chrono::steady_clock::duration::zero(); waited < kYieldFor;
       waited = std::chrono::steady_clock::now() - started) {
    if (waited < kSpinFor) {
      for (unsigned i = 0; i < backoff; ++i) cpuRelax();
      if (backoff < kMaxBackoff) backoff <<= 1;
    } else {
      sched_yield();
    }
    if (flag_.load(std::memory_order_relaxed) == 0 &&
        flag_.exchange(1, std::memory_order_acquire) == 0)  // pairs with unlock()
      return;
  }

  // Sequentially consistent: the count is visible before the exchange looks
  // at the flag, as unlock() stores the flag before it looks at the count.
  parked_.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    const uint32_t seq = wakeups_.load(std::memory_order_seq_cst);
    if (flag_.exchange(1, std::memory_order_seq_cst) == 0) break;  // pairs with unlock()
    // Returns at once when a wake came after `seq` was read.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&wakeups_), FUTEX_WAIT_PRIVATE, seq, nullptr,
            nullptr, 0);
  }
  parked_.fetch_sub(1, std::memory_order_relaxed);  // a count; the lock is held already
}

// The futex word is the atomic's own storage.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

void SpinLock::wakeOne() {
  wakeups_.fetch_add(1, std::memory_order_seq_cst);  // read by the waiter before its exchange
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&wakeups_), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

namespace testing {
void SetNaiveSpinLockForTesting(bool naive) {
  g_naiveSpinLock.store(naive, std::memory_order_relaxed);
}
}  // namespace testing

// ---- UserBufferLock ---------------------------------------------------------------

UserBufferLock::UserBufferLock(activity* mgr) : mgr_(mgr), nested_(t_holdsUserBufferLock) {
  if (nested_) return;
  mgr_->userBufferLock.lock();
  t_holdsUserBufferLock = true;
  ZRPTI_LOG(1, "user-buffer locked\n");
}

UserBufferLock::~UserBufferLock() {
  if (nested_) return;
  ZRPTI_LOG(1, "user-buffer released\n");
  t_holdsUserBufferLock = false;
  mgr_->userBufferLock.unlock();
  if ((t_deferredCount != 0) | t_wakeOwed) [[unlikely]]
    afterRelease(mgr_);
}

// Out of line, so the common release saves no registers for it. Runs from a
// destructor, so nothing may leave it: the client's custom-block callback
// that a replay calls is caught at its call, and anything else stops only the
// one report, so the others are still replayed.
void UserBufferLock::afterRelease(activity* mgr) {
  while (t_deferredCount != 0) {
    std::vector<DeferredReport> reports;
    reports.swap(*t_deferred);
    t_deferredCount = 0;
    for (const DeferredReport& report : reports) {
      try {
        completeEventReport(mgr, report.event, report.key);
      }
      ZRPTI_CATCH_ESCAPED("a deferred completion report")
    }
  }
  if (t_wakeOwed) {
    t_wakeOwed = false;
    try {
      TracerUse t;
      t->wakeProcessingThread();
    } catch (const std::bad_alloc&) {
      // No tracer could be made, so none had a trigger queued.
    }
  }
}

void UserBufferLock::deferCompletion(const async_activity_record_t& event, const void* eventKey) {
  // Freed with the thread's other storage only when the thread had deferred work.
  static thread_local std::vector<DeferredReport> reports;
  t_deferred = &reports;
  try {
    reports.push_back({event, eventKey});
  } catch (const std::bad_alloc&) {
    // The record stays open: a forced flush hands it over as it is.
    ZRPTI_LOG(4, "no memory to keep the report of event %p\n", eventKey);
  }
  t_deferredCount = reports.size();
}

// ---- creation -----------------------------------------------------------------------

activity* activity::getOrCreate() {
  activity* mgr = activityMgr.load(std::memory_order_acquire);  // pairs with the store below
  if (mgr != nullptr) [[likely]]
    return mgr;
  // A function-local static: racing first callers wait for the one creation.
  // Never destroyed, so no exit-time destructor touches it.
  static activity* const created = [] {
    auto* made = new activity();
    made->contextKindEnabled_ = std::make_shared<const ContextMap>();
    // Room for the pending device work of a busy program, so the table seldom
    // grows under userBufferLock.
    made->openRecords_.assign(kInitialOpenSlots, OpenRecord{nullptr, nullptr, nullptr});
    activityMgr.store(made, std::memory_order_release);
    return made;
  }();
  return created;
}

bool activity::anyKindEnabled() {
  activity* mgr = get();
  if (mgr == nullptr) return false;
  for (const auto& flag : mgr->kindEnabled)
    if (flag.load(std::memory_order_relaxed) != 0) return true;
  if (mgr->contextCount.load(std::memory_order_acquire) == 0) return false;  // pairs with publish
  auto snapshot = mgr->contextSnapshot();
  for (const auto& [ctx, kinds] : *snapshot)
    for (const auto& [kind, on] : kinds)
      if (on) return true;
  return false;
}

uint32_t activity::activityGetRecordSize(uint32_t kind) {
  const uint32_t size = kind < static_cast<uint32_t>(kActivityKindCount) ? kRecordSize[kind] : 0;
  if (size == 0)
    ZRPTI_LOG(4, "[%s] activity kind %d not implemented\n", "activityGetRecordSize",
              static_cast<int>(kind));
  return size;
}

// ---- enable tables ---------------------------------------------------------------------

// A copy of the pointer under a lock: lookups share the immutable map without
// relying on an atomic shared pointer's internal lock.
std::shared_ptr<const activity::ContextMap> activity::contextSnapshot() const {
  std::lock_guard<std::mutex> lock(contextSnapshotMutex_);
  return contextKindEnabled_;
}

void activity::publishContexts(std::shared_ptr<const ContextMap> next) {
  const auto count = static_cast<uint32_t>(next->size());
  {
    std::lock_guard<std::mutex> lock(contextSnapshotMutex_);
    contextKindEnabled_ = std::move(next);
  }
  // After the snapshot it counts, so a lookup that sees a context also finds it.
  contextCount.store(count, std::memory_order_release);
}

int activity::contextEntry(ZRctx_st* ctx, uint32_t kind) const {
  auto snapshot = contextSnapshot();
  auto ctxIt = snapshot->find(ctx);
  if (ctxIt == snapshot->end()) return -1;
  auto kindIt = ctxIt->second.find(static_cast<uint8_t>(kind));
  if (kindIt == ctxIt->second.end()) return -1;
  return kindIt->second ? 1 : 0;
}

bool activity::stillEnabled(uint32_t kind) const {
  if (kindEnabled[kind].load(std::memory_order_relaxed) != 0) return true;
  auto snapshot = contextSnapshot();
  for (const auto& [ctx, kinds] : *snapshot) {
    auto it = kinds.find(static_cast<uint8_t>(kind));
    if (it != kinds.end() && it->second) return true;
  }
  return false;
}

void activity::setGlobal(uint32_t kind, bool on) {
  kindEnabled[kind].store(on ? 1 : 0, std::memory_order_relaxed);
  // The global setting replaces every per-context one.
  auto current = contextSnapshot();
  bool present = false;
  for (const auto& [ctx, kinds] : *current)
    present = present || kinds.count(static_cast<uint8_t>(kind)) != 0;
  if (!present) return;
  auto next = std::make_shared<ContextMap>(*current);
  for (auto& [ctx, kinds] : *next) kinds.erase(static_cast<uint8_t>(kind));
  publishContexts(std::move(next));
}

void activity::setForContext(ZRctx_st* ctx, uint32_t kind, bool on) {
  auto next = std::make_shared<ContextMap>(*contextSnapshot());
  (*next)[ctx][static_cast<uint8_t>(kind)] = on;
  publishContexts(std::move(next));
}

bool _is_kind_hook(ZRpti_ActivityKind kind, ZRctx_st* ctx) {
  if (!kindWantedWithHandler(kind, ctx)) return false;
  // Asked from the tracer's own callbacks, so the tracer exists.
  return tracer::instance()->getActivityHandler(kind) != nullptr;
}

// ---- drop counters ----------------------------------------------------------------------

void activity::countDrop(ZRctx_st* ctx, uint32_t streamId) {
  auto find = [&]() -> drop_counter_t* {
    // Pairs with the release store that appends a node.
    for (drop_counter_t* n = dropList_.load(std::memory_order_acquire); n != nullptr; n = n->next)
      if (n->context == ctx && n->streamId == streamId) return n;
    return nullptr;
  };
  drop_counter_t* node = find();
  if (node == nullptr) {
    std::lock_guard<SpinLock> lock(dropListLock_);
    node = find();
    if (node == nullptr) {
      auto link = [&](drop_counter_t* n) {
        n->next = dropList_.load(std::memory_order_relaxed);
        dropList_.store(n, std::memory_order_release);  // pairs with find's acquire
        return n;
      };
      if (auto* made = new (std::nothrow) drop_counter_t{ctx, streamId, {0}, nullptr}) {
        node = link(made);
      } else {
        // No memory for a counter of its own: the drop still counts, under (null, 0).
        ZRPTI_LOG(4, "no memory for the drop counter of context %p\n", static_cast<void*>(ctx));
        ctx = nullptr;
        streamId = 0;
        node = find();
        if (node == nullptr) node = link(&spareDropCounter_);  // once linked, find() returns it
      }
    }
  }
  node->count.fetch_add(1, std::memory_order_relaxed);  // a counter; nothing published with it
}

size_t activity::takeDropped(ZRctx_st* ctx, uint32_t streamId) {
  // Nodes are prepended, so walk to the oldest match for "the first counter".
  drop_counter_t* match = nullptr;
  for (drop_counter_t* n = dropList_.load(std::memory_order_acquire); n != nullptr; n = n->next) {
    if (n->context != ctx) continue;
    if (ctx != nullptr && n->streamId != streamId) continue;
    match = n;
  }
  return match == nullptr ? 0 : match->count.exchange(0, std::memory_order_relaxed);
}

// ---- open records ----------------------------------------------------------------------

size_t activity::findOpen(const void* record, const void* event) const {
  if (openRecords_.empty()) return SIZE_MAX;
  const size_t mask = openRecords_.size() - 1;
  // A client that handed out memory it had not got back can have two records
  // open at one address, for two events: the event tells them apart.
  for (size_t i = hashPointer(record, mask);; i = (i + 1) & mask) {
    const OpenRecord& slot = openRecords_[i];
    if (slot.record == nullptr) return SIZE_MAX;
    if (slot.record == record && (event == nullptr || slot.event == event)) return i;
  }
}

void activity::growOpen() {
  size_t capacity = openRecords_.empty() ? kInitialOpenSlots : openRecords_.size();
  while (openCount_ * 4 >= capacity) capacity *= 2;
  std::vector<OpenRecord> old(capacity, OpenRecord{nullptr, nullptr, nullptr});
  old.swap(openRecords_);
  openUsedSlots_ = openCount_;
  const size_t mask = capacity - 1;
  for (const OpenRecord& slot : old) {
    if (slot.record == nullptr || slot.record == tombstone()) continue;
    size_t i = hashPointer(slot.record, mask);
    while (openRecords_[i].record != nullptr) i = (i + 1) & mask;
    openRecords_[i] = slot;
  }
}

bool activity::reserveOpenSlot() {
  if ((openUsedSlots_ + 1) * 2 <= openRecords_.size()) return true;
  try {
    growOpen();
    return true;
  } catch (const std::bad_alloc&) {
    ZRPTI_LOG(4, "no memory to track an open record\n");
    return false;
  }
}

void activity::trackOpenRecord(void* record, const void* event) {
  if ((openUsedSlots_ + 1) * 2 > openRecords_.size()) growOpen();
  const size_t mask = openRecords_.size() - 1;
  size_t i = hashPointer(record, mask);
  while (openRecords_[i].record != nullptr && openRecords_[i].record != tombstone())
    i = (i + 1) & mask;
  if (openRecords_[i].record == nullptr) ++openUsedSlots_;
  openRecords_[i] = {record, event, currentBuffer.get()};
  ++openCount_;
}

bool activity::isOpenRecord(void* record, const void* event) const {
  return findOpen(record, event) != SIZE_MAX;
}

void activity::eraseOpenAt(size_t index) {
  openRecords_[index] = {tombstone(), nullptr, nullptr};
  --openCount_;
}

void activity::forgetRetiredOpenRecords() {
  if (retiredList.empty() || openCount_ == 0) return;
  // Every open record lies in the current buffer or a retired one.
  for (size_t i = 0; i < openRecords_.size(); ++i) {
    void* record = openRecords_[i].record;
    if (record != nullptr && record != tombstone() && openRecords_[i].buffer != currentBuffer.get())
      eraseOpenAt(i);
  }
}

void activity::forgetOpenRecords(const activity_buffer_mgr_t& buffer) {
  if (buffer.incompleteCount == 0 || openCount_ == 0) return;
  for (size_t i = 0; i < openRecords_.size(); ++i) {
    void* record = openRecords_[i].record;
    if (record != nullptr && record != tombstone() && openRecords_[i].buffer == &buffer)
      eraseOpenAt(i);
  }
}

// ---- the record path -------------------------------------------------------------------

void* activity::getBuffer(ZRctx_st* ctx, uint32_t streamId, ZRpti_ActivityKind kind, uint32_t len,
                          RECORD_STATE_E state) {
  return reserve(ctx, ctx, streamId, kind, len, state);
}

void* activity::refuseRecord(ZRctx_st* enableCtx, ZRpti_ActivityKind kind, uint32_t len) {
  ZRPTI_LOG(3, "will not store record for context(%p) kind(%d), data len: %d\n",
            static_cast<void*>(enableCtx), static_cast<int>(kind), static_cast<int>(len));
  return nullptr;
}

void* activity::reserveInNextBuffer(ZRctx_st* dropCtx, uint32_t streamId, uint32_t len,
                                    bool complete, bool zeroFill) {
  if (currentBuffer) {
    // Full: the buffer leaves the current slot for good, so it is never listed
    // or delivered twice, nor written after it was handed over.
    std::shared_ptr<activity_buffer_mgr_t> retired = std::move(currentBuffer);
    currentBuffer.reset();
    if (retired->incompleteCount != 0) {
      if (!retire(retired)) {
        // It cannot be listed: it stays current, full, and this record is dropped.
        ZRPTI_LOG(4, "no memory to retire buffer %p\n", reinterpret_cast<void*>(retired->base));
        currentBuffer = std::move(retired);
        return dropRecord(dropCtx, streamId, complete);
      }
      if (TRACER_RECORD_NUM != 0 && retiredCount >= TRACER_RECORD_NUM) {
        try {
          TracerUse t;
          t->setSyncNeeded();
        } catch (const std::bad_alloc&) {
          // No tracer could be made: the next request asks again.
        }
      }
    } else {
      handOver(std::move(retired), TRIGGER_BUFFER_FULL);
    }
  }

  // The descriptor is made before the client hands over memory: once it has,
  // nothing may fail.
  std::shared_ptr<activity_buffer_mgr_t> next;
  try {
    next = std::make_shared<activity_buffer_mgr_t>();
  } catch (const std::bad_alloc&) {
    ZRPTI_LOG(4, "no memory for a buffer descriptor\n");
    return dropRecord(dropCtx, streamId, complete);
  }
  ZRPTI_LOG(1, "no space is found in existing buffer manager, create a new one\n");
  uint8_t* buf = nullptr;
  size_t bufSize = 0;
  size_t maxNumRecords = 0;
  if (ZRpti_BufferRequestedFunc request = bufferRequestFunc.load(std::memory_order_acquire)) {
    if (!callClient(client_callback_t::kBufferRequested,
                    [&] { request(&buf, &bufSize, &maxNumRecords); })) {
      // A callback that threw gave no buffer, whatever it wrote first.
      buf = nullptr;
      bufSize = 0;
      maxNumRecords = 0;
    }
  }
  ZRPTI_LOG(1, "REQUEST BUFFER(ptr:%p, size:%lu)\n", static_cast<void*>(buf),
            static_cast<unsigned long>(bufSize));

  next->base = reinterpret_cast<uintptr_t>(buf);
  next->size = bufSize;
  next->maxRecords = maxNumRecords;
  if (buf != nullptr && bufSize != 0 && bufSize >= len) {
    next->used = len;
    next->recordCount = 1;
    next->incompleteCount = complete ? 0 : 1;
    currentBuffer = std::move(next);
    if (zeroFill) std::memset(buf, 0, len);
    return buf;
  }
  ZRPTI_LOG(3, "will drop record, buffer:%p, size:%d, len:%d\n", static_cast<void*>(buf),
            static_cast<int>(bufSize), static_cast<int>(len));
  // Too small to use, but still the client's memory: give it back empty.
  if (buf != nullptr) handOver(std::move(next), TRIGGER_BUFFER_FULL);
  return dropRecord(dropCtx, streamId, complete);
}

void* activity::dropRecord(ZRctx_st* dropCtx, uint32_t streamId, bool complete) {
  // A device record still pending is not lost yet: its completing report
  // arrives without a client record and tries again, so it is counted then.
  if (complete) countDrop(dropCtx, streamId);
  return nullptr;
}

int activity::updateBuffer(void* record, const void* event, uint32_t state) {
  const size_t open = findOpen(record, event);
  // Not open: completed before, or forgotten by a forced flush.
  if (open == SIZE_MAX) return holdsRecord(record) ? 1 : 0;
  if (state != RECORD_STATE_COMPLETE) return 1;
  activity_buffer_mgr_t& buffer = *openRecords_[open].buffer;
  eraseOpenAt(open);
  if (buffer.incompleteCount > 0) buffer.incompleteCount -= 1;
  if (&buffer == currentBuffer.get()) {
    ZRPTI_LOG(1, "_buffer_mgr %p incomplete_cnt:%d\n", static_cast<void*>(&buffer),
              static_cast<int>(buffer.incompleteCount));
    return 1;
  }
  ZRPTI_LOG(1, "buf %p incomplete_cnt:%d\n", reinterpret_cast<void*>(buffer.base),
            static_cast<int>(buffer.incompleteCount));
  if (buffer.incompleteCount != 0) return 1;
  const RetiredIndex::iterator index = findRetired(buffer);
  if (index == retiredIndex_.end()) return 1;  // every open record's buffer is listed
  const RetiredIt it = index->second;
  std::shared_ptr<activity_buffer_mgr_t> done = std::move(*it);
  spareIndexNode_ = retiredIndex_.extract(index);
  retiredList.erase(it);
  retiredCount -= 1;
  handOver(std::move(done), TRIGGER_RETIRED_DONE);
  return 1;
}

bool activity::retire(const std::shared_ptr<activity_buffer_mgr_t>& buffer) {
  try {
    retiredList.push_back(buffer);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A base already listed (a client handing out memory it has not got back)
  // is listed again: each buffer keeps an entry of its own.
  if (spareIndexNode_) {
    spareIndexNode_.key() = buffer->base;
    spareIndexNode_.mapped() = std::prev(retiredList.end());
    retiredIndex_.insert(std::move(spareIndexNode_));
  } else {
    try {
      retiredIndex_.emplace(buffer->base, std::prev(retiredList.end()));
    } catch (const std::bad_alloc&) {
      retiredList.pop_back();
      return false;
    }
  }
  retiredCount += 1;
  return true;
}

activity::RetiredIndex::iterator activity::findRetired(const activity_buffer_mgr_t& buffer) {
  auto [it, end] = retiredIndex_.equal_range(buffer.base);
  while (it != end && it->second->get() != &buffer) ++it;
  return it == end ? retiredIndex_.end() : it;
}

bool activity::holdsRecord(const void* record) const {
  if (currentBuffer && inBuffer(*currentBuffer, record)) return true;
  // Buffers with different bases never overlap (each is the client's memory,
  // not given back while it is ours): only those at the greatest base at or
  // below the record can hold it.
  const auto address = reinterpret_cast<uintptr_t>(record);
  auto it = retiredIndex_.upper_bound(address);
  if (it == retiredIndex_.begin()) return false;
  const uint64_t base = std::prev(it)->first;
  while (it != retiredIndex_.begin() && std::prev(it)->first == base) {
    --it;
    if (inBuffer(**it->second, record)) return true;
  }
  return false;
}

// ---- hand-over -------------------------------------------------------------------------

void activity::handOver(std::shared_ptr<activity_buffer_mgr_t> buffer, uint8_t trigger) {
  // A trigger the processing thread does not take (no thread runs, it was told
  // to stop, or no memory) leaves the buffer with us: it waits in the done list
  // for the next done-list flush, as it does while a flush period is set.
  try {
    TracerUse t;
    if (t->getFlushPeriod() == 0) {
      // Queued under userBufferLock, so buffers reach the thread in the order
      // they were handed over; the thread is woken once the lock is let go
      // (~UserBufferLock), never by a thread that others wait for.
      const bool underLock = t_holdsUserBufferLock;
      if (underLock ? t->queueTrigger(buffer, static_cast<trigger_type_t>(trigger))
                    : t->informFlush(buffer, false, static_cast<trigger_type_t>(trigger))) {
        t_wakeOwed = t_wakeOwed || underLock;
        return;
      }
    }
  } catch (const std::bad_alloc&) {
    // No tracer could be made: keep the buffer.
  }
  appendDone(std::move(buffer));
}

void activity::appendDone(std::shared_ptr<activity_buffer_mgr_t> buffer) {
  std::lock_guard<SpinLock> lock(doneListLock);
  appendDoneLocked(std::move(buffer));
}

void activity::appendDoneLocked(std::shared_ptr<activity_buffer_mgr_t> buffer) {
  try {
    doneList.push_back(std::move(buffer));  // the node is allocated before the move
    doneCount += 1;
    return;
  } catch (const std::bad_alloc&) {
  }
  for (auto& slot : doneOverflow_) {
    if (slot) continue;
    slot = std::move(buffer);
    return;
  }
  ZRPTI_LOG(4, "no memory to keep buffer %p: not delivered\n",
            reinterpret_cast<void*>(buffer->base));
}

std::shared_ptr<activity_buffer_mgr_t> activity::popDone() {
  std::lock_guard<SpinLock> lock(doneListLock);
  if (doneList.empty()) {
    for (auto& slot : doneOverflow_)
      if (slot) return std::move(slot);
    return nullptr;
  }
  std::shared_ptr<activity_buffer_mgr_t> buffer = std::move(doneList.front());
  doneList.pop_front();
  doneCount -= 1;
  return buffer;
}

std::vector<std::shared_ptr<activity_buffer_mgr_t>> activity::takeRetiredForFlush() {
  std::vector<std::shared_ptr<activity_buffer_mgr_t>> taken;
  try {
    taken.reserve(retiredList.size());
  } catch (const std::bad_alloc&) {
    ZRPTI_LOG(4, "no memory to flush the retired buffers: they stay\n");
    return taken;
  }
  forgetRetiredOpenRecords();
  for (auto& buffer : retiredList) taken.push_back(std::move(buffer));
  retiredList.clear();
  retiredIndex_.clear();
  retiredCount = 0;
  return taken;
}

std::shared_ptr<activity_buffer_mgr_t> activity::takeCurrentForFlush(bool forced) {
  if (!currentBuffer || (!forced && currentBuffer->incompleteCount != 0)) return nullptr;
  ZRPTI_LOG(1, "FLUSH active BUFFER [%p, %llu]\n", reinterpret_cast<void*>(currentBuffer->base),
            static_cast<unsigned long long>(currentBuffer->size));
  forgetOpenRecords(*currentBuffer);
  std::shared_ptr<activity_buffer_mgr_t> taken = std::move(currentBuffer);
  currentBuffer.reset();
  return taken;
}

// ---- the client's buffer callbacks ---------------------------------------------------------

std::pair<ZRpti_BufferRequestedFunc, ZRpti_BufferCompletedFunc> activity::exchangeBufferCallbacks(
    ZRpti_BufferRequestedFunc request, ZRpti_BufferCompletedFunc complete) {
  std::lock_guard<SpinLock> serial(callbacksLock_);
  // The completed callback first. The record path loads the request callback
  // (acquire) before it asks for a buffer, and the buffer reaches delivery,
  // which loads the completed callback (acquire), through the trigger queue:
  // a buffer asked of the new request callback is therefore always delivered
  // to the new completed callback (or a later one), never to the callback of
  // a client that did not hand it out. A buffer asked of the old one meanwhile
  // may reach the new completed callback, as every buffer still out does.
  // Release pairs with those acquire loads.
  ZRpti_BufferCompletedFunc oldComplete =
      bufferCompleteFunc.exchange(complete, std::memory_order_acq_rel);
  ZRpti_BufferRequestedFunc oldRequest =
      bufferRequestFunc.exchange(request, std::memory_order_acq_rel);
  return {oldRequest, oldComplete};
}

// ---- fork ------------------------------------------------------------------------------------
//
// The prepare handler takes these locks and the parent or child handler lets
// them go, so they cannot be scoped guards.

bool activity::thisThreadHoldsUserBuffer() { return t_holdsUserBufferLock; }

bool activity::lockUserBufferForFork() {
  // A client forking from its buffer-requested callback: the lock stays with
  // that thread's own guard.
  if (t_holdsUserBufferLock) return false;
  userBufferLock.lock();
  return true;
}

void activity::lockOperationsForFork() { enableMutex_.lock(); }

void activity::lockListsForFork() {
  doneListLock.lock();
  dropListLock_.lock();
  callbacksLock_.lock();
  contextSnapshotMutex_.lock();
}

void activity::unlockAfterFork(bool userBufferTaken) {
  contextSnapshotMutex_.unlock();
  callbacksLock_.unlock();
  dropListLock_.unlock();
  doneListLock.unlock();
  enableMutex_.unlock();
  if (userBufferTaken) userBufferLock.unlock();
}

void activity::resetInChild(std::vector<std::shared_ptr<activity_buffer_mgr_t>> queued,
                            bool locked) {
  if (!locked) {
    new (&enableMutex_) std::mutex();
    new (&userBufferLock) SpinLock();
    new (&doneListLock) SpinLock();
    new (&dropListLock_) SpinLock();
    new (&callbacksLock_) SpinLock();
    new (&contextSnapshotMutex_) std::mutex();
  } else {
    // Threads of the parent that waited for them are not in the child.
    userBufferLock.forgetWaiters();
    doneListLock.forgetWaiters();
    dropListLock_.forgetWaiters();
    callbacksLock_.forgetWaiters();
  }
  auto giveBackEmpty = [this](std::shared_ptr<activity_buffer_mgr_t> buffer) {
    if (!buffer) return;
    buffer->used = 0;
    buffer->recordCount = 0;
    buffer->incompleteCount = 0;
    appendDoneLocked(std::move(buffer));  // doneListLock is held, or made anew
  };
  for (auto& buffer : doneList) {
    buffer->used = 0;
    buffer->recordCount = 0;
    buffer->incompleteCount = 0;
  }
  for (auto& buffer : retiredList) giveBackEmpty(std::move(buffer));
  retiredList.clear();
  retiredIndex_.clear();
  retiredCount = 0;
  giveBackEmpty(std::move(currentBuffer));
  currentBuffer.reset();
  for (auto& buffer : queued) giveBackEmpty(std::move(buffer));
  for (auto& buffer : doneOverflow_) giveBackEmpty(std::move(buffer));
  // A late report of a parent's device record finds no open record and writes nothing.
  std::fill(openRecords_.begin(), openRecords_.end(), OpenRecord{nullptr, nullptr, nullptr});
  openCount_ = 0;
  openUsedSlots_ = 0;
  for (drop_counter_t* n = dropList_.load(std::memory_order_relaxed); n != nullptr; n = n->next)
    n->count.store(0, std::memory_order_relaxed);  // single-threaded here
}

}  // namespace zrpti

// ---- exported operations ---------------------------------------------------------------------

using zrpti::activity;

namespace {
// Set once by the trace tool's start-up; read by every registration.
constinit std::atomic<zrpti::BufferCallbacksReplacedHook> g_callbacksReplacedHook{nullptr};
}  // namespace

void zrpti::setBufferCallbacksReplacedHook(BufferCallbacksReplacedHook hook) {
  g_callbacksReplacedHook.store(hook, std::memory_order_release);  // pairs with the load below
}

ZRptiResult zrptiActivityRegisterCallbacksImpl(ZRpti_BufferRequestedFunc request,
                                               ZRpti_BufferCompletedFunc complete) {
  using namespace zrpti;
  // Made also for a call refused below, as by every registration: the flush
  // calls then answer as they do once activity is set up.
  activity* mgr = activity::getOrCreate();
  // Both are checked before either is stored: a refused call stores neither.
  if (request == nullptr) {
    ZRPTI_LOG(3, "incoming buffer request func pointer is null!\n");
    return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  }
  if (complete == nullptr) {
    ZRPTI_LOG(3, "incoming buffer complete func pointer is null!\n");
    return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  }
  const auto [oldRequest, oldComplete] = mgr->exchangeBufferCallbacks(request, complete);
  if (oldRequest != nullptr)
    ZRPTI_LOG(3, "buffer request func will be overwrited %p->%p\n",
              reinterpret_cast<void*>(oldRequest), reinterpret_cast<void*>(request));
  else
    ZRPTI_LOG(2, "buffer request func will be set to:%p\n", reinterpret_cast<void*>(request));
  if (oldComplete != nullptr)
    ZRPTI_LOG(3, "buffer complete func will be overwrited %p->%p\n",
              reinterpret_cast<void*>(oldComplete), reinterpret_cast<void*>(complete));
  else
    ZRPTI_LOG(2, "buffer complete func will be set to:%p\n", reinterpret_cast<void*>(complete));
  if (oldRequest != nullptr && oldRequest != request) {
    if (auto hook = g_callbacksReplacedHook.load(std::memory_order_acquire)) {
      try {
        hook(oldRequest);
      }
      ZRPTI_CATCH_ESCAPED("the buffer-callbacks-replaced hook")
    }
  }
  return ZRPTI_SUCCESS;
}

namespace {

using namespace zrpti;

void followActivityMask(uint32_t mask) {
  if (HOTSPOT_FOLLOW_PTI_ACTIVITY != 0) zrHotspotSetFeatureMask(mask);
}

// Registers `handler` for `kind` when the tracer has none yet; false (with the
// last error and the log line) when that fails.
bool ensureHandler(tracer& t, ZRpti_ActivityKind kind, ActivityHandler handler) {
  if (t.getActivityHandler(kind) != nullptr) return true;
  const ZRptiResult r = t.registerActivityHandler(kind, handler);
  if (r == ZRPTI_SUCCESS) return true;
  setLastError(r);
  ZRPTI_LOG(3, "zrpti_tracer::registerActivityHandler for kind %d failed\n",
            static_cast<int>(kind));
  return false;
}

// Removes the handler of `kind` once no enable holds it; false on failure.
bool releaseHandler(activity& mgr, tracer& t, ZRpti_ActivityKind kind) {
  if (mgr.stillEnabled(static_cast<uint32_t>(kind))) return true;
  const ZRptiResult r = t.registerActivityHandler(kind, nullptr);
  if (r == ZRPTI_SUCCESS) return true;
  setLastError(r);
  ZRPTI_LOG(3, "disable activity for kind %d failed, reason:%d\n", static_cast<int>(kind),
            static_cast<int>(r));
  return false;
}

void applySwitch(activity& mgr, uint32_t kind, ZRctx_st* ctx, uint8_t isContextSet, bool on) {
  if (isContextSet == 0)
    mgr.setGlobal(kind, on);
  else
    mgr.setForContext(ctx, kind, on);
}

}  // namespace

ZRptiResult zrptiActivityEnableImpl(ZRpti_ActivityKind kind, ZRctx_st* ctx, uint8_t isContextSet) {
  const auto k = static_cast<int32_t>(kind);
  if (k > 53) return withLastError(ZRPTI_ERROR_INVALID_KIND);
  ZRPTI_LOG(2, "zrptiActivityEnable, kind:%d, iscontextSet:%d, context:%p\n", static_cast<int>(k),
            static_cast<int>(isContextSet), static_cast<void*>(ctx));
  if (ZRptiResult refused = refusal(k, true); refused != ZRPTI_SUCCESS)
    return withLastError(refused);
  activity* mgr = activity::getOrCreate();
  if (k <= 0) return ZRPTI_SUCCESS;

  std::lock_guard<std::mutex> serial(mgr->enableMutex_);
  applySwitch(*mgr, static_cast<uint32_t>(k), ctx, isContextSet, true);
  TracerUse t;
  installTracerSlots(*t);
  ActivityHandler handler = handlerForKind(static_cast<uint32_t>(k));
  if (handler == nullptr) {
    ZRPTI_LOG(3, "%s:%d not implemented yet!!!\n", "zrptiActivityEnableImpl", static_cast<int>(k));
    setLastError(ZRPTI_ERROR_API_NOT_IMPLEMENTED);
    ZRPTI_LOG(3, "zrpti_tracer::registerActivityHandler for kind %d failed\n", static_cast<int>(k));
    return ZRPTI_SUCCESS;
  }
  if (!ensureHandler(*t, kind, handler)) return ZRPTI_SUCCESS;
  followActivityMask(0xffffffffu);
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiActivityDisableImpl(ZRpti_ActivityKind kind, ZRctx_st* ctx, uint8_t isContextSet) {
  const auto k = static_cast<int32_t>(kind);
  if (k > 53) return withLastError(ZRPTI_ERROR_INVALID_KIND);
  ZRPTI_LOG(2, "zrptiActivityDisable, kind:%d, iscontextSet:%d, context:%p\n", static_cast<int>(k),
            static_cast<int>(isContextSet), static_cast<void*>(ctx));
  if (ZRptiResult refused = refusal(k, false); refused != ZRPTI_SUCCESS)
    return withLastError(refused);
  activity* mgr = activity::getOrCreate();
  if (k <= 0) return ZRPTI_SUCCESS;

  std::lock_guard<std::mutex> serial(mgr->enableMutex_);
  applySwitch(*mgr, static_cast<uint32_t>(k), ctx, isContextSet, false);
  if (handlerForKind(static_cast<uint32_t>(k)) == nullptr) {
    ZRPTI_LOG(3, "%s:%d not implemented yet!!!\n", "zrptiActivityDisableImpl", static_cast<int>(k));
    setLastError(ZRPTI_ERROR_API_NOT_IMPLEMENTED);
    ZRPTI_LOG(3, "disable activity for kind %d failed, reason:%d\n", static_cast<int>(k),
              static_cast<int>(ZRPTI_ERROR_API_NOT_IMPLEMENTED));
    return ZRPTI_SUCCESS;
  }
  TracerUse t;
  if (!releaseHandler(*mgr, *t, kind)) return ZRPTI_SUCCESS;
  followActivityMask(0);
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiActivityExtraEnableImpl(ZRpti_ActivityKind kind, ZRctx_st* ctx,
                                         uint8_t isContextSet) {
  if (kind != ZRPTI_ACTIVITY_KIND_EXTRA_MARKER) return withLastError(ZRPTI_ERROR_INVALID_KIND);
  ZRPTI_LOG(2, "zrptiActivityExtraEnable, kind:%d, iscontextSet:%d, context:%p\n",
            static_cast<int>(kind), static_cast<int>(isContextSet), static_cast<void*>(ctx));
  activity* mgr = activity::getOrCreate();
  std::lock_guard<std::mutex> serial(mgr->enableMutex_);
  applySwitch(*mgr, ZRPTI_ACTIVITY_KIND_EXTRA_MARKER, ctx, isContextSet, true);
  TracerUse t;
  installTracerSlots(*t);
  ensureHandler(*t, ZRPTI_ACTIVITY_KIND_EXTRA_MARKER, _extra_marker_ActivityHandler);
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiActivityExtraDisableImpl(ZRpti_ActivityKind kind, ZRctx_st* ctx,
                                          uint8_t isContextSet) {
  if (kind != ZRPTI_ACTIVITY_KIND_EXTRA_MARKER) return withLastError(ZRPTI_ERROR_INVALID_KIND);
  ZRPTI_LOG(2, "zrptiActivityExtraDisable, kind:%d, iscontextSet:%d, context:%p\n",
            static_cast<int>(kind), static_cast<int>(isContextSet), static_cast<void*>(ctx));
  activity* mgr = activity::getOrCreate();
  std::lock_guard<std::mutex> serial(mgr->enableMutex_);
  applySwitch(*mgr, ZRPTI_ACTIVITY_KIND_EXTRA_MARKER, ctx, isContextSet, false);
  TracerUse t;
  releaseHandler(*mgr, *t, ZRPTI_ACTIVITY_KIND_EXTRA_MARKER);
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiActivityGetNumDroppedRecordsImpl(ZRctx_st* ctx, uint32_t streamId,
                                                  size_t* dropped) {
  if (dropped == nullptr) return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  activity* mgr = activity::get();
  *dropped = mgr == nullptr ? 0 : mgr->takeDropped(ctx, streamId);
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiActivityRegisterRuntimeTearDownHookImpl(ZRpti_TearDownHook hook) {
  runtime().zrRegisterTearDownHook(hook);
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiToggleActivityAndCallbackImpl(uint8_t on) {
  runtime().zrEnableTracer(on);
  return ZRPTI_SUCCESS;
}
