#include "core/zrpti_debug.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>

#include "core/zrpti_no_destructor.h"
#include "zrplatform/zranalyzer.h"

namespace zrpti {

namespace {

// Never destroyed: the runtime may call a tear-down hook that logs from its
// own exit handler, after static destructors ran.
constinit NoDestructor<std::shared_ptr<zrlog::api::zrlogger>> g_loggerHolder;

}  // namespace

constinit std::shared_ptr<zrlog::api::zrlogger>& g_zrptiLogger = *g_loggerHolder;

namespace {
// Set once the logger is registered: spares every later message the mutex.
constinit std::atomic<bool> g_loggerReady{false};
constinit std::mutex g_loggerInitMutex;  // serialises the registration

// Out of line: Log itself then saves no registers of its own, and a message
// costs little more than handing its arguments on (most are dropped). Never
// throws: a registration that fails (no memory) drops this message, and the
// next message tries again. (Not std::call_once: a call that throws must leave
// it free for the next, which not every pthread_once interposer does.)
[[gnu::noinline, gnu::cold]] bool registerLoggerOnce() noexcept {
  try {
    std::lock_guard<std::mutex> lock(g_loggerInitMutex);
    if (g_loggerReady.load(std::memory_order_relaxed)) return true;
    if (!g_zrptiLogger) g_zrptiLogger = zrlog::api::registerLogger("PTI", true);
  } catch (...) {
    return false;
  }
  g_loggerReady.store(true, std::memory_order_release);
  return true;
}
}  // namespace

void Log(unsigned level, const char* format, ...) {
  if (!g_loggerReady.load(std::memory_order_acquire))
      [[unlikely]] {  // pairs with the release store
    if (!registerLoggerOnce()) return;
  }
  va_list args;
  va_start(args, format);
  try {
    zrlog::api::zrLogArgs(g_zrptiLogger, static_cast<zrlog::zrLevel_enum>(level), format, args);
  } catch (const abi::__forced_unwind&) {
    va_end(args);
    throw;
  } catch (...) {
    // No memory to format or write it: the message is dropped.
  }
  va_end(args);
}

void setLogLevel(unsigned /*level*/) {}

}  // namespace zrpti
