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
  // starts with the first such event.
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
// sent right now.
ZRSIM_API size_t zrsimPendingCount(void);

// ---- clock and tear-down ------------------------------------------------------

// Device times come from the registered timestamp generator, else the real-time
// clock; a virtual clock, once set, overrides both until zrsimReset. Setting
// the clock starts a new timeline: every stream is idle at `ns` (work already
// placed keeps its times), so the next event on any stream starts at `ns`.
// Advancing it leaves the streams as they are. zrsimReset also idles them.
ZRSIM_API void zrsimSetClock(uint64_t ns);
ZRSIM_API void zrsimAdvanceClock(uint64_t ns);
ZRSIM_API uint64_t zrsimNow(void);

// Completes every pending event, then calls the registered tear-down hooks in
// registration order; hooks may call back into the runtime. Runs at most once
// per process (until zrsimReset); at exit it runs by itself if it never ran.
// It stops the device thread first; at exit the device thread is stopped and
// joined in any case.
ZRSIM_API void zrsimTearDown(void);
