#include "core/zrpti_debug.h"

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
constinit std::once_flag g_zrptiLoggerInit;

namespace {
// Set once the logger is registered: spares every later message the once-call.
constinit std::atomic<bool> g_loggerReady{false};

// Out of line: Log itself then saves no registers of its own, and a message
// costs little more than handing its arguments on (most are dropped).
[[gnu::noinline, gnu::cold]] void registerLoggerOnce() {
  std::call_once(g_zrptiLoggerInit, [] {
    if (!g_zrptiLogger) g_zrptiLogger = zrlog::api::registerLogger("PTI", true);
    g_loggerReady.store(true, std::memory_order_release);
  });
}
}  // namespace

void Log(unsigned level, const char* format, ...) {
  if (!g_loggerReady.load(std::memory_order_acquire)) [[unlikely]]  // pairs with the release store
    registerLoggerOnce();
  va_list args;
  va_start(args, format);
  zrlog::api::zrLogArgs(g_zrptiLogger, static_cast<zrlog::zrLevel_enum>(level), format, args);
  va_end(args);
}

void setLogLevel(unsigned /*level*/) {}

}  // namespace zrpti
