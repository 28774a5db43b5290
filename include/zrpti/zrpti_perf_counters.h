// zrpti perf counters: program a hardware counter block directly (configure,
// enable, disable, reset, read), and collect every block of a loaded
// configuration as JSON records each time the runtime asks for a read-out.
//
// This header is C++ only: the configuration loads take standard-library
// maps and the read-out hands over jsoncpp values. libzrpti.so and the tool
// must be built with the same standard library and the same jsoncpp.
//
// Contract:
//  - Every entry point returns a ZRptiResult; nothing throws across this
//    interface. None has a "gpti" twin and none is gated by the
//    attached-tracer switch.
//  - Ownership: every array and map stays yours. The loads copy the map; the
//    configure calls hand your event-id arrays to the runtime for the length
//    of the call only. The library keeps no pointer after a call returns.
//  - Null: a null array, a zero count or a zero DPC or instance count gives
//    ZRPTI_ERROR_INVALID_PARAMETER (see each function for the exceptions).
//  - Threads: any thread may call. Hardware submissions of enable, disable,
//    reset and read are serialised inside the library. A configuration load
//    waits for a read-out in progress, and the other way round.
//  - The read-out callback runs on a runtime thread; it may be running while
//    you call zrptiProfilerProcessGet or load a configuration.
//  - Calls are allowed from inside activity and callback-API callbacks.
//  - The first call of a perf-counter entry point builds the library's counter
//    context (zrpti_metrics.h), except the two registrations, which do not.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "zrpti/zrpti_result.h"

namespace zrpti {

// One block of a read-out configuration.
struct blockInfo {
  uint32_t userValue = 0;       // carried along; the library never reads it
  uint32_t domainId = 0;        // the event domain whose block is read
  std::set<uint32_t> eventIds;  // hardware counter ids, read in ascending order
};

// zrptiProfilerConfigLoad's map: block name -> block.
using profiler_config_t = std::map<std::string, blockInfo>;

// zrptiProfilerFineGrainedConfigLoad's map: block name -> (key -> block). The
// key addresses one counter block: DPC id in the high byte, instance index in
// the low byte (0x0103: DPC 1, instance 3).
using fine_grained_config_t = std::map<std::string, std::map<uint16_t, blockInfo>>;

// What zrptiProfilerProcessGet appends records to: a null or array value.
using profiler_records_t = Json::Value;

}  // namespace zrpti

extern "C" {

// ---- perf counters ----
// A domain must be configured (either form) before it is enabled, disabled,
// reset or read: ZRPTI_ERROR_NOT_INITIALIZED otherwise. An unknown domain
// gives ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID before any argument is checked,
// except in zrptiConfigPerfCounterFineGrained, which checks its arguments
// first.

// Configures n domains on every DPC: eventIds[i] lists counts[i] counter ids
// of domainIds[i]. A count above 2^32-1 (the runtime's field) gives
// ZRPTI_ERROR_INVALID_PARAMETER and nothing is sent, in both forms. The
// domains count as configured afterwards even when the runtime refused a
// command (then ZRPTI_ERROR_HARDWARE_BUSY). On a virtual-function device the CE and
// L2 blocks are refused (ZRPTI_ERROR_INVALID_OPERATION, nothing sent).
ZRPTI_API ZRptiResult zrptiConfigsPerfCounter(uint32_t* domainIds, uint64_t* counts,
                                              uint32_t** eventIds, int32_t n);
// Configures one domain on one DPC and one instance.
ZRPTI_API ZRptiResult zrptiConfigPerfCounterFineGrained(uint32_t domainId, uint64_t count,
                                                        uint32_t* eventIds, uint8_t dpcId,
                                                        uint8_t instance);
// Start, stop or zero the domain's whole block. A refusal by the runtime is
// not reported.
ZRPTI_API ZRptiResult zrptiEnablePerfCounter(uint32_t domainId);
ZRPTI_API ZRptiResult zrptiDisablePerfCounter(uint32_t domainId);
ZRPTI_API ZRptiResult zrptiResetPerfCounter(uint32_t domainId);
// Reads count counters on each of the nDpc DPCs for instances 0..nInstances-1
// into out, which holds nDpc x nInstances x count values: the value of event
// e (its position in eventIds), instance i, DPC position d is at
// ((d x nInstances) + i) x count + e. A value the runtime does not give reads
// 0. count above 2^32-1: ZRPTI_ERROR_INVALID_PARAMETER; no memory for the
// read: ZRPTI_ERROR_OUT_OF_MEMORY.
ZRPTI_API ZRptiResult zrptiReadPerfCounter(uint32_t domainId, uint64_t count, uint32_t* eventIds,
                                           uint8_t nDpc, uint8_t* dpcIds, uint8_t nInstances,
                                           uint64_t* out);
// The same for the nInstances instance indexes listed in instanceIds.
ZRPTI_API ZRptiResult zrptiReadPerfCounterFineGrained(uint32_t domainId, uint64_t count,
                                                      uint32_t* eventIds, uint8_t nDpc,
                                                      uint8_t* dpcIds, uint8_t nInstances,
                                                      uint8_t* instanceIds, uint64_t* out);
// Passes the runtime's condition object through: ZRPTI_ERROR_NOT_SUPPORTED
// when the runtime refuses it.
ZRPTI_API ZRptiResult zrptiPerfCounterConditionSet(void* condition);
// Whether the runtime collects counters per kernel (non-zero: yes).
ZRPTI_API ZRptiResult zrptiSetKernelCollectState(uint8_t state);

// ---- read-out configuration and records ----

// config: a zrpti::profiler_config_t* (a zrpti::fine_grained_config_t* for
// the fine-grained form); null gives ZRPTI_ERROR_INVALID_PARAMETER. Each load
// replaces both configurations (the other one becomes empty) and restarts the
// read-out counters; records already made stay. A block may not be named
// "args" or "device_info", the record's own members: such a load gives
// ZRPTI_ERROR_INVALID_PARAMETER, logs the name and changes nothing.
ZRPTI_API ZRptiResult zrptiProfilerConfigLoad(void* config);
ZRPTI_API ZRptiResult zrptiProfilerFineGrainedConfigLoad(void* config);
// Registers the read-out callback with the runtime (again on every call).
ZRPTI_API ZRptiResult zrptiRegisterAllProfilerGet(void);
// Hands `callback` to the runtime unchanged; the library never calls it.
ZRPTI_API ZRptiResult zrptiRegisterProfilerSet(void* callback);
// One read-out now, on the calling thread, as the runtime would ask for it
// (mode 0, no kernel name). Always ZRPTI_SUCCESS: a failed read-out appends
// no record.
ZRPTI_API ZRptiResult zrptiAllProfilerGet(void);
// Moves every record made so far to the end of *out (a
// zrpti::profiler_records_t, null or an array) and forgets them. With no
// record nothing happens and out is not read. With records, a null out, or a
// value that is neither null nor an array, gives ZRPTI_ERROR_INVALID_PARAMETER
// and the records stay.
ZRPTI_API ZRptiResult zrptiProfilerProcessGet(void* out);

}  // extern "C"
