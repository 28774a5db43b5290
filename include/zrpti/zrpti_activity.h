/* zrpti activity API: switch activity kinds on, receive timed records in
 * buffers you supply, walk them, flush them.
 *
 * Buffers: the library asks for a buffer through your buffer-requested callback
 * on whichever thread writes a record (with a library lock held: call only
 * entry points tagged "any callback" from it), and gives it back through your
 * buffer-completed callback, always on the library's one processing thread.
 * Until then the buffer belongs to the library; the library never frees it.
 * When no usable buffer is supplied the record is dropped and counted
 * (zrptiActivityGetNumDroppedRecords).
 *
 * Records: packed back to back, little-endian, each beginning with its kind as
 * a 32-bit value, with a fixed size per kind. Walk a delivered buffer with
 * zrptiActivityGetNextRecord. Kernel names in CONCURRENT_KERNEL records stay
 * valid until zrptiFinalize.
 *
 * Flush and finalize wait for the processing thread: never call them from the
 * buffer callbacks.
 *
 * A callback of yours that throws (buffer requested, buffer completed, custom
 * block, timestamp) is caught where the library calls it, on every path, and
 * logged at the error level once per callback for the process; the library
 * goes on as if it had given nothing: no buffer (the record is dropped and
 * counted), no custom block (the record completes with its block field 0), no
 * time (the real-time clock stamps the record); a buffer passed to a
 * buffer-completed callback that throws is yours again all the same.
 */
#ifndef ZRPTI_ACTIVITY_H
#define ZRPTI_ACTIVITY_H

#include "zrpti/zrpti_result.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ZRpti_ActivityKind {
  ZRPTI_ACTIVITY_KIND_INVALID = 0,
  ZRPTI_ACTIVITY_KIND_MEMCPY = 1,
  ZRPTI_ACTIVITY_KIND_MEMSET = 2,
  ZRPTI_ACTIVITY_KIND_KERNEL = 3,
  ZRPTI_ACTIVITY_KIND_COMPUTE = 4,
  ZRPTI_ACTIVITY_KIND_RUNTIME = 5,
  ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL = 10,
  ZRPTI_ACTIVITY_KIND_MARKER = 12,
  ZRPTI_ACTIVITY_KIND_MARKER_DATA = 13,
  ZRPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION = 39,
  ZRPTI_ACTIVITY_KIND_GRAPH_TRACE = 51,
  ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER = 53,
  ZRPTI_ACTIVITY_KIND_EXTRA_MARKER = 55,
  ZRPTI_ACTIVITY_KIND_COUNT = 56,
  ZRPTI_ACTIVITY_KIND_FORCE_INT = 0x7fffffff
} ZRpti_ActivityKind;

typedef enum ZRpti_ActivityMemcpyKind {
  ZRPTI_ACTIVITY_MEMCPY_KIND_UNKNOWN = 0,
  ZRPTI_ACTIVITY_MEMCPY_KIND_HTOD = 1,
  ZRPTI_ACTIVITY_MEMCPY_KIND_DTOH = 2,
  ZRPTI_ACTIVITY_MEMCPY_KIND_HTOA = 3,
  ZRPTI_ACTIVITY_MEMCPY_KIND_ATOH = 4,
  ZRPTI_ACTIVITY_MEMCPY_KIND_ATOA = 5,
  ZRPTI_ACTIVITY_MEMCPY_KIND_ATOD = 6,
  ZRPTI_ACTIVITY_MEMCPY_KIND_DTOA = 7,
  ZRPTI_ACTIVITY_MEMCPY_KIND_DTOD = 8,
  ZRPTI_ACTIVITY_MEMCPY_KIND_HTOH = 9
} ZRpti_ActivityMemcpyKind;

typedef enum ZRpti_ExternalCorrelationKind {
  ZRPTI_EXTERNAL_CORRELATION_KIND_INVALID = 0,
  /* The kinds only tell apart the id stacks of one thread: a tool's ids with
     no particular role go under GENERAL, TOOL0..TOOL3 are free for the tool. */
  ZRPTI_EXTERNAL_CORRELATION_KIND_GENERAL = 1,
  ZRPTI_EXTERNAL_CORRELATION_KIND_TOOL0 = 2,
  ZRPTI_EXTERNAL_CORRELATION_KIND_TOOL1 = 3,
  ZRPTI_EXTERNAL_CORRELATION_KIND_TOOL2 = 4,
  ZRPTI_EXTERNAL_CORRELATION_KIND_TOOL3 = 5,
  ZRPTI_EXTERNAL_CORRELATION_KIND_FORCE_INT = 0x7fffffff
} ZRpti_ExternalCorrelationKind;

