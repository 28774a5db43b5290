/* zrpti: the profiling-tools interface of the ZR GPU platform. Include this
 * one header for the whole C interface. */
#ifndef ZRPTI_H
#define ZRPTI_H

#include "zrpti/zrpti_activity.h"
#include "zrpti/zrpti_callbacks.h"
#include "zrpti/zrpti_events.h"
#include "zrpti/zrpti_metrics.h"
#include "zrpti/zrpti_profiler.h"
#include "zrpti/zrpti_result.h"

#endif /* ZRPTI_H */
