// The frame of the library's functions that the runtime or a client calls
// (the exports, the kernel-replay and range-profiler hooks, the perf-counter
// read-out callback): no exception leaves them. Whatever the body lets out
// becomes a result code and one log line; a thread's forced unwinding (its
// cancellation) passes on, as it must.
//
// Can be called from any thread; takes no lock.
#pragma once

#include <cxxabi.h>

#include "zrpti/zrpti_result.h"

namespace zrpti {

// Called from a catch block: logs the exception being handled at level 4,
// with `source` as the log source and `where` naming the function it reached,
// and gives its code: ZRPTI_ERROR_OUT_OF_MEMORY for bad_alloc,
// ZRPTI_ERROR_UNKNOWN for any other.
ZRptiResult escapedException(const char* source, const char* where) noexcept;

// body() for a function the runtime calls into the counters or the range
// profiler; an exception is escapedException's code (log source
// zrpti_profiler).
template <typename Body>
ZRptiResult runtimeCallFrame(const char* where, Body&& body) {
  try {
    return body();
  } catch (const ::abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return escapedException("zrpti_profiler", where);
  }
}

}  // namespace zrpti
