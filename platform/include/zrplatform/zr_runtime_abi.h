// The boundary between libzrpti.so and the GPU runtime libzrruntime.so: the
// entry-point slots the library binds by name, the callback types it registers,
// and every record that crosses in either direction. Both sides include this
// header; the static_asserts pin each size and offset, because the two sides
// are built apart and only the bytes are shared.
//
//   runtime API record (library allocates, runtime fills parameters)
//   +0 corrId +4 cbid +8 start +16 end +24 pid +28 tid +32 ctx +40 site +44 ret +48 params[96]
//
//   device-event record (runtime owns; library reads, and writes only +64 and +144)
//   +0 kind +4 state +8 corrId +12 cmdId +16 dev +20 ctxId +24 stream +28 graphId
//   +32 nodeId +40 start +48 end +56 ctx +64 clientRecord +72..143 per kind
//   +144 kernelName +152..175 custom-block sources
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

struct ZRctx_st;  // the runtime's opaque context handle

namespace zrpti {

// ---- entry points, in the slot order of the library's table ----------------

inline constexpr int kZrrSlotCount = 36;

enum ZrrSlot : int {
  kZrRegisterTracerCallback = 0,
  kZrRegisterAllProfilerGet,
  kZrRegisterProfilerSet,
  kZrRemoveTracerCallback,
  kZrEnableTracer,
  kZrTracerSynchronize,
  kZrFlushSetStatusData,
  kZrGetContextStreamId,
  kZrRegisterTearDownHook,
  kZrRegisterTracerEventCallback,
  kZrApiName,
  kZrGetContextDeviceId,
  kZrGetProfilingDeviceId,
  kZrGetGraphNodeId,
  kZrGetGraphId,
  kZrDeviceIdIsValid,
  kRegisterPtiTimestampGenerator,
  kZrProfilerConfig,
  kZrProfilerConfigs,
  kZrProfilerEnable,
  kZrProfilerDisable,
  kZrProfilerSetKernelCollectState,
  kZrProfilerReset,
  kZrProfilerGet,
  kZrProfilerConditionSet,
  kZrProfilerSetEventMode,
  kZrProfilerSetReplayMode,
  kZrRegisterZrptiEnableHook,
  kZrRegisterZrptiDisableHook,
  kZrRegisterZrptiReadHook,
  kZrRegisterZrptiStoreHook,
  kZrRegisterZrptiCreateHook,
  kZrRegisterZrptiAllocBuffHook,
  kZrGetModuleInfo,
  kZrGetDeviceIsaName,
  kZrProfilingSetParams,
};

inline constexpr const char* kZrrSlotNames[kZrrSlotCount] = {
    "zrRegisterTracerCallback",      "zrRegisterAllProfilerGet",
    "zrRegisterProfilerSet",         "zrRemoveTracerCallback",
    "zrEnableTracer",                "zrTracerSynchronize",
    "zrFlushSetStatusData",          "zrGetContextStreamId",
    "zrRegisterTearDownHook",        "zrRegisterTracerEventCallback",
    "zrApiName",                     "zrGetContextDeviceId",
    "zrGetProfilingDeviceId",        "zrGetGraphNodeId",
    "zrGetGraphId",                  "zrDeviceIdIsValid",
    "registerPtiTimestampGenerator", "zrProfilerConfig",
    "zrProfilerConfigs",             "zrProfilerEnable",
    "zrProfilerDisable",             "zrProfilerSetKernelCollectState",
    "zrProfilerReset",               "zrProfilerGet",
    "zrProfilerConditionSet",        "zrProfilerSetEventMode",
    "zrProfilerSetReplayMode",       "zrRegisterZrptiEnableHook",
    "zrRegisterZrptiDisableHook",    "zrRegisterZrptiReadHook",
    "zrRegisterZrptiStoreHook",      "zrRegisterZrptiCreateHook",
    "zrRegisterZrptiAllocBuffHook",  "zrGetModuleInfo",
    "zrGetDeviceIsaName",            "zrProfilingSetParams",
};

// Callback ids of runtime API functions run from 1 to this value.
inline constexpr uint32_t kMaxRuntimeCbid = 422;

// ---- records passed to the profiler blocks --------------------------------

struct _zrProfilerConfigProp {
  uint8_t dpc;  // 0xFF: all DPCs
  uint8_t instance;  // 0xFF: all instances
  uint8_t reserved;
  uint8_t pad3[5];
  const uint32_t* counterIds;
  uint32_t counterCount;
  uint32_t domainId;
  uint32_t blockType;
  uint32_t pad28;
};
static_assert(sizeof(_zrProfilerConfigProp) == 32);
static_assert(offsetof(_zrProfilerConfigProp, dpc) == 0);
static_assert(offsetof(_zrProfilerConfigProp, instance) == 1);
static_assert(offsetof(_zrProfilerConfigProp, reserved) == 2);
static_assert(offsetof(_zrProfilerConfigProp, counterIds) == 8);
static_assert(offsetof(_zrProfilerConfigProp, counterCount) == 16);
static_assert(offsetof(_zrProfilerConfigProp, domainId) == 20);
static_assert(offsetof(_zrProfilerConfigProp, blockType) == 24);

struct _zrProfilerGetProp {
  uint8_t dpc;
  uint8_t instance;
  uint8_t pad2[6];
  const uint32_t* counterIds;
  uint32_t counterCount;
  uint32_t pad20;
  uint64_t* values;
  uint32_t blockType;
  uint32_t pad36;
};
static_assert(sizeof(_zrProfilerGetProp) == 40);
static_assert(offsetof(_zrProfilerGetProp, counterIds) == 8);
static_assert(offsetof(_zrProfilerGetProp, counterCount) == 16);
static_assert(offsetof(_zrProfilerGetProp, values) == 24);
static_assert(offsetof(_zrProfilerGetProp, blockType) == 32);

struct _zrProfilerControlProp {
  uint32_t blockType;
};
static_assert(sizeof(_zrProfilerControlProp) == 4);

struct _zrProfilerEventModeProp {
  uint32_t blockType;
  uint32_t mode;  // 0 continuous, 1 kernel
};
static_assert(sizeof(_zrProfilerEventModeProp) == 8);
static_assert(offsetof(_zrProfilerEventModeProp, mode) == 4);

// Passed by address to zrProfilingSetParams.
struct zr_profiling_control_s {
  uint32_t mode;
  uint32_t passCount;
  uint32_t passIndex;
};
static_assert(sizeof(zr_profiling_control_s) == 12);
static_assert(offsetof(zr_profiling_control_s, passCount) == 4);
static_assert(offsetof(zr_profiling_control_s, passIndex) == 8);

// ---- the per-call runtime API record ----------------------------------------

inline constexpr size_t kApiParamBytes = 96;

struct zr_runtime_api_data_s {
  uint32_t correlationId;
  uint32_t cbid;  // written at exit, only when the runtime-API handler runs
  uint64_t start;
  uint64_t end;  // written at exit, only when the runtime-API handler runs
  uint32_t processId;
  uint32_t threadId;
  ZRctx_st* context;
  uint32_t site;  // 0 entry, 1 exit
  uint32_t returnValue;
  uint8_t params[kApiParamBytes];
};
static_assert(sizeof(zr_runtime_api_data_s) == 144);
static_assert(std::is_trivially_copyable_v<zr_runtime_api_data_s>);
static_assert(offsetof(zr_runtime_api_data_s, correlationId) == 0);
static_assert(offsetof(zr_runtime_api_data_s, cbid) == 4);
static_assert(offsetof(zr_runtime_api_data_s, start) == 8);
static_assert(offsetof(zr_runtime_api_data_s, end) == 16);
static_assert(offsetof(zr_runtime_api_data_s, processId) == 24);
static_assert(offsetof(zr_runtime_api_data_s, threadId) == 28);
static_assert(offsetof(zr_runtime_api_data_s, context) == 32);
static_assert(offsetof(zr_runtime_api_data_s, site) == 40);
static_assert(offsetof(zr_runtime_api_data_s, returnValue) == 44);
static_assert(offsetof(zr_runtime_api_data_s, params) == 48);

inline constexpr uint32_t kApiSiteEnter = 0;
inline constexpr uint32_t kApiSiteExit = 1;

// ---- device-event records ----------------------------------------------------

// Record state 2 means complete; any other value waits for a second report.
enum RECORD_STATE_E : uint32_t {
  RECORD_STATE_PENDING = 1,
  RECORD_STATE_COMPLETE = 2,
};

struct async_memcpy_info_t {
  uint8_t copyKind;  // 72
  uint8_t srcKind;   // 73
  uint8_t dstKind;   // 74
  uint8_t flags;     // 75
  uint32_t pad76;
  uint64_t bytes;  // 80
  uint8_t pad88[12];
  uint8_t customByte;  // 100
  uint8_t pad101[43];
};

struct async_memset_info_t {
  uint32_t value;       // 72
  uint16_t flags;       // 76
  uint16_t memoryKind;  // 78
  uint64_t bytes;       // 80
  uint32_t channelId;   // 88
  uint32_t channelType;  // 92
  uint8_t customByte;   // 96
  uint8_t noCustom;     // 97: non-zero skips the custom block
  uint8_t pad98[46];
};

struct async_kernel_info_t {
  uint64_t queued;     // 72
  uint64_t submitted;  // 80
  uint64_t completed;  // 88
  uint32_t grid[3];    // 96
  uint32_t block[3];   // 108
  uint32_t staticSharedMemory;   // 120
  uint32_t dynamicSharedMemory;  // 124
  uint32_t localMemoryPerThread;  // 128
  uint32_t localMemoryTotal;     // 132
  uint32_t gridId;               // 136
  uint16_t registersPerThread;   // 140
  uint16_t pad142;
};

struct async_extra_marker_info_t {
  uint8_t value;  // 72
  uint8_t pad73[71];
};

struct async_activity_record_t {
  uint32_t kind;
  uint32_t state;  // RECORD_STATE_E
  uint32_t correlationId;
  uint32_t commandId;
  uint32_t deviceId;
  uint32_t contextId;
  uint32_t streamId;
  uint32_t graphId;
  uint64_t graphNodeId;
  uint64_t start;
  uint64_t end;
  ZRctx_st* context;
  void* clientRecord;  // null at the first report
  union {
    async_memcpy_info_t memcpy;
    async_memset_info_t memset;
    async_kernel_info_t kernel;
    async_extra_marker_info_t extraMarker;
  } u;
  const char* kernelName;  // kernels: the tracer swaps in its pooled copy
  // Sources of the kernel's custom block.
  uint8_t custom152;
  uint8_t custom153;
  uint8_t custom154;
  uint8_t pad155;
  uint16_t custom156;
  uint8_t custom158;
  uint8_t custom159;
  uint64_t custom160;
  uint32_t custom168;
  uint32_t pad172;
};
static_assert(sizeof(async_activity_record_t) == 176);
static_assert(std::is_trivially_copyable_v<async_activity_record_t>);
static_assert(offsetof(async_activity_record_t, kind) == 0);
static_assert(offsetof(async_activity_record_t, state) == 4);
static_assert(offsetof(async_activity_record_t, correlationId) == 8);
static_assert(offsetof(async_activity_record_t, commandId) == 12);
static_assert(offsetof(async_activity_record_t, deviceId) == 16);
static_assert(offsetof(async_activity_record_t, contextId) == 20);
static_assert(offsetof(async_activity_record_t, streamId) == 24);
static_assert(offsetof(async_activity_record_t, graphId) == 28);
static_assert(offsetof(async_activity_record_t, graphNodeId) == 32);
static_assert(offsetof(async_activity_record_t, start) == 40);
static_assert(offsetof(async_activity_record_t, end) == 48);
static_assert(offsetof(async_activity_record_t, context) == 56);
static_assert(offsetof(async_activity_record_t, clientRecord) == 64);
static_assert(offsetof(async_activity_record_t, u) == 72);
static_assert(offsetof(async_activity_record_t, u.memcpy.srcKind) == 73);
static_assert(offsetof(async_activity_record_t, u.memcpy.dstKind) == 74);
static_assert(offsetof(async_activity_record_t, u.memcpy.flags) == 75);
static_assert(offsetof(async_activity_record_t, u.memcpy.bytes) == 80);
static_assert(offsetof(async_activity_record_t, u.memcpy.customByte) == 100);
static_assert(offsetof(async_activity_record_t, u.memset.value) == 72);
static_assert(offsetof(async_activity_record_t, u.memset.flags) == 76);
static_assert(offsetof(async_activity_record_t, u.memset.memoryKind) == 78);
static_assert(offsetof(async_activity_record_t, u.memset.bytes) == 80);
static_assert(offsetof(async_activity_record_t, u.memset.channelId) == 88);
static_assert(offsetof(async_activity_record_t, u.memset.channelType) == 92);
static_assert(offsetof(async_activity_record_t, u.memset.customByte) == 96);
static_assert(offsetof(async_activity_record_t, u.memset.noCustom) == 97);
static_assert(offsetof(async_activity_record_t, u.kernel.queued) == 72);
static_assert(offsetof(async_activity_record_t, u.kernel.submitted) == 80);
static_assert(offsetof(async_activity_record_t, u.kernel.completed) == 88);
static_assert(offsetof(async_activity_record_t, u.kernel.grid) == 96);
static_assert(offsetof(async_activity_record_t, u.kernel.block) == 108);
static_assert(offsetof(async_activity_record_t, u.kernel.staticSharedMemory) == 120);
static_assert(offsetof(async_activity_record_t, u.kernel.dynamicSharedMemory) == 124);
static_assert(offsetof(async_activity_record_t, u.kernel.localMemoryPerThread) == 128);
static_assert(offsetof(async_activity_record_t, u.kernel.localMemoryTotal) == 132);
static_assert(offsetof(async_activity_record_t, u.kernel.gridId) == 136);
static_assert(offsetof(async_activity_record_t, u.kernel.registersPerThread) == 140);
static_assert(offsetof(async_activity_record_t, u.extraMarker.value) == 72);
static_assert(offsetof(async_activity_record_t, kernelName) == 144);
static_assert(offsetof(async_activity_record_t, custom152) == 152);
static_assert(offsetof(async_activity_record_t, custom153) == 153);
static_assert(offsetof(async_activity_record_t, custom154) == 154);
static_assert(offsetof(async_activity_record_t, custom156) == 156);
static_assert(offsetof(async_activity_record_t, custom158) == 158);
static_assert(offsetof(async_activity_record_t, custom159) == 159);
static_assert(offsetof(async_activity_record_t, custom160) == 160);
static_assert(offsetof(async_activity_record_t, custom168) == 168);

// Marker records travel through the same report callback; the tracer reads
// their context at 56 and keeps the client record at 64 like any event record.
struct async_marker_record_t {
  uint8_t stamp[8];  // copied whole as the marker's timestamp; starts with the kind (12)
  uint32_t flags;     // 8
  uint32_t markerId;  // 12
  uint8_t pad16[24];
  const char* name;    // 40
  const char* domain;  // 48
  ZRctx_st* context;   // 56
  void* clientRecord;  // 64
};
static_assert(sizeof(async_marker_record_t) == 72);
static_assert(offsetof(async_marker_record_t, flags) == 8);
static_assert(offsetof(async_marker_record_t, markerId) == 12);
static_assert(offsetof(async_marker_record_t, name) == 40);
static_assert(offsetof(async_marker_record_t, domain) == 48);
static_assert(offsetof(async_marker_record_t, context) == 56);
static_assert(offsetof(async_marker_record_t, clientRecord) == 64);

// One payload entry of a marker-data record; the value is unaligned.
struct async_marker_payload_t {
  uint32_t type;  // 0 float, 1 double, 2 int64, 3 uint64
  uint8_t value[8];  // 4
  uint32_t pad12;
  const char* name;  // 16
};
static_assert(sizeof(async_marker_payload_t) == 24);
static_assert(offsetof(async_marker_payload_t, value) == 4);
static_assert(offsetof(async_marker_payload_t, name) == 16);

struct async_marker_data_record_t {
  uint32_t kind;  // 13; also copied to the client record's pad field
  uint32_t id;    // 4
  uint8_t pad8[8];
  uint32_t color;         // 16
  uint32_t colorType;     // 20
  uint32_t category;      // 24
  uint32_t payloadCount;  // 28
  const async_marker_payload_t* payload;  // 32
  uint8_t pad40[16];
  ZRctx_st* context;   // 56
  void* clientRecord;  // 64
};
static_assert(sizeof(async_marker_data_record_t) == 72);
static_assert(offsetof(async_marker_data_record_t, id) == 4);
static_assert(offsetof(async_marker_data_record_t, color) == 16);
static_assert(offsetof(async_marker_data_record_t, colorType) == 20);
static_assert(offsetof(async_marker_data_record_t, category) == 24);
static_assert(offsetof(async_marker_data_record_t, payloadCount) == 28);
static_assert(offsetof(async_marker_data_record_t, payload) == 32);
static_assert(offsetof(async_marker_data_record_t, context) == 56);
static_assert(offsetof(async_marker_data_record_t, clientRecord) == 64);

// ---- callbacks and hooks the library hands to the runtime --------------------

using RuntimeApiCallback = std::shared_ptr<void> (*)(unsigned long cbid,
                                                     std::shared_ptr<void> record);
using EventIdCallback = void (*)(uint32_t* correlationId);
using EventReportCallback = void (*)(void* eventRecord, void* second);
using TimestampGenerator = uint64_t (*)();
using TearDownHook = void (*)();
using AllProfilerGetCallback = int (*)(uint8_t mode, const char* kernelName);
using ZrptiEnableHook = unsigned long (*)(void* arg);
using ZrptiGroupHook = unsigned long (*)(void* group);
using ZrptiCreateHook = unsigned long (*)(void** groups, uint64_t count, void* out);
using ZrptiAllocBuffHook = unsigned long (*)();

// ---- the entry points' types, slot by slot ------------------------------------
// The runtime stand-in checks its definitions against these; the library's
// table holds pointers of exactly these types.
namespace zrr {
using zrRegisterTracerCallback_t = void (*)(RuntimeApiCallback callback);
using zrRegisterAllProfilerGet_t = void (*)(AllProfilerGetCallback callback);
using zrRegisterProfilerSet_t = void (*)(void* callback);
using zrRemoveTracerCallback_t = void (*)();
using zrEnableTracer_t = void (*)(int on);
using zrTracerSynchronize_t = void (*)();
using zrFlushSetStatusData_t = void (*)();
using zrGetContextStreamId_t = unsigned long (*)(ZRctx_st* ctx, void* stream, uint32_t* id);
using zrRegisterTearDownHook_t = void (*)(TearDownHook hook);
using zrRegisterTracerEventCallback_t = void (*)(EventIdCallback idCallback,
                                                 EventReportCallback reportCallback, void* reserved);
using zrApiName_t = const char* (*)(uint32_t cbid);
using zrGetContextDeviceId_t = uint32_t (*)(ZRctx_st* ctx);
using zrGetProfilingDeviceId_t = int (*)();
using zrGetGraphNodeId_t = uint32_t (*)(void* node);
using zrGetGraphId_t = uint32_t (*)(void* graph);
using zrDeviceIdIsValid_t = bool (*)(int device);
using registerPtiTimestampGenerator_t = void (*)(TimestampGenerator generator);
using zrProfilerConfig_t = unsigned long (*)(_zrProfilerConfigProp prop);
using zrProfilerConfigs_t = unsigned long (*)(_zrProfilerConfigProp* props, unsigned int count);
using zrProfilerEnable_t = unsigned long (*)(_zrProfilerControlProp prop);
using zrProfilerDisable_t = unsigned long (*)(_zrProfilerControlProp prop);
using zrProfilerSetKernelCollectState_t = unsigned long (*)(bool collect);
using zrProfilerReset_t = unsigned long (*)(_zrProfilerControlProp prop);
using zrProfilerGet_t = unsigned long (*)(_zrProfilerGetProp prop);
using zrProfilerConditionSet_t = unsigned long (*)(void* condition);
using zrProfilerSetEventMode_t = unsigned long (*)(_zrProfilerEventModeProp prop);
using zrProfilerSetReplayMode_t = unsigned long (*)(ZRctx_st* ctx, bool replay);
using zrRegisterZrptiEnableHook_t = unsigned long (*)(ZrptiEnableHook hook, void* arg);
using zrRegisterZrptiDisableHook_t = unsigned long (*)(ZrptiGroupHook hook);
using zrRegisterZrptiReadHook_t = unsigned long (*)(ZrptiGroupHook hook);
using zrRegisterZrptiStoreHook_t = unsigned long (*)(ZrptiGroupHook hook);
using zrRegisterZrptiCreateHook_t = unsigned long (*)(ZrptiCreateHook hook);
using zrRegisterZrptiAllocBuffHook_t = unsigned long (*)(ZrptiAllocBuffHook hook);
using zrGetModuleInfo_t = unsigned long (*)(uint32_t selector, void* out);
using zrGetDeviceIsaName_t = unsigned long (*)(int device, const char** name);
using zrProfilingSetParams_t = unsigned long (*)(zr_profiling_control_s* control);
}  // namespace zrr

}  // namespace zrpti
