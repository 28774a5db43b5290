/* zrpti events: event domains and their events, event groups (the events one
 * hardware block counts together), group sets (the passes a list of events
 * or metrics needs), collection modes and kernel replay.
 *
 * Contract:
 *  - Every entry point returns a ZRptiResult; nothing throws across this
 *    interface. A refused call changes nothing and writes nothing, unless
 *    stated.
 *  - Sizes are in bytes and in/out: pass the size of your buffer, receive the
 *    size written. A buffer too small gives
 *    ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT. String attributes are the
 *    exception: they are cut to fit (always NUL-terminated) and succeed; a
 *    size of 0 writes nothing and returns ZRPTI_SUCCESS with the size 0.
 *  - Ownership: an event group handle is the library's, valid from
 *    zrptiEventGroupCreate to zrptiEventGroupDestroy (any copy of it works).
 *    A ZRpti_EventGroupSets and everything it points to is the library's,
 *    valid until zrptiEventGroupSetsDestroy; its groups are ordinary groups.
 *    Destroying one of them with zrptiEventGroupDestroy takes it out of every
 *    set that held it. Your arrays stay yours.
 *  - Threads: any thread may call; operations on the group tables are
 *    serialised inside. Calls are allowed from inside activity and
 *    callback-API callbacks.
 *  - Kernel replay: while it is on for a context, enabling a group or a set
 *    of that context only registers it with the runtime, which collects it
 *    pass by pass around each kernel launch; reads then return the values of
 *    the last launch. Disabling is then the runtime's business. Each launch
 *    collects exactly the live groups so registered: destroying one leaves
 *    the others collected, and no group is collected before it is enabled.
 *    A read of a group the last launch did not collect (no launch since it
 *    was enabled, or the launch missed it) gives ZRPTI_ERROR_NOT_READY and
 *    writes nothing.
 *  - The first call of any entry point here (except
 *    zrptiKernelReplaySubscribeUpdate) builds the library's counter context.
 *  - Each entry point also exists under the prefix "gpti" with the same
 *    arguments and behaviour.
 */
#ifndef ZRPTI_EVENTS_H
#define ZRPTI_EVENTS_H

#include "zrpti/zrpti_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An event group handle. */
typedef void* ZRpti_EventGroup;

/* The groups of one pass: one group per event domain, in domain order. */
typedef struct ZRpti_EventGroupSet {
  uint32_t numEventGroups;
  ZRpti_EventGroup* eventGroups;
} ZRpti_EventGroupSet;

/* The passes a list of events needs. */
typedef struct ZRpti_EventGroupSets {
  uint32_t numSets;
  ZRpti_EventGroupSet* sets;
} ZRpti_EventGroupSets;

/* When a context's groups count: all the time, or only while kernels run
 * (the default). */
typedef enum ZRpti_EventCollectionMode {
  ZRPTI_EVENT_COLLECTION_MODE_CONTINUOUS = 0,
  ZRPTI_EVENT_COLLECTION_MODE_KERNEL = 1,
  ZRPTI_EVENT_COLLECTION_MODE_FORCE_INT = 0x7fffffff
} ZRpti_EventCollectionMode;

/* Read flags: none are defined; pass ZRPTI_EVENT_READ_FLAG_NONE. */
typedef enum ZRpti_ReadEventFlags {
  ZRPTI_EVENT_READ_FLAG_NONE = 0,
  ZRPTI_EVENT_READ_FLAG_FORCE_INT = 0x7fffffff
} ZRpti_ReadEventFlags;

typedef enum ZRpti_EventDomainAttribute {
  ZRPTI_EVENT_DOMAIN_ATTR_NAME = 0,                 /* string */
  ZRPTI_EVENT_DOMAIN_ATTR_INSTANCE_COUNT = 1,       /* u32; device form only */
  ZRPTI_EVENT_DOMAIN_ATTR_BOUND_INSTANCE_COUNT = 3, /* u32; device form only */
  ZRPTI_EVENT_DOMAIN_ATTR_COLLECTION_METHOD = 4,    /* u32, always 1 */
  ZRPTI_EVENT_DOMAIN_ATTR_FORCE_INT = 0x7fffffff
} ZRpti_EventDomainAttribute;

