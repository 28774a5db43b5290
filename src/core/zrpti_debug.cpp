#include "core/zrpti_debug.h"

#include <cstdarg>
#include <memory>
#include <mutex>

#include "zrplatform/zranalyzer.h"

namespace zrpti {

// Released by its exit-time destructor; the logger tolerates the empty handle a
// message after that sees.
constinit std::shared_ptr<zrlog::api::zrlogger> g_zrptiLogger;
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