typedef enum ZRpti_ActivityThreadIdType {
  ZRPTI_ACTIVITY_THREAD_ID_TYPE_PTHREAD = 0,    /* POSIX thread handle */
  ZRPTI_ACTIVITY_THREAD_ID_TYPE_KERNEL_TID = 1, /* kernel thread id */
  ZRPTI_ACTIVITY_THREAD_ID_TYPE_FORCE_INT = 0x7fffffff
} ZRpti_ActivityThreadIdType;

typedef enum ZRpti_ActivityFlag {
  ZRPTI_ACTIVITY_FLAG_NONE = 0,
  ZRPTI_ACTIVITY_FLAG_FLUSH_FORCED = 1
} ZRpti_ActivityFlag;

/* ---- records --------------------------------------------------------------
 * Byte offsets are part of the interface; fields named reserved* are not
 * written by the library and read as 0. */

typedef struct ZRpti_Activity {
  uint32_t kind;
} ZRpti_Activity;

/* MEMCPY, 88 bytes. */
typedef struct ZRpti_ActivityMemcpy {
  uint32_t kind;
  uint8_t copyKind; /* ZRpti_ActivityMemcpyKind */
  uint8_t srcKind;
  uint8_t dstKind;
  uint8_t flags;
  uint64_t bytes;
  uint64_t start;
  uint64_t end;
  uint32_t deviceId;
  uint32_t contextId;
  uint32_t streamId;
  uint32_t correlationId;
  uint32_t commandId;
  uint32_t reserved52;
  uint64_t customBlock; /* address of the client's custom block, or 0 */
  uint64_t graphNodeId;
  uint32_t graphId;
  uint32_t channelId;   /* not filled for copies */
  uint32_t channelType; /* not filled for copies */
  uint32_t reserved84;
} ZRpti_ActivityMemcpy;

/* MEMSET, 88 bytes. */
typedef struct ZRpti_ActivityMemset {
  uint32_t kind;
  uint32_t value;
  uint64_t bytes;
  uint64_t start;
  uint64_t end;
  uint32_t deviceId;
  uint32_t contextId;
  uint32_t streamId;
  uint32_t correlationId;
  uint16_t flags;
  uint16_t memoryKind;
  uint32_t reserved52;
  uint64_t customBlock;
  uint64_t graphNodeId;
  uint32_t graphId;
  uint32_t channelId;
  uint32_t channelType;
  uint32_t reserved84;
} ZRpti_ActivityMemset;

/* CONCURRENT_KERNEL, 200 bytes. */
typedef struct ZRpti_ActivityKernel {
  uint32_t kind;
  uint16_t reserved4;
  uint16_t registersPerThread;
  uint64_t reserved8;
  uint64_t start;
  uint64_t end;
  uint64_t completed;
  uint32_t deviceId;
  uint32_t contextId;
  uint32_t streamId;
  int32_t gridX, gridY, gridZ;
  int32_t blockX, blockY, blockZ;
  uint32_t staticSharedMemory;
  uint32_t dynamicSharedMemory;
  uint32_t localMemoryPerThread;
  uint32_t reserved88;
  uint32_t correlationId;
  uint64_t gridId;
  const char* name; /* valid until zrptiFinalize */
  uint64_t customBlock;
  uint64_t queued;
  uint64_t submitted;
  uint64_t reserved136;
  uint64_t graphNodeId;
  uint32_t reserved152;
  uint32_t graphId;
  uint8_t reserved160[32];
  uint64_t localMemoryTotal;
} ZRpti_ActivityKernel;

/* RUNTIME (and COMPUTE), 40 bytes. */
typedef struct ZRpti_ActivityAPI {
  uint32_t kind;
  uint32_t cbid;
  uint64_t start;
  uint64_t end;
  uint32_t processId;
  uint32_t threadId;
  uint32_t correlationId;
  uint32_t returnValue;
} ZRpti_ActivityAPI;

