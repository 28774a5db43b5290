// Range-profiler entry points. This pair holds the bodies of the Impls that
// build no counter context (initialise, de-initialise, flush,
// device-supported, the scratch-buffer pair) and of the Context's
// range-profiler methods, which counters/zrpti_profiler.h declares without the
// image schema's types. The export frame defines every Impl from them, with
// C linkage and exported (exports/zrpti_exports_range_profiler.inc).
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

// Size checks only.
ZRptiResult initialize(ZRpti_Profiler_Initialize_Params* params);
ZRptiResult deInitialize(ZRpti_Profiler_DeInitialize_Params* params);
// Size check only; the block is left as it was.
ZRptiResult flushCounterData(ZRpti_Profiler_FlushCounterData_Params* params);
// The scratch-buffer pair, not needed here: reads nothing and gives
// ZRPTI_SUCCESS.
ZRptiResult scratchBuffer(void* params);
// Asks the runtime about the device: ZRPTI_ERROR_INVALID_DEVICE with the block
// untouched, else all five support values 3.
ZRptiResult deviceSupported(ZRpti_Profiler_DeviceSupported_Params* params);

}  // namespace zrpti::profiler
