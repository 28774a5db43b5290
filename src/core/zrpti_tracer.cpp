#include "core/zrpti_tracer.h"

#include <errno.h>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/zrpti_activity.h"
#include "core/zrpti_bytes.h"
#include "core/zrpti_correlation.h"
#include "core/zrpti_debug.h"
#include "core/zrpti_loader.h"
#include "core/zrpti_no_destructor.h"
#include "core/zrpti_no_throw.h"
#include "core/zrpti_result.h"
#include "core/zrpti_tracer_testing.h"
#include "zrplatform/zranalyzer.h"

namespace zrpti {
namespace {

constexpr char kLogSource[] = "zrpti_tracer";

// ---- fatal thread-library failures ---------------------------------------------

[[noreturn]] void dieWith(int rc, const char* callText) {
  errno = rc;
  std::perror(callText);
  std::abort();
}

inline void checkCall(int rc, const char* callText) {
  if (rc != 0) [[unlikely]]
    dieWith(rc, callText);
}

// RAII lock on a pthread mutex; a failing lock or unlock ends the process with
// the call's text.
class PthreadLock {
 public:
  PthreadLock(pthread_mutex_t& mutex, const char* lockText, const char* unlockText)
      : mutex_(mutex), unlockText_(unlockText) {
    checkCall(pthread_mutex_lock(&mutex_), lockText);
  }
  ~PthreadLock() { checkCall(pthread_mutex_unlock(&mutex_), unlockText_); }
  PthreadLock(const PthreadLock&) = delete;
  PthreadLock& operator=(const PthreadLock&) = delete;

