/* The public headers are C: this file only has to compile as C11. */
#include "zrpti/zrpti.h"
#include "zrpti/zrpti_events.h"
#include "zrpti/zrpti_metrics.h"
#include "zrpti/zrpti_profiler.h"

int zrptiCHeaderCompiles(void) {
  ZRpti_ActivityKernel kernel = {0};
  ZRpti_CallbackData data = {0};
  ZRptiResult (*getVersion)(uint32_t*) = zrptiGetVersion;
  (void)getVersion;
  return (int)(kernel.kind + data.correlationId);
}
