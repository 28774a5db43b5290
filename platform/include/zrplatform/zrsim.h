// Control interface of the simulated GPU device inside the runtime stand-in
// libzrruntime.so. Tests, benchmarks and the demo programs drive the device
// with it: they make runtime API calls, submit device work, complete it, move
// the device clock and tear the device down; tests also read the journal of
// every entry-point call the library made and set what queries return.
//
// Threads: every function may be called from any thread. The runtime holds
// none of its own locks while it calls back into the library, so callbacks
// may re-enter the runtime (synchronize, tear-down hooks that flush).
//
// State is constant-initialised: the runtime works before its own static
// initialisers have run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrplatform/zr_runtime_abi.h"

#define ZRSIM_API extern "C" __attribute__((visibility("default")))

// ---- journal of entry-point calls ---------------------------------------------

// One call the library made into the runtime. args hold the call's arguments
// widened to 64 bits (pointers as addresses, by-value records by their first
// field), in order; unused ones are 0.
struct zrsim_call {
  uint32_t slot;  // zrpti::ZrrSlot
  uint32_t argCount;
  uint64_t args[4];
};

// Journalling is on from the start; zrApiName calls are never journalled (the
// tracer asks for a name on every API call).
ZRSIM_API void zrsimJournalEnable(int on);
ZRSIM_API void zrsimJournalClear(void);
ZRSIM_API size_t zrsimJournalCount(void);
// Copies entry `index`; returns 0 when there is no such entry.
ZRSIM_API int zrsimJournalGet(size_t index, zrsim_call* out);
// Number of journalled calls of one slot.
ZRSIM_API size_t zrsimJournalCountSlot(int slot);
// Entries lost because the journal was full.
ZRSIM_API size_t zrsimJournalOverflow(void);

// A test's hold on the library's calls into the runtime: `gate` is called
// with the slot and `user` on the calling thread at the start of every
// journalled entry-point call (whether or not journalling is on), before the
// call does anything and with no lock of the runtime held. It may block, to
// keep that thread inside the call while other threads go on (a launch held
// in its read hook's counter read, say). null removes it; so does
// zrsimReset. Set it while no other thread calls the runtime.
typedef void (*zrsim_call_gate)(uint32_t slot, void* user);
ZRSIM_API void zrsimSetCallGate(zrsim_call_gate gate, void* user);

// ---- query answers ------------------------------------------------------------

// The value a slot returns (slots with a result: 7, 11-15, 17-35). Default 0,
// except zrGetProfilingDeviceId (0) and zrDeviceIdIsValid (1 for device 0).
ZRSIM_API void zrsimSetResult(int slot, uint64_t value);
// The value a slot writes through its out-parameter (7: stream id, 34: a
// static ISA name is always written).
ZRSIM_API void zrsimSetOutput(int slot, uint64_t value);
// Back to the defaults: results, outputs, journal, registered callbacks and
// hooks, pending work, the streams (all idle) and the clock. Pending events are
// dropped without a completing report, kept marker records are freed and the
// device thread is stopped; tear-down may run again afterwards.
ZRSIM_API void zrsimReset(void);

// ---- registrations the library made (read by tests) ---------------------------

ZRSIM_API int zrsimTracerEnabled(void);
ZRSIM_API zrpti::RuntimeApiCallback zrsimApiCallback(void);
ZRSIM_API zrpti::EventIdCallback zrsimEventIdCallback(void);
ZRSIM_API zrpti::EventReportCallback zrsimEventReportCallback(void);
ZRSIM_API zrpti::TimestampGenerator zrsimTimestampGenerator(void);
ZRSIM_API size_t zrsimTearDownHookCount(void);

// ---- runtime API calls --------------------------------------------------------

// Device work that an API call launches, run between its entry and exit calls.
using zrsim_work_fn = void (*)(void* user);

// Makes one runtime API call the way the runtime does while a tracer callback is
// registered and the tracer is enabled:
//   callback(cbid, empty) -> record; context and the 96 parameter bytes written;
//   callback(cbid, record) at entry; work(user); return value and site 1
//   written; callback(cbid, record) at exit.
// Otherwise only work(user) runs; so it does when the library hands back an
// empty record. params may be null (zero bytes). Returns the record's
// correlation id, or 0 when the call was not traced. Allocates nothing and
// takes no lock of its own: the only cost beyond the work is the library's.
// The runtime writes only context, params, returnValue and site; the library's
// fields (correlation id, ids, times, cbid) are left as it set them.
ZRSIM_API uint32_t zrsimApiCall(uint32_t cbid, ZRctx_st* ctx, const void* params,
                                uint32_t returnValue, zrsim_work_fn work, void* user);