typedef enum ZRpti_EventAttribute {
  ZRPTI_EVENT_ATTR_NAME = 0,              /* string */
  ZRPTI_EVENT_ATTR_SHORT_DESCRIPTION = 1, /* string */
  ZRPTI_EVENT_ATTR_LONG_DESCRIPTION = 2,  /* string */
  ZRPTI_EVENT_ATTR_CATEGORY = 3,          /* u32 */
  ZRPTI_EVENT_ATTR_RESERVED_5 = 5,        /* u32, always 1 */
  ZRPTI_EVENT_ATTR_FORCE_INT = 0x7fffffff
} ZRpti_EventAttribute;

typedef enum ZRpti_MetricAttribute {
  ZRPTI_METRIC_ATTR_NAME = 0,              /* string */
  ZRPTI_METRIC_ATTR_SHORT_DESCRIPTION = 1, /* string: the name */
  ZRPTI_METRIC_ATTR_LONG_DESCRIPTION = 2,  /* string: the name */
  ZRPTI_METRIC_ATTR_CATEGORY = 3,          /* u32 */
  ZRPTI_METRIC_ATTR_VALUE_KIND = 4,        /* u32: 0 double, 1 u64, 2 percent, 3 throughput,
                                              4 i64, 5 utilisation level */
  ZRPTI_METRIC_ATTR_RESERVED_5 = 5,        /* u32, always 1 */
  ZRPTI_METRIC_ATTR_FORCE_INT = 0x7fffffff
} ZRpti_MetricAttribute;

typedef enum ZRpti_EventGroupAttribute {
  ZRPTI_EVENT_GROUP_ATTR_DOMAIN_ID = 0, /* u32; 9 until the first event is added */
  /* u32, 1 (default) or 0: read and program every instance of the domain, or
   * instance 0 only (then the bound instance count is 1). Settable. */
  ZRPTI_EVENT_GROUP_ATTR_PROFILE_ALL_INSTANCES = 1,
  ZRPTI_EVENT_GROUP_ATTR_RESERVED_2 = 2,           /* writes nothing, size 0; set: ignored */
  ZRPTI_EVENT_GROUP_ATTR_NUM_EVENTS = 3,           /* u32 */
  ZRPTI_EVENT_GROUP_ATTR_EVENTS = 4,               /* u32 array, in event-name order */
  ZRPTI_EVENT_GROUP_ATTR_BOUND_INSTANCE_COUNT = 5, /* u32: values per event in a read */
  ZRPTI_EVENT_GROUP_ATTR_RESERVED_6 = 6,           /* u32, always 1 */
  ZRPTI_EVENT_GROUP_ATTR_FORCE_INT = 0x7fffffff
} ZRpti_EventGroupAttribute;

ZRPTI_STATIC_ASSERT(sizeof(ZRpti_EventGroupSet) == 16, "ZRpti_EventGroupSet size");
ZRPTI_STATIC_ASSERT(sizeof(ZRpti_EventGroupSets) == 16, "ZRpti_EventGroupSets size");
ZRPTI_STATIC_ASSERT(sizeof(ZRpti_EventCollectionMode) == 4, "ZRpti_EventCollectionMode size");

/* ---- event domains and events ---- */

/* The number of event domains (5) and their ids (0, 1, 2, 6, 7). */
ZRPTI_API ZRptiResult zrptiDeviceGetNumEventDomains(int32_t device, uint32_t* count);
ZRPTI_API ZRptiResult gptiDeviceGetNumEventDomains(int32_t device, uint32_t* count);
ZRPTI_API ZRptiResult zrptiDeviceEnumEventDomains(int32_t device, size_t* arraySize,
                                                  uint32_t* domainIds);
