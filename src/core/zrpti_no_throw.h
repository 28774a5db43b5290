// The last line of defence of a function that the runtime or a client calls
// (a runtime callback, a hook, the processing thread's work, a fork handler):
// no exception may leave it. Its body runs in a try block closed by
// ZRPTI_CATCH_ESCAPED, which logs what escaped in one line (level 4, with
// "out of memory" for std::bad_alloc) and goes on after the block, where the
// function gives its fallback: no record, a skipped step. A thread's
// cancellation (abi::__forced_unwind) unwinds on. The source file's
// kLogSource names the source of the line.
//
// Can be called from any thread.
#pragma once

#include <cxxabi.h>

namespace zrpti {

// Logs the exception in flight; call only from a catch block. Never throws.
void logEscaped(const char* source, int line, const char* where) noexcept;

}  // namespace zrpti

#define ZRPTI_CATCH_ESCAPED(where)                      \
  catch (const ::abi::__forced_unwind&) {               \
    throw;                                              \
  }                                                     \
  catch (...) {                                         \
    ::zrpti::logEscaped(kLogSource, __LINE__, (where)); \
  }