// The end time the library left in the record of the calling thread's latest
// zrsimApiCall: non-zero when it stamped one (the library does so only when
// its runtime-API record handler runs), 0 also after an untraced call.
ZRSIM_API uint64_t zrsimLastCallEnd(void);

// ---- device work --------------------------------------------------------------

enum zrsim_completion : uint32_t {
  // One report only, already complete (state 2).
  ZRSIM_COMPLETE_AT_FIRST_REPORT = 0,
  // A pending first report, then at once the completing second report.
  ZRSIM_COMPLETE_AT_ONCE = 1,
  // A pending first report; the second when zrsimComplete, zrsimCompleteAll or
  // zrTracerSynchronize is called.
  ZRSIM_COMPLETE_ON_CALL = 2,
  // A pending first report; the second from a device thread once the event's
  // end has come in real time, that is after its wait behind the stream's
  // earlier work and its duration (or earlier, from zrsimComplete,
  // zrsimCompleteAll, zrTracerSynchronize or zrsimTearDown). The device thread
  // (named "zrsim-device") starts with the first such event and reports
  // completions in batches, as a device coalesces its interrupts: up to 100
  // microseconds after the end (the times in the record are the work's own,
  // whenever it is reported). A process has one device thread; a child forked
  // on it keeps it as its own, any other child starts its own when it needs one.
  ZRSIM_COMPLETE_AFTER_DURATION = 3,
};

// Submits one device event of kind 1, 2, 10, 51, 53 or 55 (any kind 1..55 is
// taken except the marker kinds 12 and 13, which have their own calls). The
// runtime copies `event` into a record of its own (and the kernel name into
// storage it owns), asks the id callback for the correlation id on the calling
// thread (a zero id becomes the thread's current one), places it on its
// stream and reports it as `how` says: report(record, null).
//
// Each (deviceId, streamId) is one in-order queue: an event starts when the
// stream's previous event ends, or at the device clock's `now` when the stream
// is idle; different streams overlap. Times the template leaves 0 are stamped:
//   queued    = now                      (kinds 3 and 10)
//   submitted = max(queued, stream tail) (kinds 3 and 10)
//   start     = max(now, submitted, stream tail)
//   end       = start + durationNs (a zero duration lasts 1 ns)
//   completed = end                      (kinds 3 and 10)
// so queued <= submitted <= start < end. Times the template sets are taken as
// given; the stream's tail moves to the event's end in either case.
//
// The device clock ends at 2^64 - 1, and the stamped times saturate there
// instead of wrapping: an event that would end later ends at 2^64 - 1, and one
// that would start at 2^64 - 1 or later (the clock or the stream's tail is
// there) starts at 2^64 - 2, its queued and submitted times held at or before
// that. So start < end holds at the ceiling too: the event lasts the clock's
// last nanosecond, however long its duration.
//
// Every first report has a null client record (whatever the template held).
// A pending first report (state 1) carries start and end 0, since the work has
// not run yet, and the kernel times as the template held them; the completing
// report (state 2) carries the final times and passes back the client record
// and kernel-name pointer as the library left them. The runtime never frees or reads through the
// record's kernelName: it frees its own copy after the last report. The record stays at one address
// from submission until after its last report.
//
// Returns a non-zero handle (for zrsimComplete while the event is pending), or
// 0 when nothing was reported: no event callbacks are registered, `event` is
// null, or the kind or `how` is out of range.
ZRSIM_API uint64_t zrsimSubmit(const zrpti::async_activity_record_t* event, zrsim_completion how,
                               uint64_t durationNs);
// Reports a marker (kind 12) or marker data (kind 13) once, with a null client
// record. The runtime reports its own copy, with the kind written into the
// first four bytes and the strings and payload array copied; it keeps them
// until zrsimReset or the end of the process, because the library's delivered
// records point at them. Returns a non-zero handle, or 0 when nothing was
// reported (no event callbacks, a null record, or payload entries counted
// without an array).
ZRSIM_API uint64_t zrsimSubmitMarker(const zrpti::async_marker_record_t* marker);
ZRSIM_API uint64_t zrsimSubmitMarkerData(const zrpti::async_marker_data_record_t* markerData);