/* EXTERNAL_CORRELATION, 24 bytes. */
typedef struct ZRpti_ActivityExternalCorrelation {
  uint32_t kind;
  uint32_t externalKind; /* ZRpti_ExternalCorrelationKind, 1..5 */
  uint64_t externalId;
  uint32_t correlationId;
  uint32_t reserved20;
} ZRpti_ActivityExternalCorrelation;

/* MARKER, 56 bytes. */
typedef struct ZRpti_ActivityMarker {
  uint32_t kind;
  uint32_t reserved4;
  uint64_t timestamp;
  uint32_t id;
  uint8_t reserved20[16];
  uint32_t flags;
  const char* name;
  const char* domain;
} ZRpti_ActivityMarker;

/* One payload entry of a MARKER_DATA record, 24 bytes; the value is unaligned. */
typedef struct ZRpti_MarkerPayload {
  uint32_t type; /* 0 float, 1 double, 2 int64, 3 uint64 */
  uint8_t value[8];
  uint32_t reserved12;
  const char* name;
} ZRpti_MarkerPayload;

/* MARKER_DATA, 56 bytes. */
typedef struct ZRpti_ActivityMarkerData {
  uint32_t kind;
  uint32_t reserved4;
  uint32_t id;
  uint8_t reserved12[12];
  uint32_t color;
  uint32_t category;
  uint32_t colorType;
  uint32_t payloadCount;
  const ZRpti_MarkerPayload* payload; /* owned by the runtime */
  uint32_t pad;
  uint32_t reserved52;
} ZRpti_ActivityMarkerData;

/* GRAPH_TRACE and INDIRECT_BUFFER, 48 bytes. */
typedef struct ZRpti_ActivityGraphTrace {
  uint32_t kind;
  uint32_t correlationId;
  uint64_t start;
  uint64_t end;
  uint32_t deviceId;
  uint32_t graphId;
  uint32_t contextId;
  uint32_t streamId;
  uint64_t reserved40;
} ZRpti_ActivityGraphTrace;

/* EXTRA_MARKER, 56 bytes; bytes 44..51 hold an unaligned 64-bit zero. */
typedef struct ZRpti_ActivityExtraMarker {
  uint32_t kind;
  uint32_t reserved4;
  uint64_t start;
  uint64_t end;
  uint32_t value;
  uint32_t deviceId;
  uint32_t graphId;
  uint32_t contextId;
  uint32_t streamId;
  uint8_t zero44[8];
  uint32_t reserved52;
} ZRpti_ActivityExtraMarker;

#define ZRPTI_CHECK_SIZE(type, size) ZRPTI_STATIC_ASSERT(sizeof(type) == (size), #type " size")
#define ZRPTI_CHECK_OFFSET(type, field, off) \
  ZRPTI_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " offset")

ZRPTI_CHECK_SIZE(ZRpti_ActivityMemcpy, 88);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemcpy, copyKind, 4);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemcpy, flags, 7);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemcpy, bytes, 8);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemcpy, start, 16);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemcpy, end, 24);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemcpy, deviceId, 32);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemcpy, correlationId, 44);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemcpy, commandId, 48);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemcpy, customBlock, 56);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemcpy, graphNodeId, 64);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemcpy, graphId, 72);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemcpy, channelId, 76);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemcpy, channelType, 80);

ZRPTI_CHECK_SIZE(ZRpti_ActivityMemset, 88);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemset, value, 4);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemset, bytes, 8);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemset, correlationId, 44);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemset, flags, 48);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemset, memoryKind, 50);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemset, customBlock, 56);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemset, graphNodeId, 64);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemset, graphId, 72);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemset, channelId, 76);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMemset, channelType, 80);

ZRPTI_CHECK_SIZE(ZRpti_ActivityKernel, 200);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, registersPerThread, 6);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, start, 16);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, end, 24);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, completed, 32);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, deviceId, 40);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, contextId, 44);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, streamId, 48);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, gridX, 52);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, blockX, 64);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, staticSharedMemory, 76);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, dynamicSharedMemory, 80);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, localMemoryPerThread, 84);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, correlationId, 92);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, gridId, 96);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, name, 104);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, customBlock, 112);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, queued, 120);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, submitted, 128);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, graphNodeId, 144);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, graphId, 156);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityKernel, localMemoryTotal, 192);

