// Range-profiler entry points. This pair holds the Impls that build no counter
// context (initialise, de-initialise, flush, device-supported, the
// scratch-buffer pair) and the bodies of the Context's range-profiler methods,
// which counters/zrpti_profiler.h declares without the image schema's types.
// Every Impl is exported with C linkage, as the export rows expect.
//
// Can be called from any thread. Nothing here takes a lock of ours: the block
// checks read only the caller's block, and the image operations read only the
// catalogue and the topology, which are read-only once the Context exists.
#pragma once

#include <cstdint>

#include "zrpti/zrpti_profiler.h"

namespace zrpti::profiler {

// Whether `params` is a block of exactly `size` bytes by its structSize. Reads
// the first 8 bytes only, so a block may end its allocation.
template <typename Block>
inline bool blockSizeOk(const Block* params, uint64_t size) {
  return params != nullptr && params->structSize == size;
}

// Hands the four range-profiling hooks (enable, read, store, disable) to the
// runtime, taking the runtime's hooks from kernel replay
// (Context::takeHooksForRange), or takes all four back. Callers hold
// sessionMutex.
void registerRangeHooks();
void unregisterRangeHooks();
// Disable profiling's stop: the four hooks taken back, the runtime told to
// stop (mode 0) and its hooks given back to kernel replay.
void stopRangeProfiling();

}  // namespace zrpti::profiler

extern "C" {

// Size check only; the same code serves both.
ZRPTI_API ZRptiResult zrptiProfilerInitializeImpl(ZRpti_Profiler_Initialize_Params* params);
ZRPTI_API ZRptiResult zrptiProfilerDeInitializeImpl(ZRpti_Profiler_DeInitialize_Params* params);
// Size check only; the block is left as it was.
ZRPTI_API ZRptiResult
zrptiProfilerFlushCounterDataImpl(ZRpti_Profiler_FlushCounterData_Params* params);
// Not needed here: read nothing and give ZRPTI_SUCCESS.
ZRPTI_API ZRptiResult zrptiProfilerCounterDataImageCalculateScratchBufferSizeImpl(void* params);
ZRPTI_API ZRptiResult zrptiProfilerCounterDataImageInitializeScratchBufferImpl(void* params);
// Asks the runtime about the device: ZRPTI_ERROR_INVALID_DEVICE with the block
// untouched, else all five support values 3.
ZRPTI_API ZRptiResult
zrptiProfilerDeviceSupportedImpl(ZRpti_Profiler_DeviceSupported_Params* params);

}  // extern "C"
