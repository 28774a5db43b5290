// The exported entry points: one table per family, one row per export (the
// row kinds are described in zrpti_export_rows.h). No definition here has a
// load-time initialiser.
#include "exports/zrpti_exports.h"

#include <exception>
#include <new>

#include "core/zrpti_debug.h"
#include "exports/zrpti_export_rows.h"

namespace zrpti::exports {
namespace {
constexpr char kLogSource[] = "zrpti_exports";
}  // namespace

ZRptiResult escaped(const char* exportName) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    ZRPTI_LOG(4, "%s: out of memory\n", exportName);
    return ZRPTI_ERROR_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    ZRPTI_LOG(4, "%s failed: %s\n", exportName, e.what());
  } catch (...) {
    ZRPTI_LOG(4, "%s failed: an unknown exception\n", exportName);
  }
  return ZRPTI_ERROR_UNKNOWN;
}

}  // namespace zrpti::exports

// clang-format off
#include "exports/zrpti_exports_general.inc"
#include "exports/zrpti_exports_activity.inc"
#include "exports/zrpti_exports_callbacks.inc"
#include "exports/zrpti_exports_events.inc"
#include "exports/zrpti_exports_metrics.inc"
#include "exports/zrpti_exports_perf_counters.inc"
#include "exports/zrpti_exports_range_profiler.inc"
// clang-format on
