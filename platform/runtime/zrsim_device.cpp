// The simulated device of the runtime stand-in: traced runtime API calls,
// device events and their reports, the device clock, API names and tear-down.
//
// Timing: each (device, stream) pair is one in-order queue. An operation is
// placed on its stream when it is submitted (work that completes later: right
// after its first report, at the device time read before it), so all its
// times are known then:
//
//   host submits A, B and C on stream 1 at about the same time `now`
//   device time ───────────────────────────────────────────────────────►
//   stream 1   |---- A ----|-- B --|-------- C --------|
//              ^now                ^C start            ^C end = tail of stream 1
//   stream 2        |------ D ------|---- E ----|        (streams overlap freely)
//
//   queued    = now                      (kernels; C: queued at `now`)
//   submitted = max(queued, stream tail) (kernels; C: when B ends)
//   start     = max(now, submitted, stream tail)
//   end       = start + duration, at least 1 ns; the stream's tail moves to it
//   completed = end                      (kernels)
//
// Computed times saturate at 2^64 - 1 instead of wrapping: nothing starts
// after 2^64 - 2, nor ends after 2^64 - 1.
//
// Times the template sets are taken as given (tests build exact records with
// them); the tail still moves to the work's end, so what follows waits for it.
// Timed completions (AFTER_DURATION) are sent when the device clock would
// reach the end, so the timed work of one stream also completes in order.
//
// Life of one device event:
//
//   zrsimSubmit ── id callback ── first report ──┬─ AT_FIRST_REPORT (state 2): recycled
//                                                ├─ AT_ONCE: completing report, recycled
//                                                └─ ON_CALL / AFTER_DURATION:
//                                                   pushed onto the intake
//   device thread / zrsimComplete / zrsimCompleteAll / zrTracerSynchronize:
//     intake moved to the pending list and the timed queue under g_deviceMutex
//     ── unlink under it ── completing report (state 2) without it ── recycled
//
// Whoever unlinks a pending event sends its one completing report, so a
// device thread and a synchronize racing for it cannot report it twice.
//
// A submission never waits for the device thread, as a program never waits
// for a device to take a command: it places its work under the submitters'
// own lock, pushes it onto a lock-free intake and rings the doorbell only
// when the device thread sleeps past the work's deadline. The device thread is
// batch work, preempted by any program thread that wakes on its CPU, so a
// lock it holds is never one a submission needs. It sleeps until the earliest
// deadline of the timed queue or the doorbell, then completes everything due
// in one pass. Events are recycled, not freed: each submitting thread keeps
// spares of its own and takes those the completions gave back, both without
// a lock.
//
// Thread safety: the stream tails and the kept marker records are guarded by
// g_submitMutex (submitters only); the pending list, the timed queue, the
// in-flight count and the device thread by g_deviceMutex; the intake and the
// given-back events are lock-free stacks. Neither lock is held while calling
// back into the library, which re-enters the runtime. Lock order:
// g_submitMutex, g_deviceMutex and g_hookMutex never nest.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime_state.h"
#include "zrplatform/zrsim.h"

namespace zrsim {
namespace {

using Clock = std::chrono::steady_clock;
using zrpti::async_activity_record_t;
using zrpti::async_marker_data_record_t;
using zrpti::async_marker_payload_t;
using zrpti::async_marker_record_t;

// ---- API names ---------------------------------------------------------------

struct ApiNameEntry {
  uint32_t cbid;
  const char* name;
};

constexpr ApiNameEntry kApiNameTable[] = {
#define ZR_API_NAME(cbid, name) {cbid, name},
#include "zr_api_names.inc"
#undef ZR_API_NAME
};

// The table lists every id once, in order, so an id indexes it directly.
constexpr bool apiNameTableIsDense() {
  if (std::size(kApiNameTable) != zrpti::kMaxRuntimeCbid) return false;
  for (uint32_t i = 0; i < std::size(kApiNameTable); ++i) {
    if (kApiNameTable[i].cbid != i + 1 || kApiNameTable[i].name == nullptr) return false;
  }
  return true;
}
static_assert(apiNameTableIsDense(), "zr_api_names.inc must name ids 1..422 once each, in order");

constexpr char kUnknownApiName[] = "zrUnknownApi";

// Event::timedSlot of an event that is not in the timed queue.
constexpr size_t kNotTimed = SIZE_MAX;

// ---- tear-down hooks ---------------------------------------------------------

constexpr size_t kMaxTearDownHooks = 16;

// Thread safety: guarded by g_hookMutex; hooks are called without it.
constinit std::mutex g_hookMutex;
constinit zrpti::TearDownHook g_hooks[kMaxTearDownHooks]{};
constinit size_t g_hookCount = 0;
constinit std::once_flag g_atExitOnce;
// Set by the one zrsimTearDown that runs (acq_rel exchange; pairs with the
// release store in zrsimReset that allows another).
constinit std::atomic<bool> g_tornDown{false};

// ---- clock -------------------------------------------------------------------

// g_clock is stored before g_virtualClock (release) and read after it (acquire).
constinit std::atomic<bool> g_virtualClock{false};
constinit std::atomic<uint64_t> g_clock{0};

// ---- device work -------------------------------------------------------------

struct EventPool;

// One submitted device event. The record is what the library sees: it stays
// at this address from submission until after its last report.
struct Event {
  async_activity_record_t record;
  Event* prev = nullptr;  // the pending list, in submission order
  Event* next = nullptr;
  size_t timedSlot = kNotTimed;  // place in the timed queue (AFTER_DURATION while pending)
  uint64_t handle = 0;
  zrsim_completion how = ZRSIM_COMPLETE_AT_FIRST_REPORT;
  uint64_t start = 0;  // final times, carried by the completing report
  uint64_t end = 0;
  uint64_t queued = 0;  // kernels only
  uint64_t submitted = 0;
  uint64_t completed = 0;
  Clock::time_point deadline{};  // AFTER_DURATION: when the device thread completes it
  EventPool* pool = nullptr;     // where it goes back once its last report is sent
  // The runtime's copy of the kernel name: in place when it is short, else on
  // the heap. The library may point record.kernelName at its own pooled copy,
  // so the copy is released from here only.
  char shortName[64] = {};
  std::unique_ptr<char[]> name;