ZRPTI_CHECK_SIZE(ZRpti_ActivityAPI, 40);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityAPI, cbid, 4);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityAPI, start, 8);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityAPI, end, 16);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityAPI, processId, 24);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityAPI, threadId, 28);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityAPI, correlationId, 32);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityAPI, returnValue, 36);

ZRPTI_CHECK_SIZE(ZRpti_ActivityExternalCorrelation, 24);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityExternalCorrelation, externalKind, 4);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityExternalCorrelation, externalId, 8);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityExternalCorrelation, correlationId, 16);

ZRPTI_CHECK_SIZE(ZRpti_ActivityMarker, 56);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMarker, timestamp, 8);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMarker, id, 16);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMarker, flags, 36);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMarker, name, 40);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMarker, domain, 48);

ZRPTI_CHECK_SIZE(ZRpti_MarkerPayload, 24);
ZRPTI_CHECK_OFFSET(ZRpti_MarkerPayload, value, 4);
ZRPTI_CHECK_OFFSET(ZRpti_MarkerPayload, name, 16);

ZRPTI_CHECK_SIZE(ZRpti_ActivityMarkerData, 56);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMarkerData, id, 8);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMarkerData, color, 24);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMarkerData, category, 28);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMarkerData, colorType, 32);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMarkerData, payloadCount, 36);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMarkerData, payload, 40);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityMarkerData, pad, 48);

ZRPTI_CHECK_SIZE(ZRpti_ActivityGraphTrace, 48);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityGraphTrace, correlationId, 4);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityGraphTrace, start, 8);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityGraphTrace, end, 16);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityGraphTrace, deviceId, 24);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityGraphTrace, graphId, 28);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityGraphTrace, contextId, 32);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityGraphTrace, streamId, 36);

ZRPTI_CHECK_SIZE(ZRpti_ActivityExtraMarker, 56);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityExtraMarker, start, 8);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityExtraMarker, end, 16);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityExtraMarker, value, 24);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityExtraMarker, deviceId, 28);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityExtraMarker, graphId, 32);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityExtraMarker, contextId, 36);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityExtraMarker, streamId, 40);
ZRPTI_CHECK_OFFSET(ZRpti_ActivityExtraMarker, zero44, 44);

/* ---- client callbacks ------------------------------------------------------ */

/* Supply a buffer: write its address, size in bytes and record limit (0 = no
 * limit). Leaving the buffer null or the size 0, or throwing, drops the
 * pending record. */
typedef void (*ZRpti_BufferRequestedFunc)(uint8_t** buffer, size_t* size, size_t* maxNumRecords);
/* Take a buffer back; validSize bytes hold records. Runs on the processing thread. */
typedef void (*ZRpti_BufferCompletedFunc)(ZRctx_st* context, uint32_t streamId, uint8_t* buffer,
                                          size_t size, size_t validSize);
/* Custom block: store into *slot the address of a block of at least size bytes
 * that you own, or leave it null (as the library takes it when you throw).
 * Called with a library lock held. */
typedef void (*ZRpti_CustomBlockFunc)(uint8_t* bufferBase, void** slot, size_t size,
                                      void* bufferHandle);
typedef uint64_t (*ZRpti_TimestampCallback)(void);
typedef void (*ZRpti_TearDownHook)(void);

/* ---- entry points -----------------------------------------------------------
 * The tags ending each comment (gate; callbacks) are explained in zrpti_result.h. */

/* Records `kind` from every context from now on; per-context settings of the
 * kind are dropped. Kinds above 53 and most refused kinds give
 * ZRPTI_ERROR_INVALID_KIND (a few ZRPTI_ERROR_NOT_COMPATIBLE or
 * ZRPTI_ERROR_NOT_READY); a kind the library writes no records for gives
 * ZRPTI_SUCCESS with the last error ZRPTI_ERROR_API_NOT_IMPLEMENTED. Open; not
 * under the buffer lock. */
ZRPTI_API ZRptiResult zrptiActivityEnable(ZRpti_ActivityKind kind);
ZRPTI_API ZRptiResult gptiActivityEnable(ZRpti_ActivityKind kind);
/* Stops recording `kind` in every context; kinds are refused as by enable,
 * except that none gives ZRPTI_ERROR_NOT_COMPATIBLE. Open; not under the buffer
 * lock. */
