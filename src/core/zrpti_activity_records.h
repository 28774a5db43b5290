// The per-kind record handlers, which write the client's records, and
// zrptiActivitySetCustomInfo. The enable calls install the handlers in the
// tracer's table (zrpti_activity.cpp, handlerForKind); the tracer calls them
// on the runtime's threads: API threads for RUNTIME and EXTERNAL_CORRELATION,
// its reporting threads for device records. Each takes userBufferLock for its
// record (zrpti_activity.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrplatform/zr_runtime_abi.h"
#include "zrpti/zrpti_activity.h"
#include "zrpti/zrpti_result.h"

namespace zrpti {

class activity;

// Record handlers by kind, installed by enable.
void* _memcpy_ActivityHandler(const void* record);
void* _memset_ActivityHandler(const void* record);
void* _api_ActivityHandler(const void* record);
void* _concurrentKernel_ActivityHandler(const void* record);
void* _marker_ActivityHandler(const void* record);
void* _markerdata_ActivityHandler(const void* record);
void* _externalID_ActivityHandler(const void* record);
void* _graphTrace_ActivityHandler(const void* record);
void* _indirectBuffer_ActivityHandler(const void* record);
void* _extra_marker_ActivityHandler(const void* record);

// The custom block of a MEMCPY, MEMSET or CONCURRENT_KERNEL completion.
// Called with userBufferLock held.
void customizationProcess(void* record, const async_activity_record_t* event,
                          ZRpti_ActivityKind kind);

// A later report of a device event (the record is open): completes the
// record when it is still open for `eventKey`. Takes userBufferLock; when the
// thread already holds it (a client callback made the runtime complete work),
// the report is copied and replayed once the thread lets the lock go.
void completeEventReport(activity* mgr, const async_activity_record_t& event, const void* eventKey);

}  // namespace zrpti

ZRptiResult zrptiActivitySetCustomInfoImpl(ZRpti_CustomBlockFunc func, uint32_t type,
                                           const int32_t* kinds, size_t kindCount);