ZRPTI_API ZRptiResult gptiDeviceEnumEventDomains(int32_t device, size_t* arraySize,
                                                 uint32_t* domainIds);
ZRPTI_API ZRptiResult zrptiDeviceGetEventDomainAttribute(int32_t device, uint32_t domainId,
                                                         ZRpti_EventDomainAttribute attribute,
                                                         size_t* valueSize, void* value);
ZRPTI_API ZRptiResult gptiDeviceGetEventDomainAttribute(int32_t device, uint32_t domainId,
                                                        ZRpti_EventDomainAttribute attribute,
                                                        size_t* valueSize, void* value);
ZRPTI_API ZRptiResult zrptiEventDomainGetAttribute(uint32_t domainId,
                                                   ZRpti_EventDomainAttribute attribute,
                                                   size_t* valueSize, void* value);
ZRPTI_API ZRptiResult gptiEventDomainGetAttribute(uint32_t domainId,
                                                  ZRpti_EventDomainAttribute attribute,
                                                  size_t* valueSize, void* value);
/* The events of a domain, in event-name order. */
ZRPTI_API ZRptiResult zrptiEventDomainGetNumEvents(uint32_t domainId, uint32_t* count);
ZRPTI_API ZRptiResult gptiEventDomainGetNumEvents(uint32_t domainId, uint32_t* count);
ZRPTI_API ZRptiResult zrptiEventDomainEnumEvents(uint32_t domainId, size_t* arraySize,
                                                 uint32_t* eventIds);
ZRPTI_API ZRptiResult gptiEventDomainEnumEvents(uint32_t domainId, size_t* arraySize,
                                                uint32_t* eventIds);
ZRPTI_API ZRptiResult zrptiEventGetAttribute(uint32_t eventId, ZRpti_EventAttribute attribute,
                                             size_t* valueSize, void* value);
ZRPTI_API ZRptiResult gptiEventGetAttribute(uint32_t eventId, ZRpti_EventAttribute attribute,
                                            size_t* valueSize, void* value);
ZRPTI_API ZRptiResult zrptiEventGetIdFromName(int32_t device, const char* name, uint32_t* eventId);
ZRPTI_API ZRptiResult gptiEventGetIdFromName(int32_t device, const char* name, uint32_t* eventId);
ZRPTI_API ZRptiResult zrptiMetricGetAttribute(uint32_t metricId, ZRpti_MetricAttribute attribute,
                                              size_t* valueSize, void* value);
ZRPTI_API ZRptiResult gptiMetricGetAttribute(uint32_t metricId, ZRpti_MetricAttribute attribute,
                                             size_t* valueSize, void* value);

/* ---- event groups ---- */

/* flags must be 0. The group is bound to the domain of its first event. */
ZRPTI_API ZRptiResult zrptiEventGroupCreate(ZRctx_st* context, ZRpti_EventGroup* eventGroup,
                                            uint32_t flags);
ZRPTI_API ZRptiResult gptiEventGroupCreate(ZRctx_st* context, ZRpti_EventGroup* eventGroup,
                                           uint32_t flags);