  const char* keepName(const char* text) {
    name.reset();
    if (text == nullptr) return nullptr;
    const size_t size = std::strlen(text) + 1;
    char* copy = shortName;
    if (size > sizeof shortName) {
      name = std::make_unique<char[]>(size);
      copy = name.get();
    }
    std::memcpy(copy, text, size);
    return copy;
  }
};

// A marker or marker-data record reported once and kept, with its strings and
// payload, until zrsimReset: the library's delivered records point into it.
struct Kept {
  Kept* next = nullptr;
  async_marker_record_t marker{};
  async_marker_data_record_t markerData{};
  std::unique_ptr<async_marker_payload_t[]> payload;
  std::vector<std::unique_ptr<char[]>> strings;
};

// What the device thread is called (15 characters at most).
constexpr char kDeviceThreadName[] = "zrsim-device";

struct DeviceThread {
  std::thread thread;
  bool stop = false;  // guarded by g_deviceMutex
};

// The submitters' and the device's locks. Each is held for well under a
// microsecond at a time, so a waiter does not sleep at once: sleeping and
// being woken again would cost the waiting call tens of microseconds. It
// first yields for a while, since a holder that is not running was most often
// preempted by this very thread when it woke, and yielding hands the CPU back
// to it; then it spins a little more (an adaptive mutex) and sleeps.
class DeviceMutex {
 public:
  void lock() {
    if (pthread_mutex_trylock(&mutex_) == 0) return;
    const auto yieldUntil = Clock::now() + std::chrono::microseconds(20);
    do {
      sched_yield();
      if (pthread_mutex_trylock(&mutex_) == 0) return;
    } while (Clock::now() < yieldUntil);
    pthread_mutex_lock(&mutex_);
  }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  friend class DeviceCond;
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// Signalled when the pending list or the in-flight count change; waited on
// with the device lock held. Constant-initialised and without a destructor,
// so it works before static initialisers and after static destructors.
class DeviceCond {
 public:
  using Lock = std::unique_lock<DeviceMutex>;
  void wait(Lock& lock) { pthread_cond_wait(&cond_, &lock.mutex()->mutex_); }
  template <typename Done>
  void wait(Lock& lock, Done done) {
    while (!done()) wait(lock);
  }
  void waitUntil(Lock& lock, Clock::time_point deadline) {
    const auto since = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const timespec at{static_cast<time_t>(seconds.count()),
                      static_cast<long>((since - seconds) / std::chrono::nanoseconds(1))};
    // The steady clock is the monotonic clock.
    pthread_cond_clockwait(&cond_, &lock.mutex()->mutex_, CLOCK_MONOTONIC, &at);
  }
  void notifyAll() { pthread_cond_broadcast(&cond_); }

