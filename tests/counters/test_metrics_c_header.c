/* The public metric header compiles as C, with the layouts a C caller sees. */
#include <stddef.h>

#include "zrpti/zrpti_metrics.h"

/* The value type must be exactly 8 bytes with level at offset 0, so a C caller that writes level
   fills the first bytes of the value. */
ZRPTI_STATIC_ASSERT(sizeof(ZRpti_MetricValue) == 8, "value size");
ZRPTI_STATIC_ASSERT(offsetof(ZRpti_MetricValue, level) == 0, "level in the first bytes");
ZRPTI_STATIC_ASSERT(sizeof(ZRpti_MetricValueUtilizationLevel) == 4, "level size");
ZRPTI_STATIC_ASSERT(sizeof(ZRptiXcoreAttribute) == 4, "attribute size");
/* The chip-name block is 32 bytes, with size, reserved, device and chipName at 0, 8, 16 and 24, so
   each field takes an 8-byte slot in this layout. */
ZRPTI_STATIC_ASSERT(sizeof(ZRpti_Device_GetChipName_Params) == 32, "chip-name block size");
ZRPTI_STATIC_ASSERT(offsetof(ZRpti_Device_GetChipName_Params, size) == 0, "size offset");
ZRPTI_STATIC_ASSERT(offsetof(ZRpti_Device_GetChipName_Params, reserved) == 8, "reserved offset");
ZRPTI_STATIC_ASSERT(offsetof(ZRpti_Device_GetChipName_Params, device) == 16, "device offset");
ZRPTI_STATIC_ASSERT(offsetof(ZRpti_Device_GetChipName_Params, chipName) == 24, "name offset");
/* The enum numbers are pinned so that a C caller passing plain integers selects the same attribute
   and level as C++ code. */
ZRPTI_STATIC_ASSERT(ZRPTI_XCORE_ATTRIBUTE_DPC_IDS == 0 &&
                        ZRPTI_XCORE_ATTRIBUTE_BOUND_INSTANCE_COUNT == 1,
                    "attribute numbers");
ZRPTI_STATIC_ASSERT(ZRPTI_METRIC_UTILIZATION_LEVEL_0 == 0 &&
                        ZRPTI_METRIC_UTILIZATION_LEVEL_2 == 2 &&
                        ZRPTI_METRIC_UTILIZATION_LEVEL_5 == 5 &&
                        ZRPTI_METRIC_UTILIZATION_LEVEL_8 == 8 &&
                        ZRPTI_METRIC_UTILIZATION_LEVEL_10 == 10,
                    "level values");

/* Uses the types only: this unit links against the library's objects, not
 * against the exported entry points. */
int zrptiMetricsCHeaderCompiles(void) {
  /* In C, {0} zero-initializes every member of the value. */
  ZRpti_MetricValue value = {0};
  /* This positional initializer follows the field order asserted above: size, reserved, device,
     then chipName. */
  ZRpti_Device_GetChipName_Params params = {0, NULL, 0, NULL};
  value.level = ZRPTI_METRIC_UTILIZATION_LEVEL_10;
  /* Both objects are read so their members must resolve in C; the result is 8 + 0 = 8. */
  return (int)sizeof value + (int)params.size;
}