ZRPTI_API ZRptiResult zrptiActivityDisable(ZRpti_ActivityKind kind);
ZRPTI_API ZRptiResult gptiActivityDisable(ZRpti_ActivityKind kind);
/* Enable and disable for one context only; a later zrptiActivityEnable or
 * zrptiActivityDisable of the kind replaces this. Open; not under the buffer lock. */
ZRPTI_API ZRptiResult zrptiActivityEnableContext(ZRctx_st* context, ZRpti_ActivityKind kind);
ZRPTI_API ZRptiResult gptiActivityEnableContext(ZRctx_st* context, ZRpti_ActivityKind kind);
ZRPTI_API ZRptiResult zrptiActivityDisableContext(ZRctx_st* context, ZRpti_ActivityKind kind);
ZRPTI_API ZRptiResult gptiActivityDisableContext(ZRctx_st* context, ZRpti_ActivityKind kind);
/* The same four for ZRPTI_ACTIVITY_KIND_EXTRA_MARKER, the only kind they
 * accept (any other gives ZRPTI_ERROR_INVALID_KIND). Open; not under the buffer lock. */
ZRPTI_API ZRptiResult zrptiActivityExtraEnable(ZRpti_ActivityKind kind);
ZRPTI_API ZRptiResult zrptiActivityExtraDisable(ZRpti_ActivityKind kind);
ZRPTI_API ZRptiResult zrptiActivityExtraEnableContext(ZRctx_st* context, ZRpti_ActivityKind kind);
ZRPTI_API ZRptiResult zrptiActivityExtraDisableContext(ZRctx_st* context, ZRpti_ActivityKind kind);

/* Sets the buffer-requested and buffer-completed callbacks, replacing earlier
 * ones as a pair. Both are required: a null one gives
 * ZRPTI_ERROR_INVALID_PARAMETER and stores neither (the pair registered
 * before stays). Accepted or refused, the call first sets up the library's
 * activity state if there is none yet: after a refused first call
 * zrptiActivityFlushAll answers ZRPTI_ERROR_INVALID_OPERATION (no completed
 * callback) and zrptiActivityFlushPeriod ZRPTI_SUCCESS. Buffers already handed
 * out come back to the new completed callback. Gated; not under the buffer
 * lock. */
ZRPTI_API ZRptiResult zrptiActivityRegisterCallbacks(ZRpti_BufferRequestedFunc request,
                                                     ZRpti_BufferCompletedFunc complete);
ZRPTI_API ZRptiResult gptiActivityRegisterCallbacks(ZRpti_BufferRequestedFunc request,
                                                    ZRpti_BufferCompletedFunc complete);
/* Writes how many records of (context, streamId) were dropped since the last
 * call and resets that count; drops are counted under stream id 0, and a null
 * context reads the records dropped outside any context. Gated; not under the
 * buffer lock. */
ZRPTI_API ZRptiResult zrptiActivityGetNumDroppedRecords(ZRctx_st* context, uint32_t streamId,
                                                        size_t* dropped);
ZRPTI_API ZRptiResult gptiActivityGetNumDroppedRecords(ZRctx_st* context, uint32_t streamId,
                                                       size_t* dropped);
/* Start with *record null; each call moves it to the next record. Returns
 * ZRPTI_ERROR_MAX_LIMIT_REACHED when no further whole record remains. Gated
 * (the pointer stays); any callback. */
ZRPTI_API ZRptiResult zrptiActivityGetNextRecord(uint8_t* buffer, size_t validBufferSizeBytes,
                                                 ZRpti_Activity** record);
ZRPTI_API ZRptiResult gptiActivityGetNextRecord(uint8_t* buffer, size_t validBufferSizeBytes,
                                                ZRpti_Activity** record);
/* flag 0 delivers complete buffers, 1 (forced) also buffers with incomplete
 * records; the call returns once they have reached the completed callback.
 * Context and stream are not used: zrptiActivityFlush is
 * zrptiActivityFlushAll(flag). A flag above 1, or a call before the activity
 * state is set up (see zrptiActivityFlushPeriod), does nothing and succeeds;
 * after that, without a buffer-completed callback the result is
 * ZRPTI_ERROR_INVALID_OPERATION. Gated; no buffer callback. */
