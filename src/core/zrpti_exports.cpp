// The exported entry points. Each is a thin forwarder to its Impl, behind the
// attached-tracer gate where that applies; most have a twin under the prefix
// "gpti" that forwards to the same Impl.
//
// One row per export, in the tables zrpti_exports_*.inc:
//   ZRPTI_EXPORT(Name, gate, twin, (parameters), ImplCall(arguments))
// defines zrptiName; gate is OPEN or GATED; twin is NO_TWIN, TWIN (gptiName
// with the same gate) or TWIN_OPEN (gptiName without the gate).
//   ZRTRACER_EXPORT(Name, (parameters), ImplCall(arguments))
// defines zrTracerName for an attached external tracer: never gated, no twin.
#include "core/zrpti_exports.h"

#define ZRPTI_GATE_OPEN
#define ZRPTI_GATE_GATED \
  if (::zrpti::gateClosed()) return ZRPTI_SUCCESS;

#define ZRPTI_DEFINE_EXPORT(fullName, gate, params, call) \
  extern "C" ZRPTI_API ZRptiResult fullName params {      \
    ZRPTI_GATE_##gate return call;                         \
  }

#define ZRPTI_TWIN_NO_TWIN(name, gate, params, call)
#define ZRPTI_TWIN_TWIN(name, gate, params, call) ZRPTI_DEFINE_EXPORT(gpti##name, gate, params, call)
#define ZRPTI_TWIN_TWIN_OPEN(name, gate, params, call) \
  ZRPTI_DEFINE_EXPORT(gpti##name, OPEN, params, call)

#define ZRPTI_EXPORT(name, gate, twin, params, call)   \
  ZRPTI_DEFINE_EXPORT(zrpti##name, gate, params, call) \
  ZRPTI_TWIN_##twin(name, gate, params, call)

#define ZRTRACER_EXPORT(name, params, call) ZRPTI_DEFINE_EXPORT(zrTracer##name, OPEN, params, call)

#include "core/zrpti_exports_general.inc"
#include "core/zrpti_exports_activity.inc"
#include "core/zrpti_exports_callbacks.inc"
