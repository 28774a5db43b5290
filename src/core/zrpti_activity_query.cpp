// Activity queries, the timestamp source, the thread-id type and the
// per-thread external correlation stacks.
#include "core/zrpti_activity_query.h"

#include <new>
#include <vector>

#include "core/zrpti_activity.h"
#include "core/zrpti_debug.h"
#include "core/zrpti_loader.h"
#include "core/zrpti_result.h"
#include "core/zrpti_tracer.h"

using zrpti::withLastError;

namespace {

constexpr char kLogSource[] = "zrpti_activity";

// ---- external correlation stacks ------------------------------------------------

struct ExternalCorrelationStacks {
  std::vector<uint64_t> byKind[zrpti::kExternalCorrelationKinds];  // top at the back
};

// The calling thread's stacks; null until its first push. A plain pointer, so
// reading it on the API entry path costs one thread-local load and never
// creates anything.
constinit thread_local ExternalCorrelationStacks* t_stacks = nullptr;

// Frees the calling thread's stacks at thread exit. Touched only when the
// stacks are created, which registers the destructor for that thread. A push
// from a thread-exit handler that runs after this one gets fresh stacks that
// are never freed: a few bytes, and nothing reads them any more.
struct StacksReaper {
  bool armed = false;
  ~StacksReaper() {
    delete t_stacks;
    t_stacks = nullptr;
  }
};
constinit thread_local StacksReaper t_reaper;

ExternalCorrelationStacks& stacksOfThisThread() {
  if (t_stacks == nullptr) [[unlikely]] {
    t_stacks = new ExternalCorrelationStacks();
    t_reaper.armed = true;
  }
  return *t_stacks;
}

bool validExternalKind(int32_t kind) {
  return kind >= 0 && kind < static_cast<int32_t>(zrpti::kExternalCorrelationKinds);
}

}  // namespace

namespace zrpti {

bool externalCorrelationTop(uint32_t kind, uint64_t* id) {
  const ExternalCorrelationStacks* stacks = t_stacks;
  if (stacks == nullptr || kind >= kExternalCorrelationKinds) return false;
  const std::vector<uint64_t>& stack = stacks->byKind[kind];
  if (stack.empty()) return false;
  *id = stack.back();
  return true;
}

}  // namespace zrpti