ZRPTI_API ZRptiResult zrptiActivityFlush(ZRctx_st* context, uint32_t streamId, uint32_t flag);
ZRPTI_API ZRptiResult gptiActivityFlush(ZRctx_st* context, uint32_t streamId, uint32_t flag);
ZRPTI_API ZRptiResult zrptiActivityFlushAll(uint32_t flag);
ZRPTI_API ZRptiResult gptiActivityFlushAll(uint32_t flag);
/* With a non-zero period, full buffers wait and are delivered together every
 * `milliseconds`; 0 hands each over as soon as it is complete.
 * ZRPTI_ERROR_NOT_INITIALIZED until the activity state is set up: by a buffer
 * registration or custom-info call (refused or not), a timestamp callback
 * registered, or an enable or disable of a kind that is not refused. Gated, but
 * gptiActivityFlushPeriod is open; not under the buffer lock. */
ZRPTI_API ZRptiResult zrptiActivityFlushPeriod(uint32_t milliseconds);
ZRPTI_API ZRptiResult gptiActivityFlushPeriod(uint32_t milliseconds);
/* Stops the processing thread. Does not deliver buffers still held: call
 * zrptiActivityFlushAll(1) first if you want them. Kernel names of delivered
 * records become invalid; a later enable starts a new processing thread.
 * Gated; no buffer callback. */
ZRPTI_API ZRptiResult zrptiFinalize(void);
ZRPTI_API ZRptiResult gptiFinalize(void);
/* Writes the library's record handler for `kind` (0..55), null when none is
 * installed (the kind is not being recorded); only compare it with null.
 * ZRPTI_ERROR_INVALID_KIND outside 0..55. Open; not under the buffer lock. */
ZRPTI_API ZRptiResult zrptiActivityGetHandle(ZRpti_ActivityKind kind, void** handler);
/* Passes `hook` to the runtime, which calls it when the device is torn down.
 * Open; not under the buffer lock. */
ZRPTI_API ZRptiResult zrptiActivityRegisterRuntimeTearDownHook(ZRpti_TearDownHook hook);
/* Asks the runtime to stop (0) or resume reporting API calls and device work
 * to the library; the enables stay as they are. Open; not under the buffer lock. */
ZRPTI_API ZRptiResult zrptiToggleActivityAndCallback(uint8_t on);
/* Completed MEMCPY, MEMSET and CONCURRENT_KERNEL records of the listed kinds
 * get a custom block, supplied by `func` (see ZRpti_CustomBlockFunc);
 * each call replaces function and kinds. type must be 1, func and kinds
 * non-null, kindCount non-zero and no kind negative; otherwise nothing is
 * stored and the last error is ZRPTI_ERROR_INVALID_PARAMETER: the result is
 * ZRPTI_SUCCESS on every path. Accepted or refused, the call sets up the
 * library's activity state as zrptiActivityRegisterCallbacks does. Open; not
 * under the buffer lock. */
ZRPTI_API ZRptiResult zrptiActivitySetCustomInfo(ZRpti_CustomBlockFunc func, uint32_t type,
                                                 const int32_t* kinds, size_t kindCount);

/* Queries. */
/* Writes the current time in nanoseconds from the timestamp source (the
 * real-time clock unless one was registered). Open; any callback. */
ZRPTI_API ZRptiResult zrptiGetTimestamp(uint64_t* timestamp);
ZRPTI_API ZRptiResult gptiGetTimestamp(uint64_t* timestamp);
/* Makes `generator` (required) the timestamp source of the library and the
 * runtime; zrptiFinalize restores the library's real-time clock. Changing it
 * while kinds are enabled mixes time bases. Where the library calls it and it
 * throws, the real-time clock gives that time (the runtime, which calls it for
 * device work, has its own rules). Open; not under the buffer lock. */
ZRPTI_API ZRptiResult zrptiActivityRegisterTimestampCallback(ZRpti_TimestampCallback generator);
ZRPTI_API ZRptiResult gptiActivityRegisterTimestampCallback(ZRpti_TimestampCallback generator);
/* Only checks its arguments and writes nothing: a null context gives
 * ZRPTI_ERROR_INVALID_CONTEXT, a null output ZRPTI_ERROR_INVALID_PARAMETER.
 * Open; any callback. */
ZRPTI_API ZRptiResult zrptiGetContextId(ZRctx_st* context, uint32_t* contextId);
ZRPTI_API ZRptiResult gptiGetContextId(ZRctx_st* context, uint32_t* contextId);
/* Writes the runtime's id of `stream` in `context`; a failure of the runtime
 * gives ZRPTI_ERROR_INVALID_PARAMETER or ZRPTI_ERROR_INVALID_DEVICE. Open; not
 * under the buffer lock. */