/* Refused (ZRPTI_ERROR_INVALID_OPERATION) while the group is enabled. */
ZRPTI_API ZRptiResult zrptiEventGroupDestroy(ZRpti_EventGroup eventGroup);
ZRPTI_API ZRptiResult gptiEventGroupDestroy(ZRpti_EventGroup eventGroup);
ZRPTI_API ZRptiResult zrptiEventGroupAddEvent(ZRpti_EventGroup eventGroup, uint32_t eventId);
ZRPTI_API ZRptiResult gptiEventGroupAddEvent(ZRpti_EventGroup eventGroup, uint32_t eventId);
ZRPTI_API ZRptiResult zrptiEventGroupRemoveEvent(ZRpti_EventGroup eventGroup, uint32_t eventId);
ZRPTI_API ZRptiResult gptiEventGroupRemoveEvent(ZRpti_EventGroup eventGroup, uint32_t eventId);
ZRPTI_API ZRptiResult zrptiEventGroupRemoveAllEvents(ZRpti_EventGroup eventGroup);
ZRPTI_API ZRptiResult gptiEventGroupRemoveAllEvents(ZRpti_EventGroup eventGroup);
/* Programs and starts the group's block; one enabled group per domain. */
ZRPTI_API ZRptiResult zrptiEventGroupEnable(ZRpti_EventGroup eventGroup);
ZRPTI_API ZRptiResult gptiEventGroupEnable(ZRpti_EventGroup eventGroup);
ZRPTI_API ZRptiResult zrptiEventGroupDisable(ZRpti_EventGroup eventGroup);
ZRPTI_API ZRptiResult gptiEventGroupDisable(ZRpti_EventGroup eventGroup);
/* Zeroes the counters of the group's block while a group of its domain is
 * enabled (else ZRPTI_ERROR_NOT_INITIALIZED). */
ZRPTI_API ZRptiResult zrptiEventGroupResetAllEvents(ZRpti_EventGroup eventGroup);
ZRPTI_API ZRptiResult gptiEventGroupResetAllEvents(ZRpti_EventGroup eventGroup);
/* One value per bound instance (attribute BOUND_INSTANCE_COUNT), each summed
 * over the domain's DPCs. A refused read (a short buffer, a disabled group, a
 * formula that fails on any instance) writes no value and leaves
 * *valueBufferSize as it was. */
ZRPTI_API ZRptiResult zrptiEventGroupReadEvent(ZRpti_EventGroup eventGroup,
                                               ZRpti_ReadEventFlags flags, uint32_t eventId,
                                               size_t* valueBufferSize, uint64_t* values);
ZRPTI_API ZRptiResult gptiEventGroupReadEvent(ZRpti_EventGroup eventGroup,
                                              ZRpti_ReadEventFlags flags, uint32_t eventId,
                                              size_t* valueBufferSize, uint64_t* values);
/* The events eventIds[0 .. *idArraySize / 4 - 1] as an instance-major matrix:
 * values[i * k + e] is event e on instance i; on success *idsRead = k and
 * *valueBufferSize = 8 * k * instances. A buffer smaller than that, or an
 * *idArraySize so large that the product passes 2^64, gives
 * ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT. A read is whole or nothing:
 * refused at any id (unknown, not in the group, a formula that fails), it
 * writes no value and leaves *valueBufferSize and *idsRead as they were. */
ZRPTI_API ZRptiResult zrptiEventGroupReadAllEvents(ZRpti_EventGroup eventGroup,
                                                   ZRpti_ReadEventFlags flags,
                                                   size_t* valueBufferSize, uint64_t* values,
                                                   size_t* idArraySize, uint32_t* eventIds,
                                                   size_t* idsRead);
ZRPTI_API ZRptiResult gptiEventGroupReadAllEvents(ZRpti_EventGroup eventGroup,
                                                  ZRpti_ReadEventFlags flags,
                                                  size_t* valueBufferSize, uint64_t* values,
                                                  size_t* idArraySize, uint32_t* eventIds,
                                                  size_t* idsRead);
ZRPTI_API ZRptiResult zrptiEventGroupGetAttribute(ZRpti_EventGroup eventGroup,
                                                  ZRpti_EventGroupAttribute attribute,
                                                  size_t* valueSize, void* value);
ZRPTI_API ZRptiResult gptiEventGroupGetAttribute(ZRpti_EventGroup eventGroup,
                                                 ZRpti_EventGroupAttribute attribute,
                                                 size_t* valueSize, void* value);
ZRPTI_API ZRptiResult zrptiEventGroupSetAttribute(ZRpti_EventGroup eventGroup,
                                                  ZRpti_EventGroupAttribute attribute,
                                                  size_t valueSize, void* value);
