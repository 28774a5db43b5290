// The boundary between libzrpti.so and the GPU runtime libzrruntime.so, as
// far as tracing needs it: every record of the API-call and device-event paths,
// the callbacks the tracer registers, and the one list of the runtime's entry
// points (ZR_RUNTIME_SLOTS), from which the slot enumeration, the names, the
// slot types, the library's table and the stand-in's type checks are all made.
// The profiler's records live in zr_profiler_abi.h; the slot types need only
// their names (zr_profiler_abi_fwd.h). Both sides include this header; the
// static_asserts pin each size and offset, because the two sides are built
// apart and only the bytes are shared.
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
#include <iterator>
#include <memory>
#include <type_traits>

#include "zrplatform/zr_profiler_abi_fwd.h"

struct ZRctx_st;  // the runtime's opaque context handle

namespace zrpti {

// Callback ids of runtime API functions run from 1 to this value.
inline constexpr uint32_t kMaxRuntimeCbid = 422;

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
  uint32_t value;        // 72
  uint16_t flags;        // 76
  uint16_t memoryKind;   // 78
  uint64_t bytes;        // 80
  uint32_t channelId;    // 88
  uint32_t channelType;  // 92
  uint8_t customByte;    // 96
  uint8_t noCustom;      // 97: non-zero skips the custom block
  uint8_t pad98[46];
};