// Sends the completing report of one pending event on the calling thread;
// returns 0 when the handle is not pending (never was, or already completed).
ZRSIM_API int zrsimComplete(uint64_t handle);
// Completes every pending event, in submission order, on the calling thread
// (zrTracerSynchronize does the same); on return every completing report has
// been sent, also those another thread was sending, unless called from inside
// a completing report. Each event gets exactly one completing report, however
// the device thread and these calls race.
ZRSIM_API void zrsimCompleteAll(void);
// Events whose completing report has not been sent yet, counting those being
// sent right now. In a forked child, those the parent's other threads were
// sending are not counted (the child never sends them); those the forking
// thread was sending are, until it has.
ZRSIM_API size_t zrsimPendingCount(void);
// Device events the runtime has made so far. It recycles them, as a device
// reuses its command slots: a thread's first submission stocks it with 64, a
// completed event goes back to the thread that submitted it, and a thread
// that exits leaves its events to the next one. So a thread makes more only
// while it keeps more work in flight than it has had events for.
ZRSIM_API size_t zrsimEventsMade(void);

// ---- clock and tear-down ------------------------------------------------------

// Device times come from the registered timestamp generator, else the real-time
// clock; a virtual clock, once set, overrides both until zrsimReset. Setting
// the clock starts a new timeline: every stream is idle at `ns` (work already
// placed keeps its times), so the next event on any stream starts at `ns`.
// Advancing it leaves the streams as they are, and stops at 2^64 - 1 rather
// than wrap. zrsimReset also idles them.
ZRSIM_API void zrsimSetClock(uint64_t ns);
ZRSIM_API void zrsimAdvanceClock(uint64_t ns);
ZRSIM_API uint64_t zrsimNow(void);

// Completes every pending event, then calls the registered tear-down hooks in
// registration order; hooks may call back into the runtime. Runs at most once
// per process (until zrsimReset); at exit it runs by itself if it never ran.
// It stops the device thread first; at exit the device thread is stopped and
// joined in any case.
ZRSIM_API void zrsimTearDown(void);

// ---- module information, chip name and profiler blocks --------------------------
// (zrsim_profiler.cpp; all of it is restored by zrsimReset.)

// What zrGetModuleInfo answers, per kind: kind 0 writes `info` (9 x u32: [0]
// instances of domain 0, [1] DPC count, [2]..[8] instances of domains 2..8),
// kind 1 writes `dpcMasks` (8 x u32, bits 16-19 the DPC id, a zero mask ends
// the list), kind 2 writes the `vf` byte. Each kind answers result[kind] and
// writes nothing when writeNothing[kind] is non-zero; any other kind answers 1
// and writes nothing. A one-shot zrsimQueueResult or a sticky zrsimSetResult
// for slot 33 takes the place of result[kind].
//
// Default: info {1, 8, 14, 7, 14, 14, 32, 4, 4}, masks zrsimDpcMask(0..7),
// vf 0, every result 0, everything written.
struct zrsim_topology {
  uint32_t info[9];
  uint32_t dpcMasks[8];
  uint8_t vf;
  uint8_t writeNothing[3];
  uint32_t result[3];
};

// null restores the default.
ZRSIM_API void zrsimSetTopology(const zrsim_topology* topology);
ZRSIM_API void zrsimGetTopology(zrsim_topology* out);
// The mask of DPC id `dpcId` (0-15): the id in bits 16-19 and bit 0 set, so
// that DPC 0's mask is not zero.
ZRSIM_API uint32_t zrsimDpcMask(uint32_t dpcId);

// The name zrGetDeviceIsaName writes when it answers 0 (it writes nothing
// otherwise). The runtime keeps its own copy, valid until zrsimReset; null
// restores the default "zr100". The answer comes from zrsimSetResult(34, ...).
ZRSIM_API void zrsimSetIsaName(const char* name);

// A one-shot answer for the next call of `slot` (any slot with a result).
// Queued answers are used in order, before the sticky zrsimSetResult value:
// queue 0, 0, 1 to fail only the third call.
ZRSIM_API void zrsimQueueResult(int slot, uint64_t value);

