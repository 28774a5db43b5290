// Activity queries and the per-thread external correlation stacks.
//
// The exports (timestamps and the client's timestamp source, runtime id
// queries, API names, the thread-id type, push/pop of external correlation
// ids, and a family of entry points that only check their arguments) forward
// to the Impl functions below. Any thread may call them; none takes a lock of
// this component, and only the thread-id type change takes the tracer's.
//
// Each thread owns six stacks of u64 ids, one per external kind 0..5, in
// thread-local storage: no lock, created by the thread's first push, freed at
// its exit. externalCorrelationTop gives the rest of the library read access
// to the calling thread's stacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrpti/zrpti_activity.h"
#include "zrpti/zrpti_callbacks.h"
#include "zrpti/zrpti_result.h"

namespace zrpti {

inline constexpr uint32_t kExternalCorrelationKinds = 6;  // external kinds 0..5

// True when the calling thread's stack of `kind` (0..5) is non-empty; then
// writes its top entry (without removing it) to *id. False for any other kind
// or an empty stack, leaving *id untouched. Creates nothing and takes no lock:
// it runs on every API entry while external correlation records are enabled.
bool externalCorrelationTop(uint32_t kind, uint64_t* id);

}  // namespace zrpti

// ---- timestamps, thread ids, external correlation ---------------------------
ZRptiResult zrptiGetTimestampImpl(uint64_t* timestamp);
ZRptiResult zrptiActivityRegisterTimestampCallbackImpl(ZRpti_TimestampCallback generator);
ZRptiResult zrptiSetThreadIdTypeImpl(ZRpti_ActivityThreadIdType type);
ZRptiResult zrptiGetThreadIdTypeImpl(ZRpti_ActivityThreadIdType* type);
// `kind` is taken as a signed 32-bit value: only 0..5 are accepted.
ZRptiResult zrptiActivityPushExternalCorrelationIdImpl(int32_t kind, uint64_t id);
ZRptiResult zrptiActivityPopExternalCorrelationIdImpl(int32_t kind, uint64_t* id);

// ---- answered by the runtime -----------------------------------------------
ZRptiResult zrptiGetStreamIdImpl(ZRctx_st* context, ZRstream_st* stream, uint32_t* streamId);
ZRptiResult zrptiGetDeviceIdImpl(ZRctx_st* context, uint32_t* deviceId);
ZRptiResult zrptiGetCurProfileDeviceIdImpl(uint32_t* deviceId);
ZRptiResult zrptiGetGraphNodeIdImpl(ZRgraphNode_st* node, uint64_t* nodeId);
ZRptiResult zrptiGetGraphIdImpl(ZRgraph_st* graph, uint32_t* graphId);
ZRptiResult zrptiGetCallbackNameImpl(ZRpti_CallbackDomain domain, uint32_t cbid, const char** name);
ZRptiResult zrptiActivityGetApiNameImpl(uint32_t kind, uint32_t cbid, const char** name);

// ---- argument checks only: nothing is written to any output ---------------
ZRptiResult zrptiActivityEnableAndDumpImpl(int32_t kind);
ZRptiResult zrptiActivityGetAttributeImpl(int32_t attribute, size_t* valueSize, void* value);
ZRptiResult zrptiActivitySetAttributeImpl(int32_t attribute, size_t* valueSize, void* value);
ZRptiResult zrptiActivityConfigureUnifiedMemoryCounterImpl(void* config, uint32_t count);
ZRptiResult zrptiGetAutoBoostStateImpl(ZRctx_st* context, void* state);
ZRptiResult zrptiActivityConfigurePCSamplingImpl(ZRctx_st* context, void* config);
ZRptiResult zrptiComputeCapabilitySupportedImpl(int major, int minor, int* support);
ZRptiResult zrptiDeviceSupportedImpl(int device, int* support);
ZRptiResult zrptiDeviceVirtualizationModeImpl(int device, void* mode);
ZRptiResult zrptiGetContextIdImpl(ZRctx_st* context, uint32_t* contextId);
ZRptiResult zrptiGetStreamIdExImpl(ZRctx_st* context, ZRstream_st* stream, uint8_t perThreadStream,
                                   uint32_t* streamId);
ZRptiResult zrptiActivityEnableLatencyTimestampsImpl(uint8_t enable);
ZRptiResult zrptiActivityEnableLaunchAttributesImpl(uint8_t enable);