ZRptiResult zrptiActivityPushExternalCorrelationIdImpl(int32_t kind, uint64_t id) {
  if (!validExternalKind(kind)) return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  try {
    stacksOfThisThread().byKind[kind].push_back(id);
  } catch (const std::bad_alloc&) {
    // Nothing throws across the interface: the stack is left as it was.
    return withLastError(ZRPTI_ERROR_OUT_OF_MEMORY);
  }
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiActivityPopExternalCorrelationIdImpl(int32_t kind, uint64_t* id) {
  if (!validExternalKind(kind)) return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  // A thread that never pushed has only empty stacks: nothing to create.
  if (t_stacks == nullptr) return ZRPTI_ERROR_QUEUE_EMPTY;
  std::vector<uint64_t>& stack = t_stacks->byKind[kind];
  if (stack.empty()) return ZRPTI_ERROR_QUEUE_EMPTY;
  if (id != nullptr) *id = stack.back();
  stack.pop_back();
  return ZRPTI_SUCCESS;
}

// ---- timestamps and the thread-id type ---------------------------------------------

ZRptiResult zrptiGetTimestampImpl(uint64_t* timestamp) {
  if (timestamp == nullptr) return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  zrpti::TracerUse tracer;
  *timestamp = tracer->timestamp();
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiActivityRegisterTimestampCallbackImpl(ZRpti_TimestampCallback generator) {
  if (generator == nullptr) return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  zrpti::activity::getOrCreate();
  // Records already written carry times of the old source: the change is
  // allowed but told.
  if (zrpti::activity::anyKindEnabled())
    ZRPTI_LOG(
        3,
        "Update timestamp callback when some activities enabled, may result in timestamp chaos!\n");
  {
    zrpti::TracerUse tracer;
    tracer->setTimestampGenerator(generator);
  }
  // The runtime stamps device work with the same source.
  zrpti::runtime().registerPtiTimestampGenerator(generator);
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiSetThreadIdTypeImpl(ZRpti_ActivityThreadIdType type) {
  const auto requested = static_cast<uint32_t>(type);
  if (requested > ZRPTI_ACTIVITY_THREAD_ID_TYPE_KERNEL_TID) {
    return withLastError(ZRPTI_ERROR_NOT_SUPPORTED);
  }
  zrpti::TracerUse tracer;
  ZRPTI_LOG(2, "%s\n", "setThreadIdType");
  const zrpti::tracer::ThreadIdTypeChange change = tracer->setThreadIdType(requested);
  if (change.threadRunning)
    ZRPTI_LOG(3, "thread ID type changed while tracer running: %d->%d\n",
              static_cast<int>(change.previous), static_cast<int>(requested));
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiGetThreadIdTypeImpl(ZRpti_ActivityThreadIdType* type) {
  if (type == nullptr) return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  zrpti::TracerUse tracer;
  *type = static_cast<ZRpti_ActivityThreadIdType>(tracer->getThreadIdType());
  return ZRPTI_SUCCESS;
}

// ---- answered by the runtime -----------------------------------------------------------

ZRptiResult zrptiGetStreamIdImpl(ZRctx_st* context, ZRstream_st* stream, uint32_t* streamId) {
  if (streamId == nullptr) return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  const unsigned long status = zrpti::runtime().zrGetContextStreamId(context, stream, streamId);
  if (status == 0) return ZRPTI_SUCCESS;
  return status == 1 ? ZRPTI_ERROR_INVALID_PARAMETER : ZRPTI_ERROR_INVALID_DEVICE;
}

ZRptiResult zrptiGetDeviceIdImpl(ZRctx_st* context, uint32_t* deviceId) {
  if (deviceId == nullptr) return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  *deviceId = zrpti::runtime().zrGetContextDeviceId(context);
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiGetCurProfileDeviceIdImpl(uint32_t* deviceId) {
  if (deviceId == nullptr) return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  const int device = zrpti::runtime().zrGetProfilingDeviceId();
  if (device < 0) return ZRPTI_ERROR_NOT_INITIALIZED;  // no device is being profiled
  *deviceId = static_cast<uint32_t>(device);
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiGetGraphNodeIdImpl(ZRgraphNode_st* node, uint64_t* nodeId) {
  if (node == nullptr || nodeId == nullptr) return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  *nodeId = zrpti::runtime().zrGetGraphNodeId(node);  // 32-bit id, zero-extended
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiGetGraphIdImpl(ZRgraph_st* graph, uint32_t* graphId) {
  if (graph == nullptr || graphId == nullptr) return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  *graphId = zrpti::runtime().zrGetGraphId(graph);
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiGetCallbackNameImpl(ZRpti_CallbackDomain domain, uint32_t cbid,
                                     const char** name) {
  if (name == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;  // no last error here
  *name = zrpti::runtime().zrApiName(cbid);  // every domain shares the runtime's ids
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiActivityGetApiNameImpl(uint32_t kind, uint32_t cbid, const char** name) {
  if (name == nullptr) return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  if (kind == ZRPTI_ACTIVITY_KIND_RUNTIME) {
    *name = zrpti::runtime().zrApiName(cbid);
    return ZRPTI_SUCCESS;
  }
  *name = nullptr;
  ZRPTI_LOG(3, "API name not found for kind %d cbid %d\n", static_cast<int>(kind),
            static_cast<int>(cbid));
  return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
}

// ---- argument checks only ----------------------------------------------------------------

ZRptiResult zrptiActivityEnableAndDumpImpl(int32_t kind) {
  if (kind < 54) return ZRPTI_SUCCESS;
  return withLastError(ZRPTI_ERROR_INVALID_KIND);
}

ZRptiResult zrptiActivityGetAttributeImpl(int32_t attribute, size_t* valueSize, void* value) {
  if (valueSize == nullptr || value == nullptr || attribute > 8)
    return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiActivitySetAttributeImpl(int32_t attribute, size_t* valueSize, void* value) {
  return zrptiActivityGetAttributeImpl(attribute, valueSize, value);
}

ZRptiResult zrptiActivityConfigureUnifiedMemoryCounterImpl(void* config, uint32_t count) {
  return config == nullptr ? withLastError(ZRPTI_ERROR_INVALID_PARAMETER) : ZRPTI_SUCCESS;
}

ZRptiResult zrptiGetAutoBoostStateImpl(ZRctx_st* context, void* state) {
  return context == nullptr || state == nullptr ? withLastError(ZRPTI_ERROR_INVALID_PARAMETER)
                                                : ZRPTI_SUCCESS;
}

ZRptiResult zrptiActivityConfigurePCSamplingImpl(ZRctx_st* context, void* config) {
  return config == nullptr ? withLastError(ZRPTI_ERROR_INVALID_PARAMETER) : ZRPTI_SUCCESS;
}

ZRptiResult zrptiComputeCapabilitySupportedImpl(int major, int minor, int* support) {
  return support == nullptr ? withLastError(ZRPTI_ERROR_INVALID_PARAMETER) : ZRPTI_SUCCESS;
}

ZRptiResult zrptiDeviceSupportedImpl(int device, int* support) {
  return support == nullptr ? withLastError(ZRPTI_ERROR_INVALID_PARAMETER) : ZRPTI_SUCCESS;
}

ZRptiResult zrptiDeviceVirtualizationModeImpl(int device, void* mode) {
  return mode == nullptr ? withLastError(ZRPTI_ERROR_INVALID_PARAMETER) : ZRPTI_SUCCESS;
}

ZRptiResult zrptiGetContextIdImpl(ZRctx_st* context, uint32_t* contextId) {
  if (context == nullptr) {
    return withLastError(ZRPTI_ERROR_INVALID_CONTEXT);
  }
  return contextId == nullptr ? withLastError(ZRPTI_ERROR_INVALID_PARAMETER) : ZRPTI_SUCCESS;
}

ZRptiResult zrptiGetStreamIdExImpl(ZRctx_st* context, ZRstream_st* stream, uint8_t perThreadStream,
                                   uint32_t* streamId) {
  if (stream == nullptr) {
    return withLastError(ZRPTI_ERROR_INVALID_STREAM);
  }
  return streamId == nullptr ? withLastError(ZRPTI_ERROR_INVALID_PARAMETER) : ZRPTI_SUCCESS;
}

ZRptiResult zrptiActivityEnableLatencyTimestampsImpl(uint8_t enable) { return ZRPTI_SUCCESS; }

ZRptiResult zrptiActivityEnableLaunchAttributesImpl(uint8_t enable) { return ZRPTI_SUCCESS; }
