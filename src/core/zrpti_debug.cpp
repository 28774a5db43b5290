#include "core/zrpti_debug.h"

#include <cstdarg>
#include <memory>
#include <mutex>

#include "zrplatform/zranalyzer.h"

namespace zrpti {

namespace {

// Keeps the handle without ever destroying it: the runtime may call a tear-down
// hook that logs from its own exit handler, after static destructors ran.
union NeverDestroyed {
  constexpr NeverDestroyed() : logger() {}
  ~NeverDestroyed() {}
  std::shared_ptr<zrlog::api::zrlogger> logger;
};
constinit NeverDestroyed g_loggerHolder;

}  // namespace

constinit std::shared_ptr<zrlog::api::zrlogger>& g_zrptiLogger = g_loggerHolder.logger;
constinit std::once_flag g_zrptiLoggerInit;

void Log(unsigned level, const char* format, ...) {
  std::call_once(g_zrptiLoggerInit, [] {
    if (!g_zrptiLogger) g_zrptiLogger = zrlog::api::registerLogger("PTI", true);
  });
  va_list args;
  va_start(args, format);
  zrlog::api::zrLogArgs(g_zrptiLogger, static_cast<zrlog::zrLevel_enum>(level), format, args);
  va_end(args);
}

void setLogLevel(unsigned /*level*/) {}

}  // namespace zrpti
