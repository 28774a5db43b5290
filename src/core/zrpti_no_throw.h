// The last line of defence of a function that the runtime or a client calls
// (a runtime callback, a hook, the processing thread's work, a fork handler):
// no exception may leave it. Its body runs in a try block closed by
// ZRPTI_CATCH_ESCAPED, which logs what escaped in one line (level 4, with
// "out of memory" for std::bad_alloc) and goes on after the block, where the
// function gives its fallback: no record, a skipped step. A thread's
// cancellation (abi::__forced_unwind) unwinds on. The source file's
// kLogSource names the source of the line.
//
// A client's callback is called through callClient, so that what it throws
// stops at the call, on every path (also a report replayed from a destructor
// once a lock is let go): the caller then goes on as if the callback had
// given nothing. Such a failure is logged once per callback kind for the
// process, since a failing callback usually fails for every record.
//
// Can be called from any thread.
#pragma once

#include <cxxabi.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace zrpti {

// Logs the exception in flight; call only from a catch block. Never throws.
void logEscaped(const char* source, int line, const char* where) noexcept;

// The client callbacks the library calls itself.
enum class client_callback_t : uint8_t {
  kBufferRequested,
  kBufferCompleted,
  kCustomBlock,
  kTimestamp,
  kSubscriber,
};
inline constexpr size_t kClientCallbackKinds = 5;
static_assert(static_cast<size_t>(client_callback_t::kSubscriber) + 1 == kClientCallbackKinds);

// Logs the exception in flight from a client callback of kind `which`, the
// first time only; call only from a catch block. Never throws.
void logClientFailure(client_callback_t which) noexcept;

// Calls `call` (which calls one client callback); false when the callback
// threw, which is logged (logClientFailure). A thread's cancellation unwinds on.
template <typename Call>
bool callClient(client_callback_t which, Call&& call) {
  try {
    std::forward<Call>(call)();
    return true;
  } catch (const ::abi::__forced_unwind&) {
    throw;
  } catch (...) {
    logClientFailure(which);
    return false;
  }
}

}  // namespace zrpti

#define ZRPTI_CATCH_ESCAPED(where)                      \
  catch (const ::abi::__forced_unwind&) {               \
    throw;                                              \
  }                                                     \
  catch (...) {                                         \
    ::zrpti::logEscaped(kLogSource, __LINE__, (where)); \
  }