ZRPTI_API ZRptiResult zrptiGetStreamId(ZRctx_st* context, ZRstream_st* stream, uint32_t* streamId);
ZRPTI_API ZRptiResult gptiGetStreamId(ZRctx_st* context, ZRstream_st* stream, uint32_t* streamId);
/* Only checks its arguments and writes nothing (use zrptiGetStreamId for the
 * id): a null stream gives ZRPTI_ERROR_INVALID_STREAM, a null output
 * ZRPTI_ERROR_INVALID_PARAMETER. Open; any callback. */
ZRPTI_API ZRptiResult zrptiGetStreamIdEx(ZRctx_st* context, ZRstream_st* stream,
                                         uint8_t perThreadStream, uint32_t* streamId);
ZRPTI_API ZRptiResult gptiGetStreamIdEx(ZRctx_st* context, ZRstream_st* stream,
                                        uint8_t perThreadStream, uint32_t* streamId);
/* Writes the device of `context` as the runtime reports it. Open; not under the
 * buffer lock. */
ZRPTI_API ZRptiResult zrptiGetDeviceId(ZRctx_st* context, uint32_t* deviceId);
ZRPTI_API ZRptiResult gptiGetDeviceId(ZRctx_st* context, uint32_t* deviceId);
/* Writes the device being profiled; ZRPTI_ERROR_NOT_INITIALIZED, with the
 * output untouched, when the runtime has none. Open; not under the buffer lock. */
ZRPTI_API ZRptiResult zrptiGetCurDeviceId(uint32_t* deviceId);
/* Write the runtime's id of a graph node and of a graph. Open; not under the
 * buffer lock. */
ZRPTI_API ZRptiResult zrptiGetGraphNodeId(ZRgraphNode_st* node, uint64_t* nodeId);
ZRPTI_API ZRptiResult gptiGetGraphNodeId(ZRgraphNode_st* node, uint64_t* nodeId);
ZRPTI_API ZRptiResult zrptiGetGraphId(ZRgraph_st* graph, uint32_t* graphId);
ZRPTI_API ZRptiResult gptiGetGraphId(ZRgraph_st* graph, uint32_t* graphId);
/* For kind RUNTIME writes the runtime's name of callback id `cbid`; any other
 * kind writes null and gives ZRPTI_ERROR_INVALID_PARAMETER. Open; not under the
 * buffer lock. */
ZRPTI_API ZRptiResult zrptiActivityGetApiName(uint32_t kind, uint32_t cbid, const char** name);
/* Selects the thread id the library reports: the POSIX thread handle (type 0)
 * or the kernel thread id (1); RUNTIME records always carry the kernel thread
 * id. Types above 1 give ZRPTI_ERROR_NOT_SUPPORTED; zrptiFinalize resets it to
 * 0. Open; not under the buffer lock. */
ZRPTI_API ZRptiResult zrptiSetThreadIdType(ZRpti_ActivityThreadIdType type);
ZRPTI_API ZRptiResult gptiSetThreadIdType(ZRpti_ActivityThreadIdType type);
/* Writes the selected thread-id type. Open; any callback. */
ZRPTI_API ZRptiResult zrptiGetThreadIdType(ZRpti_ActivityThreadIdType* type);
ZRPTI_API ZRptiResult gptiGetThreadIdType(ZRpti_ActivityThreadIdType* type);
/* Pushes `id` on the calling thread's stack for `kind` (0..5). While
 * EXTERNAL_CORRELATION is enabled, every runtime API call of the thread gets a
 * record with the top id of each non-empty stack of kinds 1 to 5. Open; any
 * callback. */
ZRPTI_API ZRptiResult zrptiActivityPushExternalCorrelationId(ZRpti_ExternalCorrelationKind kind,
                                                             uint64_t id);
ZRPTI_API ZRptiResult gptiActivityPushExternalCorrelationId(ZRpti_ExternalCorrelationKind kind,
                                                            uint64_t id);
/* Removes the top id of the calling thread's stack for `kind` and writes it to
 * *lastId unless lastId is null; ZRPTI_ERROR_QUEUE_EMPTY for an empty stack.
 * Open; any callback. */
