/* zrpti metrics and device topology: enumerate the metrics, list the events
 * each one needs, compute a metric's value from event values you collected,
 * and ask which DPCs and block instances a domain's counters live in.
 *
 * Contract:
 *  - Every entry point returns a ZRptiResult; nothing throws across this
 *    interface. Outputs are written only on success, unless stated.
 *  - Sizes are in bytes and in/out: pass the size of your array, receive the
 *    size written. An array too small for the answer gives
 *    ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT and nothing is written.
 *  - The first call of any entry point here (except the ones documented as
 *    fixed) builds the library's counter context: it asks the runtime for the
 *    device's topology and parses every metric formula, about a millisecond.
 *    Later calls only read, and may come from any thread at once.
 *  - Ownership: every array stays yours; the library keeps no pointer to it.
 *    The chip name belongs to the runtime; do not free it.
 *  - Calls are allowed from inside activity and callback-API callbacks.
 *  - Each metric entry point also exists under the prefix "gpti" with the same
 *    arguments and behaviour; zrptiGetAttribute, zrptiDeviceGetAttribute and
 *    zrptiDeviceGetChipName have no such twin.
 */
#ifndef ZRPTI_METRICS_H
#define ZRPTI_METRICS_H

#include "zrpti/zrpti_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The utilisation band of a metric whose value runs from 0 to 10: the level
 * is the lower bound of its band ([0,2) 0, [2,4) 2, [4,6) 5, [6,8) 8, [8,10] 10). */
typedef enum ZRpti_MetricValueUtilizationLevel {
  ZRPTI_METRIC_UTILIZATION_LEVEL_0 = 0,
  ZRPTI_METRIC_UTILIZATION_LEVEL_2 = 2,
  ZRPTI_METRIC_UTILIZATION_LEVEL_5 = 5,
  ZRPTI_METRIC_UTILIZATION_LEVEL_8 = 8,
  ZRPTI_METRIC_UTILIZATION_LEVEL_10 = 10,
  ZRPTI_METRIC_UTILIZATION_LEVEL_FORCE_INT = 0x7fffffff
} ZRpti_MetricValueUtilizationLevel;

/* One computed metric value. Which member holds it follows the metric's value
 * kind (its value-kind attribute): asDouble for plain and percent values,
 * asUint64 for counts and throughputs, asInt64 for signed values, level for
 * utilisation levels (in the first four bytes; the others are not written).
 * A count too large for 64 bits, or not a number, reads 0x8000000000000000. */
typedef union ZRpti_MetricValue {
  double asDouble;
  uint64_t asUint64;
  int64_t asInt64;
  ZRpti_MetricValueUtilizationLevel level;
} ZRpti_MetricValue;

/* Topology attributes of an event domain (zrptiGetAttribute). */
typedef enum ZRptiXcoreAttribute {
  /* The DPC ids the domain's counters live in: count = how many, ids = the
   * ids. Pass an ids buffer of at least 8 bytes. */
  ZRPTI_XCORE_ATTRIBUTE_DPC_IDS = 0,
  /* The block instances one read covers, written to ids[0]; count is not
   * written and may be null. */
  ZRPTI_XCORE_ATTRIBUTE_BOUND_INSTANCE_COUNT = 1,
  ZRPTI_XCORE_ATTRIBUTE_FORCE_INT = 0x7fffffff
} ZRptiXcoreAttribute;

/* zrptiDeviceGetChipName's parameter block, 32 bytes. */
typedef struct ZRpti_Device_GetChipName_Params {
  uint64_t size;        /* not checked */
  void* reserved;       /* not read */
  uint64_t device;      /* in: the device; its low 32 bits are used */
  const char* chipName; /* out: the runtime's name for the chip */
} ZRpti_Device_GetChipName_Params;

ZRPTI_STATIC_ASSERT(sizeof(ZRpti_MetricValue) == 8, "ZRpti_MetricValue size");
ZRPTI_STATIC_ASSERT(sizeof(ZRpti_MetricValueUtilizationLevel) == 4,
                    "ZRpti_MetricValueUtilizationLevel size");
ZRPTI_STATIC_ASSERT(sizeof(ZRpti_Device_GetChipName_Params) == 32,
                    "ZRpti_Device_GetChipName_Params size");

/* ---- metrics ---- */

/* The number of metrics (166). */
ZRPTI_API ZRptiResult zrptiGetNumMetrics(uint32_t* count);
ZRPTI_API ZRptiResult gptiGetNumMetrics(uint32_t* count);
/* The metric ids, in ascending order of the metric names (not of the ids). */
ZRPTI_API ZRptiResult zrptiEnumMetrics(size_t* arraySize, uint32_t* metricIds);
ZRPTI_API ZRptiResult gptiEnumMetrics(size_t* arraySize, uint32_t* metricIds);
/* The same for one device; an invalid device gives ZRPTI_ERROR_INVALID_DEVICE. */
ZRPTI_API ZRptiResult zrptiDeviceGetNumMetrics(int32_t device, uint32_t* count);
ZRPTI_API ZRptiResult gptiDeviceGetNumMetrics(int32_t device, uint32_t* count);
ZRPTI_API ZRptiResult zrptiDeviceEnumMetrics(int32_t device, size_t* arraySize,
                                             uint32_t* metricIds);