// Profiler blocks are a store of counters keyed by (block type, DPC id,
// instance, counter id). The device model: block type b belongs to event
// domain b - 1, whose instances are info[0] (domain 0), 1 (domain 1) or
// info[domain] (domains 2-8); a block type outside 1-9 has one instance.
//   zrProfilerConfig/Configs  program the listed counters of each addressed
//       (block, DPC, instance) at 0, replacing what it had; DPC 0xFF means
//       every DPC id of the masks, instance 0xFF every instance;
//   zrProfilerEnable          the block counts from its current values;
//   zrProfilerDisable         the block stops; its values stay;
//   zrProfilerReset           every counter of the block becomes 0;
//   zrProfilerGet             fills values[i] for counterIds[i] when that
//       counter is programmed, and leaves the other slots unwritten.
// A call that answers non-zero changes nothing.
//
// Each programmed counter of an enabled block grows by
//   ticks x (1 + counter id + 16 x instance + 256 x DPC id)
// (wrapping at 2^64).
ZRSIM_API void zrsimAdvanceCounters(uint64_t ticks);
// Returns 0 when the counter is not programmed (and leaves *value alone).
ZRSIM_API int zrsimCounterGet(uint32_t blockType, uint32_t dpc, uint32_t instance,
                              uint32_t counterId, uint64_t* value);
// Plants a value, programming the counter if it was not.
ZRSIM_API void zrsimCounterSet(uint32_t blockType, uint32_t dpc, uint32_t instance,
                               uint32_t counterId, uint64_t value);

// One call of a profiler slot (17-26), copied when it was made: the library
// may free what its records point to as soon as the call returns. A
// zrProfilerConfigs call gives one entry per array element (batchIndex 0..
// batchSize-1), or one entry without a record when its count is 0.
struct zrsim_profiler_call {
  uint32_t slot;        // zrpti::ZrrSlot, 17-26
  uint32_t recordSize;  // bytes of `record` used: 32, 40, 4 or 8; 0 without a record
  uint8_t record[40];   // the record's bytes as passed (Configs: this element)
  uint64_t address;     // Configs: this element's address; ConditionSet: the pointer
  uint32_t batchIndex;  // Configs only
  uint32_t batchSize;   // Configs only: the count passed
  // Copy of the counter ids the record pointed to (Config, Configs, Get);
  // runtime-owned, valid until zrsimReset. Null when the record had none.
  const uint32_t* counterIds;
  uint32_t counterIdCount;
  uint32_t flag;    // SetKernelCollectState: collect; SetReplayMode: replay
  ZRctx_st* ctx;    // SetReplayMode
  uint64_t result;  // what the call answered
};

ZRSIM_API size_t zrsimProfilerCallCount(void);
// Copies entry `index`; returns 0 when there is no such entry.
ZRSIM_API int zrsimProfilerCallGet(size_t index, zrsim_profiler_call* out);

// ---- kernel-replay and range hooks, and kernel launches --------------------------
// (zrsim_hooks.cpp; all of it is restored by zrsimReset.)
//
// Registrations (slots 27-32): the enable hook is kept as a list of (fn, arg)
// in first-registration order, a new fn for an arg already listed replacing
// that entry; a null fn takes the entry of its arg out (an arg not listed:
// nothing), and a null fn with a null arg empties the list. The disable,
// read, store, create and alloc hooks hold one function each, the latest
// registration wins and null clears it. zrProfilerSetReplayMode (26) keeps a flag per context when
// it answers 0; zrProfilingSetParams (35) keeps {mode, passCount, passIndex}
// and journals these three values (no argument for a null record).
//
// A launch runs one of two protocols, on the thread that runs the launch:
//
//   group protocol: the kept params' mode is 0 or 1, the context's replay
//   flag is on, a create hook and at least one enable registration exist.
//     create(args of the enable list, their count, &table)   stop on non-zero
//     alloc()
//     for each pass k of the table, ascending:
//       enable(g) for each g of pass k (the fn registered with g)
//       zrsimAdvanceCounters(ticks)
//       read(g) for each g;  disable(g) for each g
//
//   range protocol: the kept params have mode 2 (passes p = 0..passCount-1)
//   or 3 (the one pass p = passIndex). For each pass p:
//       every enable fn with &p (a u32), read(&{p, 1}), advance,
//       read(&{p, 0}), disable(&p)
//     then store(kernel name) once. The read argument is a zrsim_range_read
//     (laid out as zrpti::zr_profiling_read_s). Each hook is looked up again
//     right before its call, a null one skipped: what a hook registers, clears
//     or sets (a stop, mode 0) counts from the next call on.
//
//   neither: zrsimAdvanceCounters(ticks) once, no hook.
//
// Registrations are copied under the runtime's lock, which is released
// before any hook runs: a hook may call every entry point, and register or
// clear hooks, without affecting the launch in progress. No entry point
// calls a hook.