ZRPTI_API ZRptiResult gptiEventGroupSetAttribute(ZRpti_EventGroup eventGroup,
                                                 ZRpti_EventGroupAttribute attribute,
                                                 size_t valueSize, void* value);

/* ---- group sets ---- */

ZRPTI_API ZRptiResult zrptiEventGroupSetsCreate(ZRctx_st* context, size_t idArraySize,
                                                uint32_t* eventIds,
                                                ZRpti_EventGroupSets** eventGroupSets);
ZRPTI_API ZRptiResult gptiEventGroupSetsCreate(ZRctx_st* context, size_t idArraySize,
                                               uint32_t* eventIds,
                                               ZRpti_EventGroupSets** eventGroupSets);
ZRPTI_API ZRptiResult zrptiMetricGetRequiredEventGroupSets(ZRctx_st* context, uint32_t metricId,
                                                           ZRpti_EventGroupSets** eventGroupSets);
ZRPTI_API ZRptiResult gptiMetricGetRequiredEventGroupSets(ZRctx_st* context, uint32_t metricId,
                                                          ZRpti_EventGroupSets** eventGroupSets);
ZRPTI_API ZRptiResult zrptiMetricCreateEventGroupSets(ZRctx_st* context, size_t idArraySize,
                                                      uint32_t* metricIds,
                                                      ZRpti_EventGroupSets** eventGroupSets);
ZRPTI_API ZRptiResult gptiMetricCreateEventGroupSets(ZRctx_st* context, size_t idArraySize,
                                                     uint32_t* metricIds,
                                                     ZRpti_EventGroupSets** eventGroupSets);
/* Refused (ZRPTI_ERROR_INVALID_OPERATION) while one of its groups is enabled. */
ZRPTI_API ZRptiResult zrptiEventGroupSetsDestroy(ZRpti_EventGroupSets* eventGroupSets);
ZRPTI_API ZRptiResult gptiEventGroupSetsDestroy(ZRpti_EventGroupSets* eventGroupSets);
/* Every check runs before any group is touched: a refused set is unchanged. */
ZRPTI_API ZRptiResult zrptiEventGroupSetEnable(ZRpti_EventGroupSet* eventGroupSet);
ZRPTI_API ZRptiResult gptiEventGroupSetEnable(ZRpti_EventGroupSet* eventGroupSet);
ZRPTI_API ZRptiResult zrptiEventGroupSetDisable(ZRpti_EventGroupSet* eventGroupSet);
ZRPTI_API ZRptiResult gptiEventGroupSetDisable(ZRpti_EventGroupSet* eventGroupSet);

/* ---- collection mode and kernel replay ---- */

/* Refused (ZRPTI_ERROR_INVALID_OPERATION) while kernel replay is on. */
ZRPTI_API ZRptiResult zrptiSetEventCollectionMode(ZRctx_st* context,
                                                  ZRpti_EventCollectionMode mode);
ZRPTI_API ZRptiResult gptiSetEventCollectionMode(ZRctx_st* context, ZRpti_EventCollectionMode mode);
ZRPTI_API ZRptiResult zrptiEnableKernelReplayMode(ZRctx_st* context);
ZRPTI_API ZRptiResult gptiEnableKernelReplayMode(ZRctx_st* context);
/* Also disables every group of the context. */
ZRPTI_API ZRptiResult zrptiDisableKernelReplayMode(ZRctx_st* context);
ZRPTI_API ZRptiResult gptiDisableKernelReplayMode(ZRctx_st* context);
/* Not implemented: always ZRPTI_ERROR_API_NOT_IMPLEMENTED; the parameter is
 * reserved and never read. */
ZRPTI_API ZRptiResult zrptiKernelReplaySubscribeUpdate(void* reserved);
ZRPTI_API ZRptiResult gptiKernelReplaySubscribeUpdate(void* reserved);

#ifdef __cplusplus
}
#endif

#endif /* ZRPTI_EVENTS_H */
