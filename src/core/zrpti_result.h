// Result names, version, the per-thread last error and the attached-tracer
// gate. Everything here may be called from any thread.
#pragma once

#include <cstdint>

#include "zrpti/zrpti_result.h"

namespace zrpti {

inline constexpr uint32_t kZrptiVersion = 18;

// Stores a non-zero code as the calling thread's last error (0 is ignored,
// never clears) and logs the change at level 3.
void setLastError(ZRptiResult code);

// setLastError, then the same code: `return withLastError(code);` for every
// path that reports its result both ways.
inline ZRptiResult withLastError(ZRptiResult code) {
  setLastError(code);
  return code;
}

// The gate in front of the gated exports: true when an external tracer is
// attached (ZRTX_TARGET_INIT or TAVU_ZRTX_PROTO_VERSION, read once per
// process) or zrptiTracerInitStateSet stored a non-zero state.
bool gateClosed();

// Runs the environment test once per process; true when it attached a tracer.
bool is_zrTracer_attached();

ZRptiResult tracerInitStateSet(uint8_t state);

}  // namespace zrpti

ZRptiResult zrptiGetVersionImpl(uint32_t* version);
ZRptiResult zrptiGetResultStringImpl(ZRptiResult result, const char** name);
ZRptiResult zrptiGetLastErrorImpl();
