// The row kinds of the export tables (zrpti_exports_*.inc). Every exported
// entry point is a thin forwarder to its Impl, behind the attached-tracer gate
// where that applies; most have a twin under the prefix "gpti" that forwards
// to the same Impl. A table row expands to those definitions, so adding an
// export is one line. Nothing here runs at load time, and no exception leaves
// an export.
//
//   ZRPTI_EXPORT(Name, gate, twin, (parameters), ImplCall(arguments))
//     defines zrptiName, which returns ImplCall(arguments).
//
//   ZRPTI_EXPORT_METHOD(Name, gate, twin, impl, (parameters), object, method, (names))
//     also defines the Impl when its whole body is one call on a singleton
//     with the arguments unchanged:
//       zrptiNameImpl(parameters) { return object.method(names); }
//     then zrptiName (and its twin) returning zrptiNameImpl(names) as
//     ZRPTI_EXPORT does. names are the parameters' names, in order. object is
//     an expression giving the singleton, as a pointer (Context::getInstance())
//     or a reference; it is evaluated on every call. An Impl that adds, drops
//     or converts an argument is written by hand, with a ZRPTI_EXPORT row.
//
//   ZRPTI_EXPORT_FUNCTION(Name, (parameters), function, (names))
//     defines the Impl as an export too, zrptiNameImpl(parameters) returning
//     function(names), then zrptiName returning zrptiNameImpl(names); both
//     never gated, without a twin.
//
//   ZRTRACER_EXPORT(Name, (parameters), ImplCall(arguments))
//     defines zrTracerName for an attached external tracer: never gated, no twin.
//
// Columns:
//   gate  OPEN (always runs) or GATED (returns ZRPTI_SUCCESS without calling
//         the Impl while an external tracer is attached, see zrpti::gateClosed).
//   twin  NO_TWIN; TWIN (gptiName, same gate); TWIN_OPEN (gptiName, never gated).
//   impl  LOCAL_IMPL: the Impl is internal (C++ linkage, hidden);
//         EXPORTED_IMPL: the Impl is an export too (C linkage, default
//         visibility), as the range profiler's Impls are.
#pragma once

#include <cxxabi.h>

#include <type_traits>
#include <utility>

#include "core/zrpti_result.h"
#include "counters/zrpti_call_frame.h"
#include "zrpti/zrpti_result.h"

namespace zrpti::exports {

// The singleton a ZRPTI_EXPORT_METHOD row calls, whether its expression
// yields a pointer or a reference.
template <typename T>
constexpr decltype(auto) target(T&& object) {
  if constexpr (std::is_pointer_v<std::remove_reference_t<T>>) {
    return (*object);
  } else {
    return std::forward<T>(object);
  }
}

}  // namespace zrpti::exports

#define ZRPTI_GATE_OPEN
#define ZRPTI_GATE_GATED \
  if (::zrpti::gateClosed()) return ZRPTI_SUCCESS;

// No exception crosses the C boundary: whatever an Impl lets out becomes a
// result code and a log line (escapedException, log source zrpti_exports).
// Every exported definition below, the exported Impls included, is made here.
#define ZRPTI_DEFINE_EXPORT(fullName, gate, params, call)                          \
  extern "C" ZRPTI_API ZRptiResult fullName params {                               \
    ZRPTI_GATE_##gate try { return call; } catch (const ::abi::__forced_unwind&) { \
      throw;                                                                       \
    } catch (...) {                                                                \
      return ::zrpti::escapedException("zrpti_exports", #fullName);                \
    }                                                                              \
  }

#define ZRPTI_TWIN_NO_TWIN(name, gate, params, call)
#define ZRPTI_TWIN_TWIN(name, gate, params, call) \
  ZRPTI_DEFINE_EXPORT(gpti##name, gate, params, call)
#define ZRPTI_TWIN_TWIN_OPEN(name, gate, params, call) \
  ZRPTI_DEFINE_EXPORT(gpti##name, OPEN, params, call)

#define ZRPTI_EXPORT(name, gate, twin, params, call)   \
  ZRPTI_DEFINE_EXPORT(zrpti##name, gate, params, call) \
  ZRPTI_TWIN_##twin(name, gate, params, call)

#define ZRTRACER_EXPORT(name, params, call) ZRPTI_DEFINE_EXPORT(zrTracer##name, OPEN, params, call)

#define ZRPTI_IMPL_LOCAL_IMPL(implName, params, object, method, names) \
  ZRptiResult implName params { return ::zrpti::exports::target(object).method names; }
#define ZRPTI_IMPL_EXPORTED_IMPL(implName, params, object, method, names) \
  ZRPTI_DEFINE_EXPORT(implName, OPEN, params, ::zrpti::exports::target(object).method names)

// clang-format off
#define ZRPTI_EXPORT_METHOD(name, gate, twin, impl, params, object, method, names) \
  ZRPTI_IMPL_##impl(zrpti##name##Impl, params, object, method, names)              \
  ZRPTI_EXPORT(name, gate, twin, params, zrpti##name##Impl names)

#define ZRPTI_EXPORT_FUNCTION(name, params, function, names)         \
  ZRPTI_DEFINE_EXPORT(zrpti##name##Impl, OPEN, params, function names) \
  ZRPTI_EXPORT(name, OPEN, NO_TWIN, params, zrpti##name##Impl names)
// clang-format on
