// The profiler side of the boundary between libzrpti.so and the GPU runtime:
// the records the counters and the range profiler pass to the runtime's
// profiler slots, and the pass table the runtime hands to the create hook.
// Included by the code that builds or reads these records (the counters, the
// range profiler, the runtime stand-in), not by the tracing core. The
// static_asserts pin each size and offset: the two sides are built apart and
// only the bytes are shared.
//
//   _zrProfilerConfigProp (32)  +0 dpc +1 instance +2 reserved +8 counterIds
//                               +16 counterCount +20 domainId +24 blockType
//   _zrProfilerGetProp (40)     +0 dpc +1 instance +8 counterIds +16 counterCount
//                               +24 values +32 blockType
//   _zrProfilerControlProp (4)  +0 blockType
//   _zrProfilerEventModeProp (8) +0 blockType +4 mode
//   zr_profiling_control_s (12) +0 mode +4 passCount +8 passIndex
//   zr_profiling_read_s (8)     +0 pass +4 isBegin
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <type_traits>
#include <vector>

#include "zrplatform/zr_profiler_abi_fwd.h"

namespace zrpti {

// One block configuration: by value to zrProfilerConfig, as an array (32 bytes
// apart) with a count to zrProfilerConfigs.
struct _zrProfilerConfigProp {
  uint8_t dpc;       // 0xFF: all DPCs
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
static_assert(std::is_trivially_copyable_v<_zrProfilerConfigProp>);
static_assert(offsetof(_zrProfilerConfigProp, dpc) == 0);
static_assert(offsetof(_zrProfilerConfigProp, instance) == 1);
static_assert(offsetof(_zrProfilerConfigProp, reserved) == 2);
static_assert(offsetof(_zrProfilerConfigProp, pad3) == 3);
static_assert(offsetof(_zrProfilerConfigProp, counterIds) == 8);
static_assert(offsetof(_zrProfilerConfigProp, counterCount) == 16);
static_assert(offsetof(_zrProfilerConfigProp, domainId) == 20);
static_assert(offsetof(_zrProfilerConfigProp, blockType) == 24);
static_assert(offsetof(_zrProfilerConfigProp, pad28) == 28);

// One block read: by value to zrProfilerGet, which writes one 64-bit value per
// counter id to `values`.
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
static_assert(std::is_trivially_copyable_v<_zrProfilerGetProp>);
static_assert(offsetof(_zrProfilerGetProp, dpc) == 0);
static_assert(offsetof(_zrProfilerGetProp, instance) == 1);
static_assert(offsetof(_zrProfilerGetProp, pad2) == 2);
static_assert(offsetof(_zrProfilerGetProp, counterIds) == 8);
static_assert(offsetof(_zrProfilerGetProp, counterCount) == 16);
static_assert(offsetof(_zrProfilerGetProp, pad20) == 20);
static_assert(offsetof(_zrProfilerGetProp, values) == 24);
static_assert(offsetof(_zrProfilerGetProp, blockType) == 32);
static_assert(offsetof(_zrProfilerGetProp, pad36) == 36);

// By value to zrProfilerEnable, zrProfilerDisable and zrProfilerReset.
struct _zrProfilerControlProp {
  uint32_t blockType;
};
static_assert(sizeof(_zrProfilerControlProp) == 4);
static_assert(std::is_trivially_copyable_v<_zrProfilerControlProp>);
static_assert(offsetof(_zrProfilerControlProp, blockType) == 0);

// By value to zrProfilerSetEventMode.
struct _zrProfilerEventModeProp {
  uint32_t blockType;
  uint32_t mode;  // 0 continuous, 1 kernel
};
static_assert(sizeof(_zrProfilerEventModeProp) == 8);
static_assert(std::is_trivially_copyable_v<_zrProfilerEventModeProp>);
static_assert(offsetof(_zrProfilerEventModeProp, blockType) == 0);
static_assert(offsetof(_zrProfilerEventModeProp, mode) == 4);

// By address to zrProfilingSetParams.
struct zr_profiling_control_s {
  uint32_t mode;  // 0 stop, 1 application replay, 2 kernel replay, 3 user replay
  uint32_t passCount;
  uint32_t passIndex;
};
static_assert(sizeof(zr_profiling_control_s) == 12);
static_assert(std::is_trivially_copyable_v<zr_profiling_control_s>);
static_assert(offsetof(zr_profiling_control_s, mode) == 0);
static_assert(offsetof(zr_profiling_control_s, passCount) == 4);
static_assert(offsetof(zr_profiling_control_s, passIndex) == 8);

// What the range-profiling read hook's argument points to.
struct zr_profiling_read_s {
  uint32_t pass;
  uint8_t isBegin;  // non-zero: the snapshot before the kernel runs; 0: after
  uint8_t pad5[3];
};
static_assert(sizeof(zr_profiling_read_s) == 8);
static_assert(std::is_trivially_copyable_v<zr_profiling_read_s>);
static_assert(offsetof(zr_profiling_read_s, pass) == 0);
static_assert(offsetof(zr_profiling_read_s, isBegin) == 4);
static_assert(offsetof(zr_profiling_read_s, pad5) == 5);

// The replay pass table: what the create hook's `out` points to. The runtime
// owns it; the hook appends each pass's event-group handles under the pass
// index. A standard-library type, so both sides must be built with the same
// standard library, as they are with the other std types at this boundary
// (the shared_ptr of the API callback).
using ReplayPassTable = std::map<int, std::vector<void*>>;

}  // namespace zrpti
