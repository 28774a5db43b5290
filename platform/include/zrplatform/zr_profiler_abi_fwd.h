// Names of the profiler side of the runtime boundary that the entry-point
// slot list (zr_runtime_abi.h) mentions: the records the profiler slots take
// by value or by address, declared here and laid out in zr_profiler_abi.h,
// and the hooks the runtime calls back into the counters and the range
// profiler. Kept apart so that the tracing core, which holds a pointer per
// slot but never builds a profiler record, compiles without their layouts.
#pragma once

#include <cstdint>

namespace zrpti {

// Laid out in zr_profiler_abi.h. A slot type may take them by value while
// they are incomplete; only a caller or a definition needs the layout.
struct _zrProfilerConfigProp;
struct _zrProfilerGetProp;
struct _zrProfilerControlProp;
struct _zrProfilerEventModeProp;
struct zr_profiling_control_s;

// The all-perf-counters callback (slot 1).
using AllProfilerGetCallback = int (*)(uint8_t mode, const char* kernelName);
// Kernel-replay and range-profiling hooks (slots 27-32). A group hook gets an
// event-group handle; the create hook's `out` is a ReplayPassTable.
using ZrptiEnableHook = unsigned long (*)(void* arg);
using ZrptiGroupHook = unsigned long (*)(void* group);
using ZrptiCreateHook = unsigned long (*)(void** groups, uint64_t count, void* out);
using ZrptiAllocBuffHook = unsigned long (*)();

}  // namespace zrpti