ZRPTI_API ZRptiResult gptiDeviceEnumMetrics(int32_t device, size_t* arraySize, uint32_t* metricIds);
/* The id of a metric by its exact name (ZRPTI_ERROR_INVALID_METRIC_NAME when none). */
ZRPTI_API ZRptiResult zrptiMetricGetIdFromName(int32_t device, const char* name,
                                               uint32_t* metricId);
ZRPTI_API ZRptiResult gptiMetricGetIdFromName(int32_t device, const char* name, uint32_t* metricId);
/* The events a metric needs, each once, in the order its formula names them. */
ZRPTI_API ZRptiResult zrptiMetricGetNumEvents(uint32_t metricId, uint32_t* count);
ZRPTI_API ZRptiResult gptiMetricGetNumEvents(uint32_t metricId, uint32_t* count);
ZRPTI_API ZRptiResult zrptiMetricEnumEvents(uint32_t metricId, size_t* arraySize,
                                            uint32_t* eventIds);
ZRPTI_API ZRptiResult gptiMetricEnumEvents(uint32_t metricId, size_t* arraySize,
                                           uint32_t* eventIds);

/* Computes a metric from event values: eventIds[i] was collected as
 * eventValues[i]; idArraySize / 4 must equal valueArraySize / 8. Ids the
 * metric does not need are ignored; when an id occurs twice its first value
 * counts. timeDuration (nanoseconds) is the formulas' TIME_DURATION.
 * Results: ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT when a needed event is
 * missing; ZRPTI_ERROR_INVALID_EVENT_VALUE when a needed value is all ones
 * (2^64-1, "not collected"); a division by zero gives
 * ZRPTI_ERROR_INVALID_PARAMETER when timeDuration is 0, else
 * ZRPTI_ERROR_INVALID_METRIC_VALUE, as does a utilisation outside [0, 10].
 * value is written only on success. */
ZRPTI_API ZRptiResult zrptiMetricGetValue(int32_t device, uint32_t metricId, size_t idArraySize,
                                          uint32_t* eventIds, size_t valueArraySize,
                                          uint64_t* eventValues, uint64_t timeDuration,
                                          ZRpti_MetricValue* value);
ZRPTI_API ZRptiResult gptiMetricGetValue(int32_t device, uint32_t metricId, size_t idArraySize,
                                         uint32_t* eventIds, size_t valueArraySize,
                                         uint64_t* eventValues, uint64_t timeDuration,
                                         ZRpti_MetricValue* value);

/* Fixed answers: they read no argument, write nothing, build nothing, and
 * return ZRPTI_SUCCESS. The parameters are reserved. */
ZRPTI_API ZRptiResult zrptiMetricGetNumProperties(uint32_t metricId, uint32_t* count);
ZRPTI_API ZRptiResult gptiMetricGetNumProperties(uint32_t metricId, uint32_t* count);
ZRPTI_API ZRptiResult zrptiMetricEnumProperties(uint32_t metricId, size_t* arraySize,
                                                uint32_t* properties);
ZRPTI_API ZRptiResult gptiMetricEnumProperties(uint32_t metricId, size_t* arraySize,
                                               uint32_t* properties);
ZRPTI_API ZRptiResult zrptiMetricGetValue2(int32_t device, uint32_t metricId, size_t idArraySize,
                                           uint32_t* eventIds, size_t valueArraySize,
                                           uint64_t* eventValues, uint64_t timeDuration,
                                           ZRpti_MetricValue* value);
ZRPTI_API ZRptiResult gptiMetricGetValue2(int32_t device, uint32_t metricId, size_t idArraySize,
                                          uint32_t* eventIds, size_t valueArraySize,
                                          uint64_t* eventValues, uint64_t timeDuration,
                                          ZRpti_MetricValue* value);

/* ---- device topology ---- */

/* A topology attribute of an event domain (see ZRptiXcoreAttribute).
 * ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID for an unknown domain; a null pointer
 * the attribute would write through, or an unknown attribute, gives
 * ZRPTI_ERROR_INVALID_PARAMETER. */
ZRPTI_API ZRptiResult zrptiGetAttribute(uint32_t domainId, ZRptiXcoreAttribute attribute,
                                        uint8_t* count, uint8_t* ids);
/* Not implemented: always ZRPTI_ERROR_API_NOT_IMPLEMENTED; the parameters are
 * reserved and never read. */
ZRPTI_API ZRptiResult zrptiDeviceGetAttribute(int32_t device, uint32_t attribute, size_t* valueSize,
                                              void* value);
/* The runtime's chip name for params->device, in params->chipName. A null
 * block gives ZRPTI_ERROR_INVALID_PARAMETER; a refusal by the runtime gives
 * ZRPTI_ERROR_INVALID_PARAMETER or ZRPTI_ERROR_INVALID_DEVICE. */
ZRPTI_API ZRptiResult zrptiDeviceGetChipName(ZRpti_Device_GetChipName_Params* params);

#ifdef __cplusplus
}
#endif

#endif /* ZRPTI_METRICS_H */
