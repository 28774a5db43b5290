// The exported entry points: one table per family, one row per export (the
// row kinds are described in zrpti_export_rows.h). No definition here has a
// load-time initialiser.
#include "exports/zrpti_exports.h"

#include "exports/zrpti_export_rows.h"

// clang-format off
#include "exports/zrpti_exports_general.inc"
#include "exports/zrpti_exports_activity.inc"
#include "exports/zrpti_exports_callbacks.inc"
#include "exports/zrpti_exports_events.inc"
#include "exports/zrpti_exports_metrics.inc"
#include "exports/zrpti_exports_perf_counters.inc"
#include "exports/zrpti_exports_range_profiler.inc"
// clang-format on