struct async_kernel_info_t {
  uint64_t queued;                // 72
  uint64_t submitted;             // 80
  uint64_t completed;             // 88
  uint32_t grid[3];               // 96
  uint32_t block[3];              // 108
  uint32_t staticSharedMemory;    // 120
  uint32_t dynamicSharedMemory;   // 124
  uint32_t localMemoryPerThread;  // 128
  uint32_t localMemoryTotal;      // 132
  uint32_t gridId;                // 136
  uint16_t registersPerThread;    // 140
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
static_assert(offsetof(async_activity_record_t, u.memcpy.copyKind) == 72);
static_assert(offsetof(async_activity_record_t, u.memcpy.srcKind) == 73);
static_assert(offsetof(async_activity_record_t, u.memcpy.dstKind) == 74);
static_assert(offsetof(async_activity_record_t, u.memcpy.flags) == 75);
static_assert(offsetof(async_activity_record_t, u.memcpy.pad76) == 76);
static_assert(offsetof(async_activity_record_t, u.memcpy.bytes) == 80);
static_assert(offsetof(async_activity_record_t, u.memcpy.pad88) == 88);
static_assert(offsetof(async_activity_record_t, u.memcpy.customByte) == 100);
static_assert(offsetof(async_activity_record_t, u.memcpy.pad101) == 101);
static_assert(offsetof(async_activity_record_t, u.memset.value) == 72);
static_assert(offsetof(async_activity_record_t, u.memset.flags) == 76);
static_assert(offsetof(async_activity_record_t, u.memset.memoryKind) == 78);
static_assert(offsetof(async_activity_record_t, u.memset.bytes) == 80);
static_assert(offsetof(async_activity_record_t, u.memset.channelId) == 88);
static_assert(offsetof(async_activity_record_t, u.memset.channelType) == 92);
static_assert(offsetof(async_activity_record_t, u.memset.customByte) == 96);
static_assert(offsetof(async_activity_record_t, u.memset.noCustom) == 97);
static_assert(offsetof(async_activity_record_t, u.memset.pad98) == 98);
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
static_assert(offsetof(async_activity_record_t, u.kernel.pad142) == 142);
static_assert(offsetof(async_activity_record_t, u.extraMarker.value) == 72);
static_assert(offsetof(async_activity_record_t, u.extraMarker.pad73) == 73);
static_assert(offsetof(async_activity_record_t, kernelName) == 144);
static_assert(offsetof(async_activity_record_t, custom152) == 152);
static_assert(offsetof(async_activity_record_t, custom153) == 153);
static_assert(offsetof(async_activity_record_t, custom154) == 154);
static_assert(offsetof(async_activity_record_t, pad155) == 155);
static_assert(offsetof(async_activity_record_t, custom156) == 156);
static_assert(offsetof(async_activity_record_t, custom158) == 158);
static_assert(offsetof(async_activity_record_t, custom159) == 159);
static_assert(offsetof(async_activity_record_t, custom160) == 160);
static_assert(offsetof(async_activity_record_t, custom168) == 168);
static_assert(offsetof(async_activity_record_t, pad172) == 172);

// Marker records travel through the same report callback; the tracer reads
// their context at 56 and keeps the client record at 64 like any event record.
struct async_marker_record_t {
  uint8_t stamp[8];   // copied whole as the marker's timestamp; starts with the kind (12)
  uint32_t flags;     // 8
  uint32_t markerId;  // 12
  uint8_t pad16[24];
  const char* name;    // 40
  const char* domain;  // 48
  ZRctx_st* context;   // 56
  void* clientRecord;  // 64
};
static_assert(sizeof(async_marker_record_t) == 72);
static_assert(std::is_trivially_copyable_v<async_marker_record_t>);
static_assert(offsetof(async_marker_record_t, stamp) == 0);
static_assert(offsetof(async_marker_record_t, flags) == 8);
static_assert(offsetof(async_marker_record_t, markerId) == 12);
static_assert(offsetof(async_marker_record_t, pad16) == 16);
static_assert(offsetof(async_marker_record_t, name) == 40);
static_assert(offsetof(async_marker_record_t, domain) == 48);
static_assert(offsetof(async_marker_record_t, context) == 56);
static_assert(offsetof(async_marker_record_t, clientRecord) == 64);

// One payload entry of a marker-data record; the value is unaligned.
struct async_marker_payload_t {
  uint32_t type;     // 0 float, 1 double, 2 int64, 3 uint64
  uint8_t value[8];  // 4
  uint32_t pad12;
  const char* name;  // 16
};
static_assert(sizeof(async_marker_payload_t) == 24);
static_assert(std::is_trivially_copyable_v<async_marker_payload_t>);
static_assert(offsetof(async_marker_payload_t, type) == 0);
static_assert(offsetof(async_marker_payload_t, value) == 4);
static_assert(offsetof(async_marker_payload_t, pad12) == 12);
static_assert(offsetof(async_marker_payload_t, name) == 16);

struct async_marker_data_record_t {
  uint32_t kind;  // 13; also copied to the client record's pad field
  uint32_t id;    // 4
  uint8_t pad8[8];
  uint32_t color;                         // 16
  uint32_t colorType;                     // 20
  uint32_t category;                      // 24
  uint32_t payloadCount;                  // 28
  const async_marker_payload_t* payload;  // 32
  uint8_t pad40[16];
  ZRctx_st* context;   // 56
  void* clientRecord;  // 64
};
static_assert(sizeof(async_marker_data_record_t) == 72);
static_assert(std::is_trivially_copyable_v<async_marker_data_record_t>);
static_assert(offsetof(async_marker_data_record_t, kind) == 0);
static_assert(offsetof(async_marker_data_record_t, id) == 4);
static_assert(offsetof(async_marker_data_record_t, pad8) == 8);
static_assert(offsetof(async_marker_data_record_t, color) == 16);
static_assert(offsetof(async_marker_data_record_t, colorType) == 20);
static_assert(offsetof(async_marker_data_record_t, category) == 24);
static_assert(offsetof(async_marker_data_record_t, payloadCount) == 28);
static_assert(offsetof(async_marker_data_record_t, payload) == 32);
static_assert(offsetof(async_marker_data_record_t, pad40) == 40);
static_assert(offsetof(async_marker_data_record_t, context) == 56);
static_assert(offsetof(async_marker_data_record_t, clientRecord) == 64);

// ---- callbacks the tracer hands to the runtime ---------------------------------

using RuntimeApiCallback = std::shared_ptr<void> (*)(unsigned long cbid,
                                                     std::shared_ptr<void> record);
using EventIdCallback = void (*)(uint32_t* correlationId);
using EventReportCallback = void (*)(void* eventRecord, void* second);
using TimestampGenerator = uint64_t (*)();
using TearDownHook = void (*)();

// ---- the runtime's entry points ----------------------------------------------------
// One row per slot: X(slot, enumerator, entry point, type). The library binds
// each name into its table in slot order; the runtime stand-in checks its
// definitions against the types. Adding an entry point is one row here.

// clang-format off
#define ZR_RUNTIME_SLOTS(X) \
  X(0,  kZrRegisterTracerCallback,        zrRegisterTracerCallback,        void (*)(RuntimeApiCallback callback)) \
  X(1,  kZrRegisterAllProfilerGet,        zrRegisterAllProfilerGet,        void (*)(AllProfilerGetCallback callback)) \
  X(2,  kZrRegisterProfilerSet,           zrRegisterProfilerSet,           void (*)(void* callback)) \
  X(3,  kZrRemoveTracerCallback,          zrRemoveTracerCallback,          void (*)()) \
  X(4,  kZrEnableTracer,                  zrEnableTracer,                  void (*)(int on)) \
  X(5,  kZrTracerSynchronize,             zrTracerSynchronize,             void (*)()) \
  X(6,  kZrFlushSetStatusData,            zrFlushSetStatusData,            void (*)()) \
  X(7,  kZrGetContextStreamId,            zrGetContextStreamId,            unsigned long (*)(ZRctx_st* ctx, void* stream, uint32_t* id)) \
  X(8,  kZrRegisterTearDownHook,          zrRegisterTearDownHook,          void (*)(TearDownHook hook)) \
  X(9,  kZrRegisterTracerEventCallback,   zrRegisterTracerEventCallback,   void (*)(EventIdCallback idCallback, EventReportCallback reportCallback, void* reserved)) \
  X(10, kZrApiName,                       zrApiName,                       const char* (*)(uint32_t cbid)) \
  X(11, kZrGetContextDeviceId,            zrGetContextDeviceId,            uint32_t (*)(ZRctx_st* ctx)) \
  X(12, kZrGetProfilingDeviceId,          zrGetProfilingDeviceId,          int (*)()) \
  X(13, kZrGetGraphNodeId,                zrGetGraphNodeId,                uint32_t (*)(void* node)) \
  X(14, kZrGetGraphId,                    zrGetGraphId,                    uint32_t (*)(void* graph)) \
  X(15, kZrDeviceIdIsValid,               zrDeviceIdIsValid,               bool (*)(int device)) \
  X(16, kRegisterPtiTimestampGenerator,   registerPtiTimestampGenerator,   void (*)(TimestampGenerator generator)) \
  X(17, kZrProfilerConfig,                zrProfilerConfig,                unsigned long (*)(_zrProfilerConfigProp prop)) \
  X(18, kZrProfilerConfigs,               zrProfilerConfigs,               unsigned long (*)(_zrProfilerConfigProp* props, unsigned int count)) \
  X(19, kZrProfilerEnable,                zrProfilerEnable,                unsigned long (*)(_zrProfilerControlProp prop)) \
  X(20, kZrProfilerDisable,               zrProfilerDisable,               unsigned long (*)(_zrProfilerControlProp prop)) \
  X(21, kZrProfilerSetKernelCollectState, zrProfilerSetKernelCollectState, unsigned long (*)(bool collect)) \
  X(22, kZrProfilerReset,                 zrProfilerReset,                 unsigned long (*)(_zrProfilerControlProp prop)) \
  X(23, kZrProfilerGet,                   zrProfilerGet,                   unsigned long (*)(_zrProfilerGetProp prop)) \
  X(24, kZrProfilerConditionSet,          zrProfilerConditionSet,          unsigned long (*)(void* condition)) \
  X(25, kZrProfilerSetEventMode,          zrProfilerSetEventMode,          unsigned long (*)(_zrProfilerEventModeProp prop)) \
  X(26, kZrProfilerSetReplayMode,         zrProfilerSetReplayMode,         unsigned long (*)(ZRctx_st* ctx, bool replay)) \
  X(27, kZrRegisterZrptiEnableHook,       zrRegisterZrptiEnableHook,       unsigned long (*)(ZrptiEnableHook hook, void* arg)) \
  X(28, kZrRegisterZrptiDisableHook,      zrRegisterZrptiDisableHook,      unsigned long (*)(ZrptiGroupHook hook)) \
  X(29, kZrRegisterZrptiReadHook,         zrRegisterZrptiReadHook,         unsigned long (*)(ZrptiGroupHook hook)) \
  X(30, kZrRegisterZrptiStoreHook,        zrRegisterZrptiStoreHook,        unsigned long (*)(ZrptiGroupHook hook)) \
  X(31, kZrRegisterZrptiCreateHook,       zrRegisterZrptiCreateHook,       unsigned long (*)(ZrptiCreateHook hook)) \
  X(32, kZrRegisterZrptiAllocBuffHook,    zrRegisterZrptiAllocBuffHook,    unsigned long (*)(ZrptiAllocBuffHook hook)) \
  X(33, kZrGetModuleInfo,                 zrGetModuleInfo,                 unsigned long (*)(uint32_t selector, void* out)) \
  X(34, kZrGetDeviceIsaName,              zrGetDeviceIsaName,              unsigned long (*)(int device, const char** name)) \
  X(35, kZrProfilingSetParams,            zrProfilingSetParams,            unsigned long (*)(zr_profiling_control_s* control))
// clang-format on

enum ZrrSlot : int {
#define ZR_SLOT_ENUMERATOR(slot, enumerator, name, type) enumerator = slot,
  ZR_RUNTIME_SLOTS(ZR_SLOT_ENUMERATOR)
#undef ZR_SLOT_ENUMERATOR
};

inline constexpr const char* kZrrSlotNames[] = {
#define ZR_SLOT_NAME(slot, enumerator, name, type) #name,
    ZR_RUNTIME_SLOTS(ZR_SLOT_NAME)
#undef ZR_SLOT_NAME
};

inline constexpr int kZrrSlotCount = static_cast<int>(std::size(kZrrSlotNames));
static_assert(kZrrSlotCount == 36);

namespace detail {
// The rows must number the slots 0, 1, 2, ... in order: the enumerators and
// kZrrSlotNames are indexed by the same number.
inline constexpr int kZrrSlotNumbers[] = {
#define ZR_SLOT_NUMBER(slot, enumerator, name, type) slot,
    ZR_RUNTIME_SLOTS(ZR_SLOT_NUMBER)
#undef ZR_SLOT_NUMBER
};
constexpr bool slotsAreNumberedInOrder() {
  for (int i = 0; i < kZrrSlotCount; ++i)
    if (kZrrSlotNumbers[i] != i) return false;
  return true;
}
static_assert(slotsAreNumberedInOrder(), "ZR_RUNTIME_SLOTS rows must be numbered 0, 1, 2, ...");
}  // namespace detail

// The entry points' types, zrr::<name>_t. The library's table holds pointers
// of exactly these types; the runtime stand-in checks its definitions.
namespace zrr {
#define ZR_SLOT_TYPE(slot, enumerator, name, type) using name##_t = type;
ZR_RUNTIME_SLOTS(ZR_SLOT_TYPE)
#undef ZR_SLOT_TYPE
}  // namespace zrr

}  // namespace zrpti