 private:
  pthread_mutex_t& mutex_;
  const char* unlockText_;
};

// ---- per-process and per-thread values -------------------------------------------

constinit std::atomic<uint32_t> g_processId{0};        // relaxed: a cache, any thread may fill it
constinit thread_local uint32_t t_kernelThreadId = 0;  // 0 until first needed
constinit thread_local uint32_t t_currentCorrelationId = 0;
// The tracer whose processing thread this is; null on every other thread.
constinit thread_local tracer* t_processingTracer = nullptr;

// A forked child is another process with another thread id: drop the caches.
void refreshIdsInChild() {
  g_processId.store(0, std::memory_order_relaxed);
  t_kernelThreadId = 0;
}

uint32_t cachedProcessId() {
  uint32_t pid = g_processId.load(std::memory_order_relaxed);
  if (pid == 0) [[unlikely]] {
    pid = static_cast<uint32_t>(getpid());
    g_processId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

uint32_t cachedKernelThreadId() {
  if (t_kernelThreadId == 0) [[unlikely]] {
    t_kernelThreadId = static_cast<uint32_t>(syscall(SYS_gettid));
  }
  return t_kernelThreadId;
}

// ---- tracer lifetime: uses, generations, retirement --------------------------------

// Relaxed: only uniqueness matters, nothing is published with the number.
constinit std::atomic<uint64_t> g_nextGeneration{1};

// ---- uses in flight ---------------------------------------------------------------------
//
// A TracerUse counts itself on a slot of its own thread, on one of two sides
// by the parity of the epoch it began in, so that a finalize waits only for
// uses that began before it and is not held up by new ones:
//
//   use:       count += 1 on own slot      finalize:  singleton = null
//              (store -> load order)                  (store -> load order)
//              tracer = singleton                     wait until every slot's
//              ...                                    count of both sides drops
//              count -= 1 (release)                   to 0 once (acquire)
//
// Each side must order its store before its load, or a use could see the
// tracer that finalize then misses. Uses pay only a compiler barrier for
// theirs: finalize orders every thread of the process at once with a
// process-wide barrier (membarrier, private expedited). Where the kernel
// refuses that, each use orders itself with a full fence.
//
// Slots are cache-line sized, never freed, and linked into one append-only
// list; a thread takes one on its first use and gives it back at exit for
// the next thread. A thread that has none (no memory, or using the library
// again while it exits) counts on the shared counts instead.

}  // namespace

struct alignas(64) use_slot_t {
  // Written by the owning thread only (and reset by a forked child).
  std::atomic<uint64_t> uses[2];
  std::atomic<bool> owned;  // taken by exchange (acquire), given back by a release store
  use_slot_t* next;         // written before the slot is linked, then never
};

namespace {

constinit std::atomic<uint64_t> g_useEpoch{0};
// Head of the slot list; pushes are release, walks acquire.
constinit std::atomic<use_slot_t*> g_useSlots{nullptr};
// Uses of threads without a slot: seq_cst read-modify-writes, which order
// themselves before the singleton's load.
constinit std::atomic<uint64_t> g_sharedUses[2]{};
constinit thread_local use_slot_t* t_useSlot = nullptr;
// This thread's uses on the shared counts, for a forked child.
constinit thread_local uint32_t t_sharedUsesByParity[2] = {0, 0};
// The slot went back at thread exit: later uses count on the shared counts.
constinit thread_local bool t_useSlotReturned = false;

// True once the process-wide barrier is registered: uses then need no fence
// of their own. Set by the load-time constructor below, before any use can
// run, and again in a forked child with no other thread alive.
constinit std::atomic<bool> g_lightUses{false};

bool registerProcessBarrier() {
  return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// Priority 101: before the trace tool's start-up (103), the first code that
// may take a use.
__attribute__((constructor(101))) void chooseUseBarrier() {
  g_lightUses.store(registerProcessBarrier(), std::memory_order_relaxed);
}

// The use's half: its count is visible before it reads the singleton.
inline void orderUseBeforeLookup() {
  if (g_lightUses.load(std::memory_order_relaxed)) [[likely]]
    std::atomic_signal_fence(std::memory_order_seq_cst);
  else
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Finalize's half: every thread's counting before this point is visible, and
// every lookup after it sees what finalize stored before it.
void orderAllUsesForFinalize() {
  if (!g_lightUses.load(std::memory_order_relaxed) ||
      syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Gives the slot back when its thread exits.
struct UseSlotReturn {
  bool armed = false;
  ~UseSlotReturn() {
    if (t_useSlot == nullptr) return;
    // Pairs with the acquire exchange of the slot's next owner.
    t_useSlot->owned.store(false, std::memory_order_release);
    t_useSlot = nullptr;
    t_useSlotReturned = true;
  }
};
constinit thread_local UseSlotReturn t_useSlotReturn;

// The calling thread's slot, taken now; null when it gets none.
use_slot_t* claimUseSlot() {
  if (t_useSlotReturned) return nullptr;
  use_slot_t* slot = nullptr;
  for (use_slot_t* s = g_useSlots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (!s->owned.load(std::memory_order_relaxed) &&
        !s->owned.exchange(true, std::memory_order_acquire)) {  // pairs with UseSlotReturn
      slot = s;
      break;
    }
  }
  if (slot == nullptr) {
    slot = new (std::nothrow) use_slot_t{};
    if (slot == nullptr) return nullptr;
    slot->owned.store(true, std::memory_order_relaxed);
    slot->next = g_useSlots.load(std::memory_order_relaxed);
    // Release publishes the slot to the acquire walks.
    while (!g_useSlots.compare_exchange_weak(slot->next, slot, std::memory_order_release,
                                             std::memory_order_relaxed)) {
    }
  }
  t_useSlot = slot;
  t_useSlotReturn.armed = true;  // registers the return at thread exit
  return slot;
}

void waitForZero(const std::atomic<uint64_t>& count) {
  // Acquire pairs with the release decrement of the use that ends.
  for (unsigned spins = 0; count.load(std::memory_order_acquire) != 0; ++spins) {
    if (spins < 64)
      sched_yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Uses of one thread nest, so each slot's count drops to 0 once its uses of
// that side have ended.
void waitForNoUses(uint32_t parity) {
  for (use_slot_t* s = g_useSlots.load(std::memory_order_acquire); s != nullptr; s = s->next)
    waitForZero(s->uses[parity]);
  waitForZero(g_sharedUses[parity]);
}

// Called after the tracer was unpublished.
void drainUses() {
  orderAllUsesForFinalize();
  const uint64_t epoch = g_useEpoch.load(std::memory_order_seq_cst);
  waitForNoUses(static_cast<uint32_t>((epoch + 1) & 1));  // late uses that read an older epoch
  g_useEpoch.fetch_add(1, std::memory_order_seq_cst);     // new uses count on the other side
  waitForNoUses(static_cast<uint32_t>(epoch & 1));
}

// In a forked child, where only the calling thread lives on: the other
// threads' slots are free and empty again, the shared counts hold this
// thread's own, and the barrier is registered anew for the new process.
void resetUsesInChild() {
  for (use_slot_t* s = g_useSlots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (s == t_useSlot) continue;
    s->uses[0].store(0, std::memory_order_relaxed);
    s->uses[1].store(0, std::memory_order_relaxed);
    s->owned.store(false, std::memory_order_relaxed);
  }
  g_sharedUses[0].store(t_sharedUsesByParity[0], std::memory_order_relaxed);
  g_sharedUses[1].store(t_sharedUsesByParity[1], std::memory_order_relaxed);
  g_lightUses.store(registerProcessBarrier(), std::memory_order_relaxed);
}

// Serialises finalize calls.
constinit std::mutex g_finalizeMutex;

// Deliveries are background work: a woken processing thread must not take
// the CPU of the application thread that woke it (the scheduler lets a
// thread that has slept a while preempt the one running), which would hold
// that thread up for a whole delivery, the client's callback included. A
// batch thread runs on an idle CPU at once and otherwise waits for its turn.
// A thread that inherited another policy than the default keeps it.
void runAsBackgroundWork() {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || policy != SCHED_OTHER) return;
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);  // a failure leaves it as it was
}

// Returned by the processing thread after its stop trigger.
constinit char g_threadStoppedMarker = 0;

// Tracers that finalize could not free because its caller was still running
// inside them; kept reachable, never freed.
void retire(tracer* old) {
  static constinit std::mutex retiredMutex;
  static constinit NoDestructor<std::vector<tracer*>> retired;
  std::lock_guard<std::mutex> lock(retiredMutex);
  retired->push_back(old);
}

// ---- kernel names ------------------------------------------------------------------------

// Every distinct kernel name a record was written with, once. Records reach the
// client after finalize and re-enable (a buffer the manager kept), so the pool
// lives for the process: created on first use, never destroyed. Thread safety:
// guarded by g_namePoolMutex, a leaf lock (nothing else is taken under it).
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using NamePool = std::unordered_set<std::string, NameHash, std::equal_to<>>;  // nodes never move
constinit std::mutex g_namePoolMutex;

NamePool& namePoolLocked() {
  static NoDestructor<NamePool> pool;
  return *pool;
}

// ---- the runtime API record ---------------------------------------------------------

// The record and its shared-pointer control block come from one malloc.
// Destroying it logs the release, as the record's deleter always has.
struct ApiRecordBox {
  // The runtime writes the parameter block; everything before it starts at 0,
  // so a field no one writes (callback id and end without a runtime-API
  // handler) reads 0 rather than malloc's leftovers.
  ApiRecordBox() { std::memset(&data, 0, offsetof(zr_runtime_api_data_s, params)); }
  zr_runtime_api_data_s data;
  ~ApiRecordBox() { ZRPTI_LOG(1, "API will release %p\n", static_cast<void*>(&data)); }
};
static_assert(offsetof(ApiRecordBox, data) == 0, "the record is the start of the box");
static_assert(sizeof(ApiRecordBox) == 144);

template <typename T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  template <typename U>
  MallocAllocator(const MallocAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, size_t) noexcept { std::free(p); }
  template <typename U>
  bool operator==(const MallocAllocator<U>&) const noexcept {
    return true;
  }
};

// ---- device-event record fields the tracer touches -----------------------------------

constexpr size_t kEventKindOffset = offsetof(async_activity_record_t, kind);
constexpr size_t kEventCorrelationOffset = offsetof(async_activity_record_t, correlationId);
constexpr size_t kEventCommandOffset = offsetof(async_activity_record_t, commandId);
constexpr size_t kEventContextOffset = offsetof(async_activity_record_t, context);
constexpr size_t kEventClientRecordOffset = offsetof(async_activity_record_t, clientRecord);
constexpr size_t kEventKernelNameOffset = offsetof(async_activity_record_t, kernelName);
// Markers share the header fields up to the client record.
static_assert(offsetof(async_marker_record_t, context) == kEventContextOffset);
static_assert(offsetof(async_marker_record_t, clientRecord) == kEventClientRecordOffset);
static_assert(offsetof(async_marker_data_record_t, context) == kEventContextOffset);
static_assert(offsetof(async_marker_data_record_t, clientRecord) == kEventClientRecordOffset);

// Asked only once the kind's handler was found installed.
bool askKindHook(const tracer& t, ZRpti_ActivityKind kind, ZRctx_st* ctx) {
  KindHook hook = t.getKindHook();
  const bool wanted = hook == &_is_kind_hook ? kindWantedWithHandler(kind, ctx)
                                             : hook != nullptr && hook(kind, ctx);
  ZRPTI_LOG(1, "isHookCheck, kind:%d, context:%p, ret:%d\n", static_cast<int>(kind),
            static_cast<void*>(ctx), wanted ? 1 : 0);
  return wanted;
}

// Calls a handler, timed for the analyzer when its switch is on.
void* callTimed(ActivityHandler handler, const void* record, const char* hotspotName) {
  if (HOTSPOT_CUSTOMIZE_LEVEL0 == 0) return handler(record);
  const uint64_t start = zrHotspotNow();
  void* result = handler(record);
  zrHotspotAdd(hotspotName, start, zrHotspotNow(), 0);
  return result;
}

bool isKernelKind(uint32_t kind) {
  return kind == ZRPTI_ACTIVITY_KIND_KERNEL || kind == ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
}

// The client's timestamp source. One that throws gives no time: the
// real-time clock stands in, as when none is registered.
[[gnu::noinline]] uint64_t clientTimestamp(TimestampGenerator generator) {
  uint64_t now = 0;
  if (callClient(client_callback_t::kTimestamp, [&] { now = generator(); })) return now;
  return _defaultTimestampGenerator();
}

}  // namespace

// ---- free functions -------------------------------------------------------------------

uint64_t _defaultTimestampGenerator() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

timespec flushDeadline(const timespec& now, uint32_t periodMs) {
  constexpr long kNsPerSecond = 1000000000L;
  timespec deadline{};
  deadline.tv_sec = now.tv_sec + static_cast<time_t>(periodMs / 1000);
  long nanoseconds = now.tv_nsec + static_cast<long>(periodMs % 1000) * 1000000L;
  if (nanoseconds >= kNsPerSecond) {
    deadline.tv_sec += 1;
    nanoseconds -= kNsPerSecond;
  }
  deadline.tv_nsec = nanoseconds;
  return deadline;
}

// ---- TracerUse ----------------------------------------------------------------------------

TracerUse::TracerUse() {
  parity_ = static_cast<uint32_t>(g_useEpoch.load(std::memory_order_seq_cst) & 1);
  use_slot_t* slot = t_useSlot;
  if (slot == nullptr) [[unlikely]]
    slot = claimUseSlot();
  slot_ = slot;
  if (slot != nullptr) [[likely]] {
    std::atomic<uint64_t>& count = slot->uses[parity_];
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    orderUseBeforeLookup();  // see "uses in flight"
  } else {
    g_sharedUses[parity_].fetch_add(1, std::memory_order_seq_cst);
    ++t_sharedUsesByParity[parity_];
  }
  try {
    tracer_ = tracer::instance();
  } catch (...) {
    end();
    throw;
  }
}

TracerUse::~TracerUse() { end(); }

void TracerUse::end() {
  // Release pairs with finalize's acquire loads of the counts: everything this
  // use did happens before the tracer is deleted.
  if (slot_ != nullptr) {
    std::atomic<uint64_t>& count = slot_->uses[parity_];
    count.store(count.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  } else {
    --t_sharedUsesByParity[parity_];
    g_sharedUses[parity_].fetch_sub(1, std::memory_order_release);
  }
}

// ---- tracer: creation --------------------------------------------------------------------

tracer* tracer::create() {
  std::lock_guard<std::mutex> lock(_mutex);
  // seq_cst: see "uses in flight".
  tracer* current = _instance.load(std::memory_order_seq_cst);
  if (current == nullptr) {
    current = new tracer();
    _instance.store(current, std::memory_order_seq_cst);
  }
  return current;
}

tracer::tracer() : _generation(g_nextGeneration.fetch_add(1, std::memory_order_relaxed)) {}

tracer::~tracer() {
  if (!_syncObjectsInitialised) return;
  pthread_mutex_destroy(&_process_mutex);
  pthread_cond_destroy(&_process_cond);
  pthread_cond_destroy(&_flush_cond);
  pthread_mutex_destroy(&_flush_mutex);
}

// ---- tracer: registration -----------------------------------------------------------------

ZRptiResult tracer::registerActivityHandler(ZRpti_ActivityKind kind, ActivityHandler handler) {
  const int index = static_cast<int>(kind);
  if (index <= 0 || index >= kActivityKindCount) return ZRPTI_ERROR_INVALID_KIND;
  std::lock_guard<std::mutex> registration(_registrationMutex);
  if (handler == nullptr) {
    removeActivityHandlerLocked(index);
    return ZRPTI_SUCCESS;
  }
  // Flags and the table change only under _registrationMutex (relaxed reads
  // here); the runtime paths read the table with acquire.
  if (_activityHandlers[index].load(std::memory_order_relaxed) != nullptr) {
    ZRPTI_LOG(3, "activity handler for %d already registered\n", index);
    return ZRPTI_ERROR_INVALID_OPERATION;
  }
  _activityHandlers[index].store(handler,
                                 std::memory_order_release);  // pairs with getActivityHandler
  if (_activityRegistered.load(std::memory_order_relaxed)) return ZRPTI_SUCCESS;
  _activityRegistered.store(true, std::memory_order_relaxed);
  ZRPTI_LOG(2, "%s\n", "startProcessThread");
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_syncObjectsReady.load(std::memory_order_relaxed) && !_retired) startProcessThreadLocked();
  }
  const ZrrApi& rt = runtime();
  rt.zrRegisterTracerEventCallback(&_event_id_callback, &_event_report_callback, nullptr);
  if (_apiCallbackRegistered.load(std::memory_order_relaxed)) return ZRPTI_SUCCESS;
  rt.zrRegisterTracerCallback(&zrpti_runtime_api_callback);
  rt.zrEnableTracer(1);
  return ZRPTI_SUCCESS;
}

void tracer::removeActivityHandlerLocked(int index) {
  _activityHandlers[index].store(nullptr,
                                 std::memory_order_release);  // pairs with getActivityHandler
  for (int k = 1; k < kActivityKindCount; ++k)
    if (_activityHandlers[k].load(std::memory_order_relaxed) != nullptr) return;
  // The runtime is told once, when the last handler goes.
  if (!_activityRegistered.exchange(false, std::memory_order_relaxed)) return;
  if (_apiCallbackRegistered.load(std::memory_order_relaxed)) return;
  const ZrrApi& rt = runtime();
  rt.zrRemoveTracerCallback();
  rt.zrEnableTracer(0);
}

ZRptiResult tracer::registerCallbackHandler(CallbackApiHandler handler) {
  std::lock_guard<std::mutex> registration(_registrationMutex);
  if (_callbackHandler.load(std::memory_order_relaxed) != nullptr) {
    if (handler != nullptr) {
      ZRPTI_LOG(3, "callback handler for already registered for tracer\n");
      return ZRPTI_ERROR_INVALID_OPERATION;
    }
    _callbackHandler.store(nullptr, std::memory_order_release);  // pairs with getCallbackHandler
    return ZRPTI_SUCCESS;
  }
  _callbackHandler.store(handler, std::memory_order_release);  // pairs with getCallbackHandler
  if (handler != nullptr && !_apiCallbackRegistered.load(std::memory_order_relaxed)) {
    _apiCallbackRegistered.store(true, std::memory_order_relaxed);
    if (!_activityRegistered.load(std::memory_order_relaxed)) {
      const ZrrApi& rt = runtime();
      rt.zrRegisterTracerCallback(&zrpti_runtime_api_callback);
      rt.zrEnableTracer(1);
    }
  }
  return ZRPTI_SUCCESS;
}

void tracer::disableActivity() {
  std::lock_guard<std::mutex> registration(_registrationMutex);
  if (!_activityRegistered.load(std::memory_order_relaxed)) return;
  for (int k = 1; k < kActivityKindCount; ++k) removeActivityHandlerLocked(k);
}

void tracer::disableCallback() {
  std::lock_guard<std::mutex> registration(_registrationMutex);
  if (!_apiCallbackRegistered.exchange(false, std::memory_order_relaxed)) return;
  _callbackHandler.store(nullptr, std::memory_order_release);  // pairs with getCallbackHandler
  if (_activityRegistered.load(std::memory_order_relaxed)) return;
  const ZrrApi& rt = runtime();
  rt.zrRemoveTracerCallback();
  rt.zrEnableTracer(0);
  ZRPTI_LOG(2, "tracer disabled!!!\n");
}

// Single stores and loads: each slot is read on its own, nothing is published with it.
void tracer::setRecordFlushHandler(RecordFlushHandler handler) {
  _recordFlushHandler.store(handler, std::memory_order_release);  // pairs with dispatch
}
RecordFlushHandler tracer::getRecordFlushHandler() const {
  return _recordFlushHandler.load(std::memory_order_acquire);  // pairs with the setter
}
void tracer::setDoneListFlushHandler(DoneListFlushHandler handler) {
  _doneListFlushHandler.store(handler, std::memory_order_release);  // pairs with runDoneListFlush
}
DoneListFlushHandler tracer::getDoneListFlushHandler() const {
  return _doneListFlushHandler.load(std::memory_order_acquire);  // pairs with the setter
}
void tracer::setKindHook(KindHook hook) {
  _kindHook.store(hook, std::memory_order_release);  // pairs with getKindHook
}

// ---- tracer: clocks, ids, switches --------------------------------------------------------

void tracer::setTimestampGenerator(TimestampGenerator generator) {
  if (generator == nullptr) generator = &_defaultTimestampGenerator;
  _timestampGenerator.store(generator, std::memory_order_release);  // pairs with timestamp()
}

TimestampGenerator tracer::getTimestampGenerator() const {
  return _timestampGenerator.load(std::memory_order_acquire);  // pairs with the setter
}

uint64_t tracer::timestamp() const {
  const TimestampGenerator generator =
      _timestampGenerator.load(std::memory_order_acquire);  // pairs with the setter
  // The default called directly: the runtime callback then reads the clock inline.
  if (generator == &_defaultTimestampGenerator) [[likely]]
    return _defaultTimestampGenerator();
  return clientTimestamp(generator);
}

uint64_t tracer::getThreadId() const {
  if (_threadIdType.load(std::memory_order_relaxed) == 0)  // a plain setting
    return static_cast<uint64_t>(pthread_self());
  return cachedKernelThreadId();
}

tracer::ThreadIdTypeChange tracer::setThreadIdType(uint32_t type) {
  std::lock_guard<std::mutex> lock(_mutex);
  const uint32_t previous = _threadIdType.exchange(type, std::memory_order_relaxed);
  return {previous, _threadRunning};
}

uint32_t tracer::getThreadIdType() const { return _threadIdType.load(std::memory_order_relaxed); }

uint32_t tracer::currentCorrelationId() { return t_currentCorrelationId; }

// The period is a plain setting read at each wait; nothing is published with it.
void tracer::setFlushPeriod(uint32_t milliseconds) {
  _flushPeriod.store(milliseconds, std::memory_order_relaxed);
}
uint32_t tracer::getFlushPeriod() const { return _flushPeriod.load(std::memory_order_relaxed); }

void tracer::setSyncNeeded() {
  _syncNeeded.store(true, std::memory_order_relaxed);  // a request flag; consumed by exchange
}

bool tracer::processThreadRunning() {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_restartAfterFork.load(std::memory_order_relaxed)) [[unlikely]]
    return restartAfterForkLocked();
  return _threadRunning;
}

const char* tracer::keepName(const char* name) {
  // A thread launches the same few kernels over and over: the names it pooled
  // last are found again without the pool's lock, which threads launching at
  // once would otherwise queue on. Pooled names are never freed, so the
  // pointers stay valid.
  struct Recent {
    const char* pooled;
    size_t length;
  };
  constexpr size_t kRecent = 8;
  static constinit thread_local Recent t_recent[kRecent] = {};
  static constinit thread_local size_t t_nextRecent = 0;
  const std::string_view wanted(name);
  for (const Recent& r : t_recent)
    if (r.pooled != nullptr && std::string_view(r.pooled, r.length) == wanted) return r.pooled;

  std::lock_guard<std::mutex> lock(g_namePoolMutex);
  try {
    NamePool& pool = namePoolLocked();
    auto it = pool.find(wanted);
    if (it == pool.end()) it = pool.emplace(name).first;
    t_recent[t_nextRecent++ % kRecent] = {it->c_str(), it->size()};
    return it->c_str();
  } catch (const std::bad_alloc&) {
    ZRPTI_LOG(4, "%s: no memory to keep kernel name\n", "_event_report_callback");
    return nullptr;
  }
}

// ---- processing thread ----------------------------------------------------------------------

void tracer::startProcessThreadLocked() {
  // A thread started again in a forked child finds them made already.
  if (!_syncObjectsInitialised) {
    checkCall(pthread_mutex_init(&_process_mutex, nullptr),
              "pthread_mutex_init(&_process_mutex, NULL)");
    checkCall(pthread_cond_init(&_process_cond, nullptr),
              "pthread_cond_init(&_process_cond, NULL)");
    checkCall(pthread_cond_init(&_flush_cond, nullptr), "pthread_cond_init(&_flush_cond, NULL)");
    checkCall(pthread_mutex_init(&_flush_mutex, nullptr),
              "pthread_mutex_init(&_flush_mutex, NULL)");
    _syncObjectsInitialised = true;
  }
  pthread_attr_t threadAttr;
  checkCall(pthread_attr_init(&threadAttr), "pthread_attr_init(&threadAttr)");
  checkCall(pthread_create(&_process_thread, &threadAttr, _tracerProcesser, this),
            "pthread_create(&_process_thread, &threadAttr, _tracerProcesser, this)");
  pthread_attr_destroy(&threadAttr);
  _threadRunning = true;
  // Published only now that the objects exist; pairs with informFlush's acquire load.
  _syncObjectsReady.store(true, std::memory_order_release);
}

void tracer::releaseProcessThreadLocked(bool onProcessingThread) {
  if (!_threadRunning) return;
  if (onProcessingThread) {
    // It cannot join itself: it ends on its own after the stop trigger.
    checkCall(pthread_detach(_process_thread), "pthread_detach(_process_thread)");
  } else {
    void* exitValue = nullptr;
    checkCall(pthread_join(_process_thread, &exitValue), "pthread_join(_process_thread, NULL)");
    if (exitValue != &g_threadStoppedMarker)
      ZRPTI_LOG(4, "consumer thread wasn't stopped correctly\n");
  }
  _threadRunning = false;
  _syncObjectsReady.store(false, std::memory_order_release);  // informFlush is a no-op from here
}

size_t tracer::pendingTriggers() {
  if (!_syncObjectsReady.load(std::memory_order_acquire)) return 0;  // pairs with thread start
  PthreadLock lock(_process_mutex, "pthread_mutex_lock(&_process_mutex)",
                   "pthread_mutex_unlock(&_process_mutex)");
  return _informQueue.size();
}

bool tracer::informFlush(std::shared_ptr<activity_buffer_mgr_t> mgr, bool sync,
                         trigger_type_t type) {
  return post(std::move(mgr), sync, type, true);
}

bool tracer::queueTrigger(std::shared_ptr<activity_buffer_mgr_t> mgr, trigger_type_t type) {
  return post(std::move(mgr), false, type, false);
}

void tracer::wakeProcessingThread() {
  if (!_syncObjectsReady.load(std::memory_order_acquire)) return;  // pairs with thread start
  // Without _process_mutex: the trigger was queued under it, and the thread
  // looks at the queue under it before every wait, so it cannot miss it.
  checkCall(pthread_cond_signal(&_process_cond), "pthread_cond_signal(&_process_cond)");
}

bool tracer::post(std::shared_ptr<activity_buffer_mgr_t> mgr, bool sync, trigger_type_t type,
                  bool wake) {
  ZRPTI_LOG(1, "%s buffer manager:%p, triggerType:%d\n", "informFlush",
            static_cast<void*>(mgr.get()), static_cast<int>(type));
  if (!_syncObjectsReady.load(std::memory_order_acquire)) {  // pairs with thread start
    // In a forked child the first trigger brings the thread back.
    if (!_restartAfterFork.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(_mutex);
    if (!restartAfterForkLocked()) return false;
  }
  if (sync && t_processingTracer == this) {
    // A client flushing or finalizing from its buffer callback: waiting here
    // would wait for ourselves.
    ZRPTI_LOG(3, "%s on the processing thread: trigger %d queued without waiting\n", "informFlush",
              static_cast<int>(type));
    sync = false;
  }
  uint64_t seq = 0;
  {
    PthreadLock lock(_process_mutex, "pthread_mutex_lock(&_process_mutex)",
                     "pthread_mutex_unlock(&_process_mutex)");
    if (_stopRequested) return false;  // the thread takes nothing after its stop trigger
    try {
      _informQueue.push_back(
          {std::move(mgr), type, static_cast<uint8_t>(sync ? 1 : 0), _postedSeq + 1});
    } catch (const std::bad_alloc&) {
      ZRPTI_LOG(4, "%s: no memory to queue trigger %d\n", "informFlush", static_cast<int>(type));
      return false;
    }
    seq = ++_postedSeq;
    if (type == TRIGGER_STOP) _stopRequested = true;
    if (wake) checkCall(pthread_cond_signal(&_process_cond), "pthread_cond_signal(&_process_cond)");
  }
  if (!sync) return true;
  ZRPTI_LOG(1, "wait_flush_done\n");
  PthreadLock lock(_flush_mutex, "pthread_mutex_lock(&_flush_mutex)",
                   "pthread_mutex_unlock(&_flush_mutex)");
  // Until this very trigger is handled: a spurious wake-up, or the broadcast
  // for another caller's trigger, goes round again.
  while (_handledSeq < seq && !_threadExited)
    checkCall(pthread_cond_wait(&_flush_cond, &_flush_mutex),
              "pthread_cond_wait(&_flush_cond, &_flush_mutex)");
  return true;
}

void tracer::runDoneListFlush(bool onTrigger) {
  DoneListFlushHandler handler = getDoneListFlushHandler();
  if (handler == nullptr) {
    if (onTrigger)
      ZRPTI_LOG(4, "COND_INFORM | done buffer list flush handler is null\n");
    else
      ZRPTI_LOG(4, "done buffer list flush handler is null\n");
    return;
  }
  if (onTrigger)
    ZRPTI_LOG(1, "COND_INFORM | done buffer list flush handler:%p\n",
              reinterpret_cast<void*>(handler));
  else
    ZRPTI_LOG(1, "done buffer list flush handler:%p\n", reinterpret_cast<void*>(handler));
  handler();
}

void tracer::dispatch(const trigger_t& trigger) {
  switch (trigger.type) {
    case TRIGGER_BUFFER_FULL:
    case TRIGGER_RETIRED_DONE:
    case TRIGGER_FORCED_RETIRED:
    case TRIGGER_ACTIVE_BUFFER: {
      RecordFlushHandler handler = getRecordFlushHandler();
      if (handler == nullptr) {
        ZRPTI_LOG(4, "activity record flush handler is null\n");
        break;
      }
      ZRPTI_LOG(1, "activity records flush handler:%p\n", reinterpret_cast<void*>(handler));
      const bool timed = HOTSPOT_CUSTOMIZE_LEVEL0 != 0;
      const uint64_t start = timed ? zrHotspotNow() : 0;
      if (trigger.mgr) handler(trigger.mgr);
      if (timed) zrHotspotAdd("tracer::flush_record", start, zrHotspotNow(), 0);
      break;
    }
    case TRIGGER_PERIOD_SET:
    case TRIGGER_DONE_LIST:
    case TRIGGER_STOP:
      runDoneListFlush(true);
      break;
    default:  // empty passes and barriers
      break;
  }
}

void* tracer::_tracerProcesser(void* arg) {
  auto* obj = static_cast<tracer*>(arg);
  t_processingTracer = obj;
  runAsBackgroundWork();
  for (;;) {
    trigger_t trigger{nullptr, TRIGGER_NONE, 0, 0};
    bool waitedWithDeadline = false;
    {
      PthreadLock lock(obj->_process_mutex, "pthread_mutex_lock(&(obj->_process_mutex))",
                       "pthread_mutex_unlock(&(obj->_process_mutex))");
      if (obj->_informQueue.empty()) {
        uint32_t period = obj->getFlushPeriod();
        if (period == 0) {
          pthread_cond_wait(&obj->_process_cond, &obj->_process_mutex);
          // Set meanwhile: one timed wait before the timeout flush. Not when a
          // trigger is queued already: the wake-ups sent for it may all be
          // spent, and the wait would hold it, and a caller waiting for it,
          // for a whole period. The next pass takes it.
          period = obj->_informQueue.empty() ? obj->getFlushPeriod() : 0;
        }
        if (period != 0) {
          timespec now{};
          clock_gettime(CLOCK_REALTIME, &now);
          const timespec deadline = flushDeadline(now, period);
          pthread_cond_timedwait(&obj->_process_cond, &obj->_process_mutex, &deadline);
          waitedWithDeadline = true;
        }
      } else {
        trigger = std::move(obj->_informQueue.front());
        obj->_informQueue.pop_front();
      }
    }
    if (waitedWithDeadline) {
      // Timed out or signalled: either way finished buffers go out now, and a
      // trigger that arrived meanwhile is taken in the next pass.
      ZRPTI_LOG(1, "COND_TIMEOUT\n");
      try {
        obj->runDoneListFlush(false);
      }
      ZRPTI_CATCH_ESCAPED("the processing thread's timed flush")
      continue;
    }
    ZRPTI_LOG(1, "COND_INFORM | wake up by informFlush, type:%d\n", static_cast<int>(trigger.type));
    // A flush handler that throws loses nothing more than that delivery: the
    // trigger counts as handled. (The client's completed callback is caught
    // where it is called, and the delivery goes on.)
    try {
      obj->dispatch(trigger);
    }
    ZRPTI_CATCH_ESCAPED("the processing thread's flush")
    if (trigger.sync != 0) {
      ZRPTI_LOG(1, "inform need sync\n");
      PthreadLock lock(obj->_flush_mutex, "pthread_mutex_lock(&obj->_flush_mutex)",
                       "pthread_mutex_unlock(&obj->_flush_mutex)");
      obj->_handledSeq = trigger.seq;
      checkCall(pthread_cond_broadcast(&obj->_flush_cond),
                "pthread_cond_broadcast(&obj->_flush_cond)");
    }
    trigger.mgr.reset();
    ZRPTI_LOG(1, "one inform processed\n");
    if (trigger.type == TRIGGER_STOP) break;
  }
  // Nothing is taken after the stop trigger; release anyone still waiting.
  {
    PthreadLock lock(obj->_flush_mutex, "pthread_mutex_lock(&obj->_flush_mutex)",
                     "pthread_mutex_unlock(&obj->_flush_mutex)");
    obj->_threadExited = true;
    checkCall(pthread_cond_broadcast(&obj->_flush_cond),
              "pthread_cond_broadcast(&obj->_flush_cond)");
  }
  t_processingTracer = nullptr;
  return &g_threadStoppedMarker;
}

// ---- runtime-facing callbacks ------------------------------------------------------------------

namespace {

// The allocation call: one record per runtime API call. Apart from the entry
// and exit calls, which then save only the registers they need themselves.
[[gnu::noinline, gnu::flatten]] std::shared_ptr<void> newApiRecord(tracer& t) {
  if (t.takeSyncNeeded()) runtime().zrTracerSynchronize();
  std::shared_ptr<ApiRecordBox> box;
  try {
    box = std::allocate_shared<ApiRecordBox>(MallocAllocator<ApiRecordBox>());
  } catch (const std::bad_alloc&) {
    ZRPTI_LOG(4, "%s: no memory for the API record\n", "zrpti_runtime_api_callback");
    return {};
  }
  zr_runtime_api_data_s& data = box->data;
  ZRPTI_LOG(1, "tracer allocated api_data_ptr:%p\n", static_cast<void*>(&data));
  data.site = kApiSiteEnter;
  data.processId = cachedProcessId();
  data.threadId = cachedKernelThreadId();  // the kernel id, whatever the thread-id type
  data.correlationId = static_cast<uint32_t>(correlationIdIncrement());
  data.start = t.timestamp();
  return box;  // the box starts with the record
}

// The body of zrpti_runtime_api_callback.
[[gnu::always_inline]] inline std::shared_ptr<void> onRuntimeApi(unsigned long cbid,
                                                                 std::shared_ptr<void>& record) {
  const char* name = apiName(static_cast<uint32_t>(cbid));
  ZRPTI_LOG(1, "runtime API:%s\n", name != nullptr ? name : "<unknown>");
  TracerUse t;
  if (!record) return newApiRecord(*t);

  auto* data = static_cast<zr_runtime_api_data_s*>(record.get());
  if (CallbackApiHandler handler = t->getCallbackHandler())
    handler(cbid, data->correlationId, data);  // its answer is not used
  if (data->site == kApiSiteEnter) {
    t_currentCorrelationId = data->correlationId;
    if (ActivityHandler handler = t->getActivityHandler(ZRPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION)) {
      if (askKindHook(*t, ZRPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION, data->context)) handler(data);
    }
  } else if (data->site == kApiSiteExit) {
    if (ActivityHandler handler = t->getActivityHandler(ZRPTI_ACTIVITY_KIND_RUNTIME)) {
      if (askKindHook(*t, ZRPTI_ACTIVITY_KIND_RUNTIME, data->context)) {
        data->cbid = static_cast<uint32_t>(cbid);
        data->end = t->timestamp();
        callTimed(handler, data, "_API_report_callback");
      }
    }
  }
  return {};
}

}  // namespace

// Flattened: runs three times per traced API call, and its helpers (the use
// count, the hook question) are a few instructions each. What escapes (no
// memory for a tracer) is logged: the call goes on untraced, or with its
// record as far as it got. The client's callbacks called from here (the
// subscribers, the timestamp source, the buffer-requested callback) are
// caught where they are called (zrpti_no_throw.h).
__attribute__((flatten)) std::shared_ptr<void> zrpti_runtime_api_callback(
    unsigned long cbid, std::shared_ptr<void> record) {
  try {
    return onRuntimeApi(cbid, record);
  }
  ZRPTI_CATCH_ESCAPED("zrpti_runtime_api_callback")
  return {};
}

void _event_id_callback(uint32_t* correlationId) {
  if (correlationId == nullptr) {
    ZRPTI_LOG(3, "null ptr received in %s\n", "_event_id_callback");
    return;
  }
  if (*correlationId == 0) *correlationId = t_currentCorrelationId;
}

// What escapes (no memory for a tracer) is logged; the event goes on without
// a record (a first report) or its record stays open (a later one) until a
// forced flush hands its buffer over.
void _event_report_callback(void* eventRecord, void* /*second*/) try {
  ZRPTI_LOG(1, "%s enter\n", "_event_report_callback");
  if (eventRecord == nullptr) {
    ZRPTI_LOG(3, "null ptr received in %s\n", "_event_report_callback");
    return;
  }
  const uint32_t kind = loadAt<uint32_t>(eventRecord, kEventKindOffset);
  auto* ctx = loadAt<ZRctx_st*>(eventRecord, kEventContextOffset);
  TracerUse t;
  // A kind outside the table has no handler.
  ActivityHandler handler = t->getActivityHandler(static_cast<ZRpti_ActivityKind>(kind));
  if (handler == nullptr || !askKindHook(*t, static_cast<ZRpti_ActivityKind>(kind), ctx)) {
    ZRPTI_LOG(3, "%s is called for kind %d while handler is null, ctx:%p\n",
              "_event_report_callback", static_cast<int>(kind), static_cast<void*>(ctx));
    return;
  }
  const char* runtimeName = nullptr;
  bool pooledName = false;
  if (loadAt<void*>(eventRecord, kEventClientRecordOffset) == nullptr) {
    ZRPTI_LOG(1, "co_id: %d, cmd_id:%d\n",
              static_cast<int>(loadAt<uint32_t>(eventRecord, kEventCorrelationOffset)),
              static_cast<int>(loadAt<uint32_t>(eventRecord, kEventCommandOffset)));
    if (isKernelKind(kind)) {
      // The runtime's copy of the name dies with its event; records keep the
      // pooled one (null when it could not be pooled, never the runtime's).
      runtimeName = loadAt<const char*>(eventRecord, kEventKernelNameOffset);
      if (runtimeName != nullptr) {
        storeAt(eventRecord, kEventKernelNameOffset, tracer::keepName(runtimeName));
        pooledName = true;
      }
    }
  }
  void* clientRecord = callTimed(handler, eventRecord, "_event_report_callback");
  // No record points at the pooled copy: the event goes on with the runtime's
  // own name, so a later report never depends on our pool.
  if (pooledName && clientRecord == nullptr)
    storeAt(eventRecord, kEventKernelNameOffset, runtimeName);
  storeAt(eventRecord, kEventClientRecordOffset, clientRecord);
}
ZRPTI_CATCH_ESCAPED("_event_report_callback")

// ---- fork ------------------------------------------------------------------------------------
//
// The prepare handler takes these locks and the parent or child handler lets
// them go, so they cannot be scoped guards.

bool tracer::insideLibrary() {
  // The thread's own counts: nonzero while a TracerUse of it is alive.
  const use_slot_t* slot = t_useSlot;
  if (slot != nullptr && (slot->uses[0].load(std::memory_order_relaxed) |
                          slot->uses[1].load(std::memory_order_relaxed)) != 0)
    return true;
  return (t_sharedUsesByParity[0] | t_sharedUsesByParity[1]) != 0 || t_processingTracer != nullptr;
}

bool tracer::lockFinalizeForFork(bool wait) {
  if (!wait) return g_finalizeMutex.try_lock();
  g_finalizeMutex.lock();
  return true;
}

tracer* tracer::lockRegistrationForFork() {
  // Deletion waits for finalize, and finalize waits for a forking thread that
  // did not take its mutex: only a first tracer can appear meanwhile
  // (resetInChild deals with it).
  tracer* t = _instance.load(std::memory_order_seq_cst);
  if (t != nullptr) t->_registrationMutex.lock();
  return t;
}

void tracer::lockQueuesForFork() {
  _mutex.lock();
  // Fixed from here: creation and the unpublishing by finalize take _mutex.
  tracer* t = _instance.load(std::memory_order_seq_cst);
  if (t != nullptr && t->_syncObjectsInitialised) {
    checkCall(pthread_mutex_lock(&t->_flush_mutex), "pthread_mutex_lock(&_flush_mutex)");
    checkCall(pthread_mutex_lock(&t->_process_mutex), "pthread_mutex_lock(&_process_mutex)");
  }
  g_namePoolMutex.lock();
}

void tracer::unlockQueuesAfterFork() {
  g_namePoolMutex.unlock();
  if (tracer* t = _instance.load(std::memory_order_seq_cst)) {
    if (t->_syncObjectsInitialised) {
      checkCall(pthread_mutex_unlock(&t->_process_mutex), "pthread_mutex_unlock(&_process_mutex)");
      checkCall(pthread_mutex_unlock(&t->_flush_mutex), "pthread_mutex_unlock(&_flush_mutex)");
    }
  }
  _mutex.unlock();
}

void tracer::unlockOperationsAfterFork(tracer* lockedTracer, bool finalizeTaken) {
  if (lockedTracer != nullptr) lockedTracer->_registrationMutex.unlock();
  if (finalizeTaken) g_finalizeMutex.unlock();
}

std::vector<std::shared_ptr<activity_buffer_mgr_t>> tracer::resetInChild(tracer* lockedTracer,
                                                                         bool finalizeTaken) {
  refreshIdsInChild();
  // Uses held by threads that did not survive the fork would never end and
  // hold finalize up for ever: only this thread's own remain.
  resetUsesInChild();
  // Held by a finalize on another thread, which the child does not have.
  if (!finalizeTaken) new (&g_finalizeMutex) std::mutex();

  std::vector<std::shared_ptr<activity_buffer_mgr_t>> inherited;
  tracer* t = _instance.load(std::memory_order_seq_cst);
  if (t == nullptr) return inherited;
  // Created after the prepare handler looked: a thread of the parent may have held it.
  if (t != lockedTracer) new (&t->_registrationMutex) std::mutex();

  // Triggers posted in the parent are the parent's to handle; their buffers go
  // back to the child's client empty (activity::resetInChild).
  try {
    for (trigger_t& trigger : t->_informQueue)
      if (trigger.mgr) inherited.push_back(std::move(trigger.mgr));
  } catch (const std::bad_alloc&) {
    ZRPTI_LOG(4, "no memory to give back every buffer of %zu triggers after fork\n",
              t->_informQueue.size());
  }
  t->_informQueue.clear();
  t->_handledSeq = t->_postedSeq;
  t->_stopRequested = false;
  t->_threadExited = false;
  if (t->_syncObjectsInitialised) {
    // Threads of the parent may have been waiting on them; no one waits in the child.
    checkCall(pthread_cond_init(&t->_process_cond, nullptr),
              "pthread_cond_init(&_process_cond, NULL)");
    checkCall(pthread_cond_init(&t->_flush_cond, nullptr), "pthread_cond_init(&_flush_cond, NULL)");
  }
  // Only the forking thread lives on: unless it is the processing thread
  // itself (a client forking from its buffer callback), the thread is gone.
  if (t->_threadRunning && t_processingTracer != t) {
    t->_threadRunning = false;
    t->_syncObjectsReady.store(false, std::memory_order_release);
    t->_restartAfterFork.store(true, std::memory_order_relaxed);  // under _mutex
  }
  return inherited;
}

bool tracer::restartAfterForkLocked() {
  if (_restartAfterFork.exchange(false, std::memory_order_relaxed) && !_threadRunning &&
      !_retired) {
    ZRPTI_LOG(2, "%s after fork\n", "startProcessThread");
    startProcessThreadLocked();
  }
  return _threadRunning;
}

namespace testing {

tracer* PeekTracerForTesting() { return tracer::_instance.load(std::memory_order_seq_cst); }

void UseFullFencesForTesting() { g_lightUses.store(false, std::memory_order_relaxed); }

}  // namespace testing

}  // namespace zrpti

// ---- exported operations ----------------------------------------------------------------------

ZRptiResult zrptiActivityGetHandleImpl(ZRpti_ActivityKind kind, void** handler) {
  const int index = static_cast<int>(kind);
  if (index < 0 || index >= zrpti::kActivityKindCount) {
    return zrpti::withLastError(ZRPTI_ERROR_INVALID_KIND);
  }
  if (handler == nullptr) {
    return zrpti::withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  }
  zrpti::TracerUse t;
  *handler = reinterpret_cast<void*>(t->getActivityHandler(kind));
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiFinalizeImpl() {
  using namespace zrpti;
  // From inside a runtime callback or a buffer callback, never wait for a
  // finalize running elsewhere: it may be waiting for this very thread.
  const bool insideLibrary = tracer::insideLibrary();
  std::unique_lock<std::mutex> finalizing(g_finalizeMutex, std::defer_lock);
  if (!insideLibrary) {
    finalizing.lock();
  } else if (!finalizing.try_lock()) {
    ZRPTI_LOG(3, "%s: already running on another thread\n", "zrptiFinalize");
    return ZRPTI_SUCCESS;
  }

  ZRPTI_LOG(2, "%s\n", "stopProcessThread");
  tracer* t = tracer::instance();  // finalize is the only deleter and is serialised
  if (!t->processThreadRunning()) return ZRPTI_SUCCESS;

  t->disableActivity();
  t->disableCallback();
  const bool onProcessingThread = t_processingTracer == t;
  // The last delivery; returns once it is done (from the thread itself: queued).
  t->informFlush(nullptr, true, TRIGGER_STOP);
  {
    std::lock_guard<std::mutex> lock(tracer::_mutex);
    t->releaseProcessThreadLocked(onProcessingThread);
    t->_retired = true;
    tracer::_instance.store(nullptr, std::memory_order_seq_cst);  // see "uses in flight"
  }
  if (insideLibrary) {
    // The caller is still running inside this tracer: it must outlive the call.
    ZRPTI_LOG(3, "%s: called from a callback, tracer retired without being freed\n",
              "zrptiFinalize");
    retire(t);
    return ZRPTI_SUCCESS;
  }
  drainUses();
  ZRPTI_LOG(2, "Delete tracer\n");
  delete t;
  return ZRPTI_SUCCESS;
}