 private:
  pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
};

constinit DeviceMutex g_submitMutex;
constinit DeviceMutex g_deviceMutex;
constinit DeviceCond g_deviceCond;
// Pending work submitted and not yet moved to the pending list: a lock-free
// stack, newest first. Pushed by submitters (release), taken whole by
// exchange (acquire) under g_deviceMutex.
constinit std::atomic<Event*> g_intake{nullptr};
// Pending events in submission order.
constinit Event* g_pendingHead = nullptr;
constinit Event* g_pendingTail = nullptr;
constinit size_t g_pendingCount = 0;
// The pending AFTER_DURATION events by deadline: a binary min-heap, each event
// knowing its slot. Created on first use and never destroyed, so it works
// after static destructors.
constinit std::vector<Event*>* g_timed = nullptr;
// When the device thread wakes next, in steady-clock nanoseconds: its deadline
// while it sleeps on one, kSleepsForever while it sleeps without, kAwake while
// it is awake (it looks at the intake before it sleeps again). A submission
// rings the doorbell only when it brings that time forward, so most cost no
// wake-up at all. Sequentially consistent with the intake: see deviceLoop.
constexpr int64_t kAwake = INT64_MIN;
constexpr int64_t kSleepsForever = INT64_MAX;
// Completions are reported in batches, as a device coalesces its interrupts:
// a submission rings only when its work would otherwise be reported more than
// this late. While the device has had work within kLingerNs, it looks for new
// work at least this often, so a busy program never rings at all (a ring is a
// system call and, to an idle CPU, an interrupt: microseconds of the calling
// thread on a virtual machine); after that it sleeps until it is rung.
constexpr int64_t kReportLatenessNs = 100'000;
constexpr int64_t kLingerNs = 10'000'000;
constinit std::atomic<int64_t> g_deviceWakeAt{kAwake};
// The device thread's futex word: changed by every ring, so a ring between
// its last look and its sleep makes the sleep return at once.
constinit std::atomic<uint32_t> g_doorbell{0};
// Events unlinked whose completing report is being sent.
constinit size_t g_inFlight = 0;
constinit Kept* g_kept = nullptr;
constinit DeviceThread* g_deviceThread = nullptr;
// Whether a device thread runs; a hint read without the lock by submissions,
// which start one under it.
constinit std::atomic<bool> g_deviceRunning{false};
// End of the last operation placed on each stream, keyed by streamKey();
// created on first use and never destroyed, as g_timed. A stream not
// listed is idle.
constinit std::map<uint64_t, uint64_t>* g_streamTails = nullptr;
// Completing reports this thread is sending; a thread inside one never waits
// for the others' (two such waits could wait for each other).
constinit thread_local size_t t_inFlight = 0;
// Events this thread took from the pending list and has not finished yet: its
// part of g_inFlight, which is all a forked child keeps of it.
constinit thread_local size_t t_taken = 0;
// The device thread this thread runs, if it is one.
constinit thread_local DeviceThread* t_deviceThread = nullptr;

// Handles of submitted work; relaxed: only uniqueness matters.
constinit std::atomic<uint64_t> g_nextHandle{1};

// The device clock's ceiling: times saturate here instead of wrapping.
constexpr uint64_t kLastNs = UINT64_MAX;

uint64_t addSaturated(uint64_t a, uint64_t b) { return a > kLastNs - b ? kLastNs : a + b; }

// Longest real-time wait of the device thread (about 31 years), so a deadline
// never overflows the clock.
constexpr uint64_t kMaxDurationNs = 1'000'000'000'000'000'000ull;

std::unique_ptr<char[]> copyString(const char* text) {
  if (text == nullptr) return nullptr;
  size_t size = std::strlen(text) + 1;
  auto copy = std::make_unique<char[]>(size);
  std::memcpy(copy.get(), text, size);
  return copy;
}

const char* keepString(Kept& kept, const char* text) {
  if (text == nullptr) return nullptr;
  kept.strings.push_back(copyString(text));
  return kept.strings.back().get();
}

// ---- the timed queue (under g_deviceMutex) ----

// Deadline order; equal deadlines in submission order.
bool earlier(const Event* a, const Event* b) {
  return a->deadline != b->deadline ? a->deadline < b->deadline : a->handle < b->handle;
}

void placeTimed(size_t slot, Event* event) {
  (*g_timed)[slot] = event;
  event->timedSlot = slot;
}

void siftUpLocked(size_t slot) {
  std::vector<Event*>& heap = *g_timed;
  Event* event = heap[slot];
  while (slot > 0) {
    const size_t parent = (slot - 1) / 2;
    if (!earlier(event, heap[parent])) break;
    placeTimed(slot, heap[parent]);
    slot = parent;
  }
  placeTimed(slot, event);
}

void siftDownLocked(size_t slot) {
  std::vector<Event*>& heap = *g_timed;
  Event* event = heap[slot];
  for (;;) {
    size_t child = 2 * slot + 1;
    if (child >= heap.size()) break;
    if (child + 1 < heap.size() && earlier(heap[child + 1], heap[child])) ++child;
    if (!earlier(heap[child], event)) break;
    placeTimed(slot, heap[child]);
    slot = child;
  }
  placeTimed(slot, event);
}

void pushTimedLocked(Event* event) {
  if (g_timed == nullptr) g_timed = new std::vector<Event*>;
  g_timed->push_back(event);
  siftUpLocked(g_timed->size() - 1);
}

void removeTimedLocked(Event* event) {
  const size_t slot = std::exchange(event->timedSlot, kNotTimed);
  if (slot == kNotTimed) return;
  std::vector<Event*>& heap = *g_timed;
  Event* last = heap.back();
  heap.pop_back();
  if (last == event) return;
  placeTimed(slot, last);
  siftUpLocked(slot);
  siftDownLocked(last->timedSlot);
}

Event* earliestTimedLocked() {
  return g_timed == nullptr || g_timed->empty() ? nullptr : g_timed->front();
}

// ---- the pending list (under g_deviceMutex) ----

void linkPendingLocked(Event* event) {
  event->prev = g_pendingTail;
  event->next = nullptr;
  if (g_pendingTail != nullptr) {
    g_pendingTail->next = event;
  } else {
    g_pendingHead = event;
  }
  g_pendingTail = event;
  ++g_pendingCount;
  if (event->how == ZRSIM_COMPLETE_AFTER_DURATION) pushTimedLocked(event);
}

// Moves everything submitted to the pending list and the timed queue, in
// submission order; whether there was any.
bool drainIntakeLocked() {
  Event* newest = g_intake.exchange(nullptr, std::memory_order_acquire);  // pairs with pushIntake
  if (newest == nullptr) return false;
  Event* oldest = nullptr;
  while (newest != nullptr) {
    Event* event = std::exchange(newest, newest->next);
    event->next = std::exchange(oldest, event);
  }
  while (oldest != nullptr) linkPendingLocked(std::exchange(oldest, oldest->next));
  return true;
}

// Unlinks a pending event and counts it in flight: its taker sends its one
// completing report.
void takePendingLocked(Event* event) {
  (event->prev != nullptr ? event->prev->next : g_pendingHead) = event->next;
  (event->next != nullptr ? event->next->prev : g_pendingTail) = event->prev;
  event->prev = event->next = nullptr;
  removeTimedLocked(event);
  --g_pendingCount;
  ++g_inFlight;
  ++t_taken;
}

// Kinds whose record carries queued, submitted and completed times.
bool isKernelKind(uint32_t kind) { return kind == 3 || kind == 10; }

uint64_t streamKey(const async_activity_record_t& record) {
  return uint64_t{record.deviceId} << 32 | record.streamId;
}

// Places `event` on its stream at device time `now` (see the timing diagram
// at the top) and moves the stream's tail to its end. Times it computes
// saturate at the clock's ceiling (kLastNs): nothing starts later than
// kLastNs - 1, so start < end holds there too.
void placeOnStreamLocked(Event& event, const async_activity_record_t& tmpl, uint64_t now,
                         uint64_t durationNs) {
  const bool kernel = isKernelKind(tmpl.kind);
  if (g_streamTails == nullptr) g_streamTails = new std::map<uint64_t, uint64_t>;
  uint64_t& tail = (*g_streamTails)[streamKey(tmpl)];
  constexpr uint64_t kLatestStart = kLastNs - 1;
  const uint64_t issued = std::min(now, kLatestStart);
  const uint64_t free = std::min(tail, kLatestStart);
  const uint64_t queued = kernel && tmpl.u.kernel.queued != 0 ? tmpl.u.kernel.queued : issued;
  const uint64_t submitted =
      kernel && tmpl.u.kernel.submitted != 0 ? tmpl.u.kernel.submitted : std::max(queued, free);
  // Never before the host handed it over, even when the template's submitted
  // time lies in the past.
  event.start =
      tmpl.start != 0 ? tmpl.start : std::min(std::max({issued, submitted, free}), kLatestStart);
  // An operation takes time: start < end also for a zero duration.
  event.end =
      tmpl.end != 0 ? tmpl.end : addSaturated(event.start, std::max<uint64_t>(durationNs, 1));
  tail = std::max(tail, event.end);
  if (kernel) {
    event.queued = queued;
    event.submitted = submitted;
    event.completed = tmpl.u.kernel.completed != 0 ? tmpl.u.kernel.completed : event.end;
  }
}

// Writes the final times into the record the library sees.
void stampFinalTimes(Event& event) {
  event.record.start = event.start;
  event.record.end = event.end;
  if (isKernelKind(event.record.kind)) {
    event.record.u.kernel.queued = event.queued;
    event.record.u.kernel.submitted = event.submitted;
    event.record.u.kernel.completed = event.completed;
  }
}

// Every stream idle; placed work keeps its times.
void forgetStreamsLocked() {
  if (g_streamTails != nullptr) g_streamTails->clear();
}

void report(void* record) {
  // Acquire pairs with the release store in zrRegisterTracerEventCallback.
  if (auto callback = g_state.reportCallback.load(std::memory_order_acquire))
    callback(record, nullptr);
}

// ---- event storage ----
//
// Events are recycled, not freed: pending work completes on the device
// thread, and freeing there what a submitting thread allocated takes that
// thread's allocator lock, while fresh memory faults its pages in on the
// submitting thread (microseconds each on a virtual machine). Each submitting
// thread owns a pool, stocked at its first submission as a device has its
// command queue ready before work arrives; an event goes back to its own pool
// once its last report is sent, onto a lock-free stack that the owner takes
// whole when its spares run out. So a thread's pool grows to the work it
// keeps in flight and no further, and neither side ever waits for the other.
//
//   submitting thread: spares ──take──► submitted ──► ... last report
//                        ▲                                  │
//                        └──── taken whole ◄── returned ◄───┘ (any thread)

// Thread safety: `spares` belongs to the owning thread; `returned` is pushed
// by any thread (release) and taken whole by the owner (acquire), which
// leaves no ABA window. Pools are never freed: an exiting thread gives its
// pool up, and the next thread to submit takes it over.
struct EventPool {
  Event* spares = nullptr;
  std::atomic<Event*> returned{nullptr};
  std::atomic<bool> owned{false};  // taken by exchange (acquire), given up by a release store
  EventPool* next = nullptr;       // written before the pool is linked, then never
};
constexpr size_t kEventsPerPool = 64;
// Every pool, newest first; pushed with release, walked with acquire.
constinit std::atomic<EventPool*> g_pools{nullptr};
// Events made so far (relaxed: a count, nothing is published with it).
constinit std::atomic<size_t> g_eventsMade{0};

Event* makeEvent(EventPool* pool) {
  auto* event = new Event;
  event->pool = pool;
  g_eventsMade.fetch_add(1, std::memory_order_relaxed);
  return event;
}

// The calling thread's pool, given up when it exits (a submission after that,
// from another exit-time destructor, takes a pool again and keeps it).
struct PoolHolder {
  EventPool* pool = nullptr;
  ~PoolHolder() {
    if (pool != nullptr)
      std::exchange(pool, nullptr)
          ->owned.store(false, std::memory_order_release);  // pairs with claimPool
  }
};
constinit thread_local PoolHolder t_pool;

[[gnu::noinline]] EventPool* claimPool() {
  for (EventPool* p = g_pools.load(std::memory_order_acquire); p != nullptr; p = p->next) {
    if (!p->owned.load(std::memory_order_relaxed) &&
        !p->owned.exchange(true, std::memory_order_acquire))  // pairs with ~PoolHolder
      return t_pool.pool = p;
  }
  auto* pool = new EventPool;
  pool->owned.store(true, std::memory_order_relaxed);
  for (size_t i = 0; i < kEventsPerPool; ++i) {
    Event* event = makeEvent(pool);
    event->next = std::exchange(pool->spares, event);
  }
  pool->next = g_pools.load(std::memory_order_relaxed);
  while (!g_pools.compare_exchange_weak(pool->next, pool, std::memory_order_release,
                                        std::memory_order_relaxed)) {
  }
  return t_pool.pool = pool;
}

// Spares for a pool that has none: what came back, else a new event.
[[gnu::noinline]] Event* restock(EventPool* pool) {
  // Pairs with the release in giveBackEvent.
  if (Event* back = pool->returned.exchange(nullptr, std::memory_order_acquire)) return back;
  return makeEvent(pool);
}

Event* takeEvent() {
  EventPool* pool = t_pool.pool;
  if (pool == nullptr) [[unlikely]]
    pool = claimPool();
  Event* event = pool->spares;
  if (event == nullptr) [[unlikely]]
    event = restock(pool);
  pool->spares = event->next;
  EventPool* home = event->pool;
  *event = Event{};
  event->pool = home;
  return event;
}

// An event whose last report has been sent goes back to its pool.
void giveBackEvent(Event* event) {
  EventPool* pool = event->pool;
  if (pool == t_pool.pool) {
    event->next = std::exchange(pool->spares, event);
    return;
  }
  Event* top = pool->returned.load(std::memory_order_relaxed);
  do {
    event->next = top;
  } while (!pool->returned.compare_exchange_weak(top, event, std::memory_order_release,
                                                 std::memory_order_relaxed));
}

// In a forked child only the forking thread lives on: the pools of the others
// are free to take.
void releaseOtherPoolsInChild() {
  for (EventPool* p = g_pools.load(std::memory_order_acquire); p != nullptr; p = p->next)
    if (p != t_pool.pool) p->owned.store(false, std::memory_order_relaxed);
}

// Sends the completing report of an event taken from the pending list (or
// never linked, for AT_ONCE). Called without g_deviceMutex; the caller gives
// the event back.
void sendCompletion(Event* event) {
  ++t_inFlight;
  event->record.state = zrpti::RECORD_STATE_COMPLETE;
  stampFinalTimes(*event);
  report(&event->record);
  --t_inFlight;
}

// The events of `done` (linked by next), taken from the pending list, have
// been reported: they are no longer in flight, and go back for reuse.
void finishInFlight(Event* done) {
  size_t count = 0;
  while (done != nullptr) {
    giveBackEvent(std::exchange(done, done->next));
    ++count;
  }
  {
    std::lock_guard<DeviceMutex> lock(g_deviceMutex);
    g_inFlight -= count;
  }
  t_taken -= count;
  g_deviceCond.notifyAll();
}

// A device completes work without taking a CPU from the program that gave it:
// a woken batch thread runs on an idle CPU, or waits for its turn, but never
// preempts the thread running there (the scheduler would, for a thread that
// slept a while).
void runAsBackgroundWork() {
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);  // a failure leaves it as it was
}

int64_t steadyNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Wakes the device thread (a submission that brings its wake-up forward, or
// a stop).
void ringDoorbell() {
  g_doorbell.fetch_add(1, std::memory_order_seq_cst);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_doorbell), FUTEX_WAKE_PRIVATE, INT32_MAX,
          nullptr, nullptr, 0);
}

// The futex word is the atomic's own storage.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

// Sleeps until the steady clock reaches `wakeAt` (kSleepsForever: without a
// deadline) or the doorbell rings; returns at once when it rang after `bell`
// was read.
void sleepUntilRung(uint32_t bell, int64_t wakeAt) {
  auto* word = reinterpret_cast<uint32_t*>(&g_doorbell);
  if (wakeAt == kSleepsForever) {
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, bell, nullptr, nullptr, 0);
    return;
  }
  // An absolute time on the monotonic clock, which is the steady clock.
  const timespec at{static_cast<time_t>(wakeAt / 1'000'000'000),
                    static_cast<long>(wakeAt % 1'000'000'000)};
  syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, bell, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// The device thread. Its sleep and a submission's ring meet on two
// sequentially consistent pairs: it publishes its wake-up time and then looks
// at the intake; a submission pushes onto the intake and then reads the
// wake-up time. So either it sees the new work, or the submission sees it
// asleep and rings when the work is due sooner, and the doorbell, read before
// the look, makes a sleep begun after the ring return at once.
void deviceLoop(DeviceThread* self) {
  t_deviceThread = self;
  pthread_setname_np(pthread_self(), kDeviceThreadName);  // a failure leaves the name as it was
  runAsBackgroundWork();
  int64_t lastBusy = 0;  // when it last had work, steady-clock nanoseconds
  for (;;) {
    const uint32_t bell = g_doorbell.load(std::memory_order_seq_cst);
    // Everything due, in deadline order, taken under one hold of the lock.
    Event* dueHead = nullptr;
    Event** dueTail = &dueHead;
    int64_t wakeAt = kSleepsForever;
    {
      std::lock_guard<DeviceMutex> lock(g_deviceMutex);
      if (self->stop) return;
      const bool submitted = drainIntakeLocked();
      const Clock::time_point now = Clock::now();
      const int64_t nowNs = steadyNs(now);
      if (submitted || earliestTimedLocked() != nullptr) lastBusy = nowNs;
      while (Event* earliest = earliestTimedLocked()) {
        if (earliest->deadline > now) {
          wakeAt = steadyNs(earliest->deadline);
          break;
        }
        takePendingLocked(earliest);
        *dueTail = earliest;
        dueTail = &earliest->next;
      }
      if (wakeAt == kSleepsForever && nowNs - lastBusy < kLingerNs)
        wakeAt = nowNs + kReportLatenessNs;
      // A thread told to stop leaves the next one's wake-up time alone.
      if (dueHead == nullptr && g_deviceThread == self)
        g_deviceWakeAt.store(wakeAt, std::memory_order_seq_cst);
    }
    if (dueHead != nullptr) {
      for (Event* event = dueHead; event != nullptr; event = event->next) sendCompletion(event);
      finishInFlight(dueHead);
      continue;
    }
    if (g_intake.load(std::memory_order_seq_cst) == nullptr) sleepUntilRung(bell, wakeAt);
    // Awake: submissions need not ring until it sleeps again.
    std::lock_guard<DeviceMutex> lock(g_deviceMutex);
    if (g_deviceThread == self) g_deviceWakeAt.store(kAwake, std::memory_order_seq_cst);
  }
}

void atExit() {
  zrsimTearDown();
  // Hooks may have submitted timed work again; no thread outlives the process.
  stopDeviceThread();
}

void registerAtExit() {
  std::call_once(g_atExitOnce, [] { std::atexit(atExit); });
}

// ---- fork ----------------------------------------------------------------------
//
// A real runtime stays usable in a forked child; so does this one. Its locks
// are leaves, taken here in one order. Only the forking thread lives on in the
// child, so its counts and threads are that thread's:
//   - completions other threads were sending are never sent in the child: they
//     leave the in-flight count; those the forking thread took (a client
//     forking from a completing report) it finishes when the report returns;
//   - the device thread did not survive, unless it is the forking thread: then
//     it goes on as the child's one device thread; else the child starts one
//     at its first timed submission. A device thread already told to stop
//     ends when its reports return.

void lockAllForFork() {
  g_hookMutex.lock();
  g_submitMutex.lock();
  g_deviceMutex.lock();
  lockJournalForFork();
  lockProfilerForFork();
  lockHooksForFork();
}

void unlockAllAfterFork() {
  unlockHooksAfterFork();
  unlockProfilerAfterFork();
  unlockJournalAfterFork();
  g_deviceMutex.unlock();
  g_submitMutex.unlock();
  g_hookMutex.unlock();
}

void childAfterFork() {
  g_inFlight = t_taken;
  if (t_deviceThread == nullptr || t_deviceThread != g_deviceThread) {
    g_deviceThread = nullptr;  // the thread did not survive; its state is the parent's
    g_deviceRunning.store(false, std::memory_order_relaxed);
  }
  releaseOtherPoolsInChild();
  unlockAllAfterFork();
}

__attribute__((constructor)) void registerForkHandlers() {
  pthread_atfork(&lockAllForFork, &unlockAllAfterFork, &childAfterFork);
}

void startDeviceThreadLocked() {
  if (g_deviceThread != nullptr) return;
  registerAtExit();
  g_deviceWakeAt.store(kAwake,
                       std::memory_order_seq_cst);  // it looks at the intake before it sleeps
  g_deviceThread = new DeviceThread;
  g_deviceThread->thread = std::thread(deviceLoop, g_deviceThread);
  g_deviceRunning.store(true, std::memory_order_release);  // pairs with ensureDeviceThread
}

// A device thread runs from the first timed submission on.
void ensureDeviceThread() {
  if (g_deviceRunning.load(std::memory_order_acquire)) [[likely]]  // pairs with the start
    return;
  std::lock_guard<DeviceMutex> lock(g_deviceMutex);
  startDeviceThreadLocked();
}

// Hands pending work to the device (under g_submitMutex, so the intake keeps
// the order in which work was placed on its streams).
void pushIntakeLocked(Event* event) {
  Event* top = g_intake.load(std::memory_order_relaxed);
  do {
    event->next = top;
  } while (!g_intake.compare_exchange_weak(top, event, std::memory_order_seq_cst,
                                           std::memory_order_relaxed));
}

void freeList(Event* event) {
  while (event != nullptr) delete std::exchange(event, event->next);
}

void freeList(Kept* kept) {
  while (kept != nullptr) delete std::exchange(kept, kept->next);
}

bool isEventKind(uint32_t kind) {
  // Markers have records of their own shape and their own submit calls.
  return kind >= 1 && kind <= 55 && kind != 12 && kind != 13;
}

}  // namespace

const char* apiName(uint32_t cbid) {
  if (cbid == 0 || cbid > zrpti::kMaxRuntimeCbid) return kUnknownApiName;
  return kApiNameTable[cbid - 1].name;
}

void addTearDownHook(zrpti::TearDownHook hook) {
  registerAtExit();
  std::lock_guard<std::mutex> lock(g_hookMutex);
  if (hook != nullptr && g_hookCount < kMaxTearDownHooks) g_hooks[g_hookCount++] = hook;
}

void completeAllPending() {
  for (;;) {
    Event* next = nullptr;
    {
      std::unique_lock<DeviceMutex> lock(g_deviceMutex);
      // Also wait for completions other threads have taken but not yet
      // reported, so that everything is reported when this returns.
      g_deviceCond.wait(lock, [] {
        drainIntakeLocked();
        return g_pendingHead != nullptr || t_inFlight > 0 || g_inFlight == 0;
      });
      if (g_pendingHead == nullptr) return;
      next = g_pendingHead;
      takePendingLocked(next);
    }
    sendCompletion(next);
    finishInFlight(next);
  }
}

void stopDeviceThread() {
  DeviceThread* device = nullptr;
  {
    std::lock_guard<DeviceMutex> lock(g_deviceMutex);
    device = std::exchange(g_deviceThread, nullptr);
    if (device == nullptr) return;
    device->stop = true;
    g_deviceRunning.store(false, std::memory_order_relaxed);
  }
  ringDoorbell();
  if (device->thread.get_id() == std::this_thread::get_id()) {
    // Stopped from one of its own reports: it ends when that report returns.
    // Its state stays allocated because the loop still reads it.
    device->thread.detach();
    return;
  }
  device->thread.join();
  delete device;
}

}  // namespace zrsim

using namespace zrsim;

// ---- runtime API calls ---------------------------------------------------------

namespace {
constinit thread_local uint64_t t_lastCallEnd = 0;
}  // namespace

ZRSIM_API uint64_t zrsimLastCallEnd(void) { return t_lastCallEnd; }

ZRSIM_API uint32_t zrsimApiCall(uint32_t cbid, ZRctx_st* ctx, const void* params,
                                uint32_t returnValue, zrsim_work_fn work, void* user) {
  // Acquire pairs with the release store in zrRegisterTracerCallback; the
  // enable flag is a plain switch (relaxed).
  zrpti::RuntimeApiCallback callback = g_state.apiCallback.load(std::memory_order_acquire);
  t_lastCallEnd = 0;
  if (callback == nullptr || g_state.tracerEnabled.load(std::memory_order_relaxed) == 0) {
    if (work != nullptr) work(user);
    return 0;
  }
  std::shared_ptr<void> record = callback(cbid, nullptr);
  if (record == nullptr) {  // the library had no record for this call
    if (work != nullptr) work(user);
    return 0;
  }
  auto* data = static_cast<zrpti::zr_runtime_api_data_s*>(record.get());
  data->context = ctx;
  if (params != nullptr) {
    std::memcpy(data->params, params, zrpti::kApiParamBytes);
  } else {
    std::memset(data->params, 0, zrpti::kApiParamBytes);
  }
  callback(cbid, record);
  if (work != nullptr) work(user);
  data->returnValue = returnValue;
  data->site = zrpti::kApiSiteExit;
  uint32_t correlationId = data->correlationId;
  callback(cbid, record);
  t_lastCallEnd = data->end;
  return correlationId;
}

// ---- device work -----------------------------------------------------------------

ZRSIM_API uint64_t zrsimSubmit(const zrpti::async_activity_record_t* event, zrsim_completion how,
                               uint64_t durationNs) {
  if (event == nullptr || !isEventKind(event->kind) || how > ZRSIM_COMPLETE_AFTER_DURATION)
    return 0;
  // Acquire pairs with the release store in zrRegisterTracerEventCallback.
  if (g_state.reportCallback.load(std::memory_order_acquire) == nullptr) return 0;

  Event* work = takeEvent();
  work->record = *event;
  work->record.clientRecord = nullptr;
  work->record.kernelName = work->keepName(event->kernelName);
  work->how = how;
  work->handle = g_nextHandle.fetch_add(1, std::memory_order_relaxed);
  if (auto idCallback = g_state.idCallback.load(std::memory_order_acquire)) {
    idCallback(&work->record.correlationId);
  }
  const uint64_t now = zrsimNow();
  const Clock::time_point hostNow = Clock::now();
  // Placed on its stream now, or, for work that stays pending, in the same
  // hold of the submitters' lock that hands it to the device (one hold per
  // submission): its first report carries no times from the stream.
  auto place = [&] {
    placeOnStreamLocked(*work, *event, now, durationNs);
    // The device thread completes it when the device clock would reach its end.
    const uint64_t untilEnd = work->end > now ? work->end - now : 0;
    work->deadline = hostNow + std::chrono::nanoseconds(std::min(untilEnd, kMaxDurationNs));
  };
  const bool pending = how == ZRSIM_COMPLETE_ON_CALL || how == ZRSIM_COMPLETE_AFTER_DURATION;
  if (!pending) {
    std::lock_guard<DeviceMutex> lock(g_submitMutex);
    place();
  }
  uint64_t handle = work->handle;

  if (how == ZRSIM_COMPLETE_AT_FIRST_REPORT) {
    work->record.state = zrpti::RECORD_STATE_COMPLETE;
    stampFinalTimes(*work);
    report(&work->record);
    giveBackEvent(work);
    return handle;
  }
  // The work has not run yet: its times come with the completing report.
  work->record.state = zrpti::RECORD_STATE_PENDING;
  work->record.start = 0;
  work->record.end = 0;
  report(&work->record);
  if (how == ZRSIM_COMPLETE_AT_ONCE) {
    sendCompletion(work);
    giveBackEvent(work);
    return handle;
  }
  const bool timed = how == ZRSIM_COMPLETE_AFTER_DURATION;
  if (timed) ensureDeviceThread();
  int64_t deadline = 0;
  {
    // Handed over only after the first report, so no completion can overtake it.
    std::lock_guard<DeviceMutex> lock(g_submitMutex);
    place();
    deadline = steadyNs(work->deadline);
    pushIntakeLocked(work);  // the device may take it from here on
  }
  // After the push: see deviceLoop.
  if (timed && deadline + kReportLatenessNs < g_deviceWakeAt.load(std::memory_order_seq_cst))
    ringDoorbell();
  return handle;
}

ZRSIM_API uint64_t zrsimSubmitMarker(const zrpti::async_marker_record_t* marker) {
  if (marker == nullptr) return 0;
  // Acquire pairs with the release store in zrRegisterTracerEventCallback.
  if (g_state.reportCallback.load(std::memory_order_acquire) == nullptr) return 0;
  auto* kept = new Kept;
  kept->marker = *marker;
  const uint32_t kind = 12;  // the record is told apart by its first four bytes
  std::memcpy(kept->marker.stamp, &kind, sizeof kind);
  kept->marker.name = keepString(*kept, marker->name);
  kept->marker.domain = keepString(*kept, marker->domain);
  kept->marker.clientRecord = nullptr;
  {
    std::lock_guard<DeviceMutex> lock(g_submitMutex);
    kept->next = std::exchange(g_kept, kept);
  }
  report(&kept->marker);
  return g_nextHandle.fetch_add(1, std::memory_order_relaxed);
}

ZRSIM_API uint64_t zrsimSubmitMarkerData(const zrpti::async_marker_data_record_t* markerData) {
  if (markerData == nullptr) return 0;
  // A count without an array would send the library reading through null.
  if (markerData->payloadCount != 0 && markerData->payload == nullptr) return 0;
  // Acquire pairs with the release store in zrRegisterTracerEventCallback.
  if (g_state.reportCallback.load(std::memory_order_acquire) == nullptr) return 0;
  auto* kept = new Kept;
  kept->markerData = *markerData;
  kept->markerData.kind = 13;
  kept->markerData.clientRecord = nullptr;
  kept->markerData.payload = nullptr;
  if (markerData->payloadCount != 0) {
    kept->payload = std::make_unique<async_marker_payload_t[]>(markerData->payloadCount);
    for (uint32_t i = 0; i < markerData->payloadCount; ++i) {
      kept->payload[i] = markerData->payload[i];
      kept->payload[i].name = keepString(*kept, markerData->payload[i].name);
    }
    kept->markerData.payload = kept->payload.get();
  }
  {
    std::lock_guard<DeviceMutex> lock(g_submitMutex);
    kept->next = std::exchange(g_kept, kept);
  }
  report(&kept->markerData);
  return g_nextHandle.fetch_add(1, std::memory_order_relaxed);
}

ZRSIM_API int zrsimComplete(uint64_t handle) {
  Event* found = nullptr;
  {
    std::lock_guard<DeviceMutex> lock(g_deviceMutex);
    drainIntakeLocked();
    for (Event* e = g_pendingHead; e != nullptr; e = e->next) {
      if (e->handle == handle) {
        takePendingLocked(e);
        found = e;
        break;
      }
    }
  }
  if (found == nullptr) return 0;
  sendCompletion(found);
  finishInFlight(found);
  return 1;
}

ZRSIM_API void zrsimCompleteAll(void) { completeAllPending(); }

ZRSIM_API size_t zrsimEventsMade(void) { return g_eventsMade.load(std::memory_order_relaxed); }

ZRSIM_API size_t zrsimPendingCount(void) {
  std::lock_guard<DeviceMutex> lock(g_deviceMutex);
  drainIntakeLocked();
  return g_pendingCount + g_inFlight;
}

// ---- clock and tear-down ---------------------------------------------------------

ZRSIM_API size_t zrsimTearDownHookCount(void) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  return g_hookCount;
}

ZRSIM_API void zrsimTearDown(void) {
  if (g_tornDown.exchange(true, std::memory_order_acq_rel)) return;
  // Every pending event is reported complete before the first hook runs; the
  // device thread stops first so that this thread sends them, in order.
  stopDeviceThread();
  completeAllPending();
  zrpti::TearDownHook hooks[kMaxTearDownHooks];
  size_t count;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    count = g_hookCount;
    std::copy(g_hooks, g_hooks + count, hooks);
  }
  for (size_t i = 0; i < count; ++i) hooks[i]();
}