ZRPTI_API ZRptiResult zrptiActivityPopExternalCorrelationId(ZRpti_ExternalCorrelationKind kind,
                                                            uint64_t* lastId);
ZRPTI_API ZRptiResult gptiActivityPopExternalCorrelationId(ZRpti_ExternalCorrelationKind kind,
                                                           uint64_t* lastId);

/* Entry points that only check their arguments: they write nothing and give
 * ZRPTI_ERROR_INVALID_PARAMETER when a pointer argument is null (for PC
 * sampling only the config counts), else ZRPTI_SUCCESS. Open; any callback. */
/* Also ZRPTI_ERROR_INVALID_KIND for a kind above 53. */
ZRPTI_API ZRptiResult zrptiActivityEnableAndDump(ZRpti_ActivityKind kind);
ZRPTI_API ZRptiResult gptiActivityEnableAndDump(ZRpti_ActivityKind kind);
/* Also ZRPTI_ERROR_INVALID_PARAMETER for an attribute above 8. */
ZRPTI_API ZRptiResult zrptiActivityGetAttribute(int32_t attribute, size_t* valueSize, void* value);
ZRPTI_API ZRptiResult gptiActivityGetAttribute(int32_t attribute, size_t* valueSize, void* value);
ZRPTI_API ZRptiResult zrptiActivitySetAttribute(int32_t attribute, size_t* valueSize, void* value);
ZRPTI_API ZRptiResult gptiActivitySetAttribute(int32_t attribute, size_t* valueSize, void* value);
ZRPTI_API ZRptiResult zrptiActivityConfigureUnifiedMemoryCounter(void* config, uint32_t count);
ZRPTI_API ZRptiResult gptiActivityConfigureUnifiedMemoryCounter(void* config, uint32_t count);
ZRPTI_API ZRptiResult zrptiGetAutoBoostState(ZRctx_st* context, void* state);
ZRPTI_API ZRptiResult gptiGetAutoBoostState(ZRctx_st* context, void* state);
ZRPTI_API ZRptiResult zrptiActivityConfigurePCSampling(ZRctx_st* context, void* config);
ZRPTI_API ZRptiResult gptiActivityConfigurePCSampling(ZRctx_st* context, void* config);
ZRPTI_API ZRptiResult zrptiComputeCapabilitySupported(int major, int minor, int* support);
ZRPTI_API ZRptiResult gptiComputeCapabilitySupported(int major, int minor, int* support);
ZRPTI_API ZRptiResult zrptiDeviceSupported(int device, int* support);
ZRPTI_API ZRptiResult gptiDeviceSupported(int device, int* support);
ZRPTI_API ZRptiResult zrptiDeviceVirtualizationMode(int device, void* mode);
ZRPTI_API ZRptiResult gptiDeviceVirtualizationMode(int device, void* mode);
/* These two always succeed. */
ZRPTI_API ZRptiResult zrptiActivityEnableLatencyTimestamps(uint8_t enable);
ZRPTI_API ZRptiResult gptiActivityEnableLatencyTimestamps(uint8_t enable);
ZRPTI_API ZRptiResult zrptiActivityEnableLaunchAttributes(uint8_t enable);
ZRPTI_API ZRptiResult gptiActivityEnableLaunchAttributes(uint8_t enable);

/* For an attached external tracer: never gated, no gpti twin. Each does what
 * its zrpti namesake does. Open; finalize and flush-all from no buffer
 * callback, record iteration from any callback, the other two not under the
 * buffer lock. */
ZRPTI_API ZRptiResult zrTracerFinalize(void);
ZRPTI_API ZRptiResult zrTracerActivityFlushAll(uint32_t flag);
ZRPTI_API ZRptiResult zrTracerActivityGetNumDroppedRecords(ZRctx_st* context, uint32_t streamId,
                                                           size_t* dropped);
ZRPTI_API ZRptiResult zrTracerActivityGetNextRecord(uint8_t* buffer, size_t validBufferSizeBytes,
                                                    ZRpti_Activity** record);
ZRPTI_API ZRptiResult zrTracerActivityRegisterCallbacks(ZRpti_BufferRequestedFunc request,
                                                        ZRpti_BufferCompletedFunc complete);

#ifdef __cplusplus
}
#endif

#endif /* ZRPTI_ACTIVITY_H */