// What a range-protocol read hook's argument points to.
struct zrsim_range_read {
  uint32_t pass;
  uint8_t isBegin;  // 1 before the kernel runs, 0 after
};

// Runs the launch; returns the number of passes run (0 when the create hook
// refused or there was no protocol).
ZRSIM_API uint32_t zrsimLaunchKernel(ZRctx_st* ctx, const char* kernelName, uint64_t ticks);
// The same on a runtime thread of its own, joined before returning.
ZRSIM_API uint32_t zrsimLaunchKernelOnThread(ZRctx_st* ctx, const char* kernelName, uint64_t ticks);

enum zrsim_hook_kind {
  ZRSIM_HOOK_CREATE = 0,
  ZRSIM_HOOK_ALLOC = 1,
  ZRSIM_HOOK_ENABLE = 2,
  ZRSIM_HOOK_READ = 3,
  ZRSIM_HOOK_DISABLE = 4,
  ZRSIM_HOOK_STORE = 5
};

// One hook call made by a launch, in call order.
struct zrsim_hook_call {
  uint32_t kind;     // zrsim_hook_kind
  uint32_t pass;     // the pass it belongs to (0 for create, alloc and store)
  uint64_t arg;      // the argument as an address (group handle, &pass, name)
  uint64_t result;   // what the hook returned
  uint32_t isBegin;  // range-protocol reads: 1 before, 0 after; else 0
};

// A test's view of each hook call of a launch: `gate` is called on the
// launching thread with the hook's kind, after 0, and `user` right before the
// hook runs, and with after 1 right after it returned (before the runtime
// records its result), with no lock of the runtime held. It may block, or arm
// something for the hook alone. null removes it; so does zrsimReset. Set it
// while no launch runs.
typedef void (*zrsim_hook_gate)(uint32_t kind, int after, void* user);
ZRSIM_API void zrsimSetHookGate(zrsim_hook_gate gate, void* user);

ZRSIM_API size_t zrsimHookCallCount(void);
// Copies entry `index`; returns 0 when there is no such entry.
ZRSIM_API int zrsimHookCallGet(size_t index, zrsim_hook_call* out);
ZRSIM_API void zrsimHookCallClear(void);
// The context's replay flag as zrProfilerSetReplayMode last set it.
ZRSIM_API int zrsimReplayMode(ZRctx_st* ctx);
// Number of enable registrations currently listed.
ZRSIM_API size_t zrsimEnableHookCount(void);

// ---- perf-counter read-out (zrsim_readout.cpp) ----------------------------------
// The runtime asks the library for a read-out through the callback registered
// with zrRegisterAllProfilerGet (slot 1; zrsimReset forgets it). The device id
// the library asks for (slot 12) comes from zrsimSetResult(12, id).

// Calls the registered read-out callback on the calling thread with `mode`
// and `kernelName` (may be null) and returns its result; -1 when none is
// registered. No lock of the runtime is held during the call.
ZRSIM_API int zrsimCallAllProfilerGet(uint8_t mode, const char* kernelName);
// The same on a runtime thread of its own, joined before returning.
ZRSIM_API int zrsimCallAllProfilerGetOnThread(uint8_t mode, const char* kernelName);
// The address the latest zrRegisterProfilerSet got (null after zrsimReset).
ZRSIM_API void* zrsimProfilerSetCallback(void);

// ---- range profiling: the kept control record (zrsim_hooks.cpp) ----------------

// Copies the {mode, passCount, passIndex} zrProfilingSetParams last kept
// (zeros after zrsimReset).
ZRSIM_API void zrsimProfilingControl(uint32_t out[3]);
