// Everything the export tables forward to: the public prototypes, which each
// export definition must match, and the Impl functions of each subsystem.
// The export frame sits above every subsystem: it includes their headers and
// nothing below includes it.
#pragma once

#include "core/zrpti_activity.h"
#include "core/zrpti_activity_flush.h"
#include "core/zrpti_activity_iterate.h"
#include "core/zrpti_activity_query.h"
#include "core/zrpti_activity_records.h"
#include "core/zrpti_callbacks.h"
#include "core/zrpti_result.h"
#include "core/zrpti_tracer.h"
#include "counters/zrpti_metrics.h"
#include "counters/zrpti_profiler.h"
#include "counters/zrpti_readout.h"
#include "counters/zrpti_target.h"
#include "profiler/zrpti_profiler_range.h"
#include "zrpti/zrpti.h"
#include "zrpti/zrpti_metrics.h"
#include "zrpti/zrpti_perf_counters.h"
#include "zrpti/zrpti_profiler.h"