ZRSIM_API void zrsimSetClock(uint64_t ns) {
  {
    // A new timeline: work placed from now on starts at `ns` at the earliest.
    std::lock_guard<DeviceMutex> lock(g_submitMutex);
    forgetStreamsLocked();
  }
  g_clock.store(ns, std::memory_order_relaxed);
  g_virtualClock.store(true, std::memory_order_release);  // pairs with zrsimNow
}

ZRSIM_API void zrsimAdvanceClock(uint64_t ns) {
  uint64_t clock = g_clock.load(std::memory_order_relaxed);
  while (
      !g_clock.compare_exchange_weak(clock, addSaturated(clock, ns), std::memory_order_relaxed)) {
  }
}

ZRSIM_API uint64_t zrsimNow(void) {
  if (g_virtualClock.load(std::memory_order_acquire))
    return g_clock.load(std::memory_order_relaxed);
  // Acquire pairs with the release store in registerPtiTimestampGenerator.
  if (auto generator = g_state.timestampGenerator.load(std::memory_order_acquire))
    return generator();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

ZRSIM_API void zrsimReset(void) {
  stopDeviceThread();
  Event* pending = nullptr;
  Kept* kept = nullptr;
  {
    std::lock_guard<DeviceMutex> lock(g_deviceMutex);
    drainIntakeLocked();
    pending = std::exchange(g_pendingHead, nullptr);
    g_pendingTail = nullptr;
    g_pendingCount = 0;
    if (g_timed != nullptr) g_timed->clear();
  }
  {
    std::lock_guard<DeviceMutex> lock(g_submitMutex);
    kept = std::exchange(g_kept, nullptr);
    forgetStreamsLocked();
  }
  freeList(pending);
  freeList(kept);
  resetJournal();
  resetAnswers();
  g_state.apiCallback.store(nullptr, std::memory_order_release);
  g_state.idCallback.store(nullptr, std::memory_order_release);
  g_state.reportCallback.store(nullptr, std::memory_order_release);
  g_state.timestampGenerator.store(nullptr, std::memory_order_release);
  g_state.allProfilerGet.store(nullptr, std::memory_order_release);
  g_state.profilerSet.store(nullptr, std::memory_order_release);
  g_state.tracerEnabled.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hookCount = 0;
  }
  g_tornDown.store(false, std::memory_order_release);
  g_virtualClock.store(false, std::memory_order_release);
  g_clock.store(0, std::memory_order_relaxed);
}
