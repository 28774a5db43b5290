/* zrpti: result codes, version, last error and the attached-tracer switch.
 *
 * Contract for every zrpti entry point:
 *  - Each returns a ZRptiResult; nothing throws across this interface.
 *  - Strings returned through const char** are static and never freed.
 *  - Null output pointers give ZRPTI_ERROR_INVALID_PARAMETER and write nothing.
 *  - Every entry point may be called from any thread. The last error is kept
 *    per thread: zrptiGetLastError returns the calling thread's code and clears it.
 *  - Most entry points are also exported under the prefix "gpti" with the same
 *    arguments and behaviour (declared beside their zrpti names).
 *  - Each entry point's comment ends with two tags.
 *    Gate: "gated" means that while an external tracer is attached (or after
 *    zrptiTracerInitStateSet with a non-zero state) the call does nothing,
 *    writes no output and returns ZRPTI_SUCCESS; "open" means it always runs.
 *    Callbacks (a callback-API callback holds no library lock and may call
 *    every entry point): "any callback" may also be called from the activity
 *    buffer callbacks; "not under the buffer lock" not from the
 *    buffer-requested or custom-block callbacks, which run with a library lock
 *    held; "no buffer callback" from none of the buffer callbacks: it waits for
 *    the processing thread, which runs the buffer-completed callback.
 */
#ifndef ZRPTI_RESULT_H
#define ZRPTI_RESULT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ZRPTI_API __attribute__((visibility("default")))
#else
#define ZRPTI_API
#endif

#ifdef __cplusplus
#define ZRPTI_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define ZRPTI_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* The runtime's opaque handles; the library only passes them through. */
typedef struct ZRctx_st ZRctx_st;
typedef struct ZRstream_st ZRstream_st;
typedef struct ZRgraph_st ZRgraph_st;
typedef struct ZRgraphNode_st ZRgraphNode_st;

typedef enum ZRptiResult {
  ZRPTI_SUCCESS = 0,
  ZRPTI_ERROR_INVALID_PARAMETER = 1,
  ZRPTI_ERROR_INVALID_DEVICE = 2,
  ZRPTI_ERROR_INVALID_CONTEXT = 3,
  ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID = 4,
  ZRPTI_ERROR_INVALID_EVENT_ID = 5,
  ZRPTI_ERROR_INVALID_EVENT_NAME = 6,
  ZRPTI_ERROR_INVALID_OPERATION = 7,
  ZRPTI_ERROR_OUT_OF_MEMORY = 8,
  ZRPTI_ERROR_HARDWARE = 9,
  ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT = 10,
  ZRPTI_ERROR_API_NOT_IMPLEMENTED = 11,
  ZRPTI_ERROR_MAX_LIMIT_REACHED = 12,
  ZRPTI_ERROR_NOT_READY = 13,
  ZRPTI_ERROR_NOT_COMPATIBLE = 14,
  ZRPTI_ERROR_NOT_INITIALIZED = 15,
  ZRPTI_ERROR_INVALID_METRIC_ID = 16,
  ZRPTI_ERROR_INVALID_METRIC_NAME = 17,
  ZRPTI_ERROR_QUEUE_EMPTY = 18,
  ZRPTI_ERROR_INVALID_HANDLE = 19,
  ZRPTI_ERROR_INVALID_STREAM = 20,
  ZRPTI_ERROR_INVALID_KIND = 21,
  ZRPTI_ERROR_INVALID_EVENT_VALUE = 22,
  ZRPTI_ERROR_DISABLED = 23,
  ZRPTI_ERROR_INVALID_MODULE = 24,
  ZRPTI_ERROR_INVALID_METRIC_VALUE = 25,
  ZRPTI_ERROR_HARDWARE_BUSY = 26,
  ZRPTI_ERROR_NOT_SUPPORTED = 27,
  ZRPTI_ERROR_UM_PROFILING_NOT_SUPPORTED = 28,
  ZRPTI_ERROR_UM_PROFILING_NOT_SUPPORTED_ON_DEVICE = 29,
  ZRPTI_ERROR_UM_PROFILING_NOT_SUPPORTED_ON_NON_P2P_DEVICES = 30,
  ZRPTI_ERROR_UM_PROFILING_NOT_SUPPORTED_WITH_MPS = 31,
  ZRPTI_ERROR_CDP_TRACING_NOT_SUPPORTED = 32,
  ZRPTI_ERROR_VIRTUALIZED_DEVICE_NOT_SUPPORTED = 33,
  ZRPTI_ERROR_TAVU_COMPILER_NOT_COMPATIBLE = 34,
  ZRPTI_ERROR_INSUFFICIENT_PRIVILEGES = 35,
  ZRPTI_ERROR_OLD_PROFILER_API_INITIALIZED = 36,
  ZRPTI_ERROR_OPENACC_UNDEFINED_ROUTINE = 37,
  ZRPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED = 38,
  ZRPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED = 39,
  ZRPTI_ERROR_VIRTUALIZED_DEVICE_INSUFFICIENT_PRIVILEGES = 40,
  ZRPTI_ERROR_CONFIDENTIAL_COMPUTING_NOT_SUPPORTED = 41,
  ZRPTI_ERROR_CMP_DEVICE_NOT_SUPPORTED = 42,
  ZRPTI_ERROR_UNKNOWN = 999,
  ZRPTI_ERROR_FORCE_INT = 0x7fffffff
} ZRptiResult;

ZRPTI_STATIC_ASSERT(sizeof(ZRptiResult) == 4, "ZRptiResult is 32 bits");

/* Writes the interface version (18). Open; any callback. */
ZRPTI_API ZRptiResult zrptiGetVersion(uint32_t* version);
ZRPTI_API ZRptiResult gptiGetVersion(uint32_t* version);

/* Writes the static name of a result code ("ZRPTI_SUCCESS", ...). Unknown
 * codes give ZRPTI_ERROR_INVALID_PARAMETER and leave *name alone. Open; any
 * callback. */
ZRPTI_API ZRptiResult zrptiGetResultString(ZRptiResult result, const char** name);
ZRPTI_API ZRptiResult gptiGetResultString(ZRptiResult result, const char** name);

/* Returns the calling thread's last error code and resets it to 0. The value
 * returned is the stored code, not the status of this call. Open; any callback. */
ZRPTI_API ZRptiResult zrptiGetLastError(void);
ZRPTI_API ZRptiResult gptiGetLastError(void);

/* A non-zero state turns the gated entry points (record iteration, buffer
 * registration, flush, flush period, dropped records, finalize) into no-ops
 * that return ZRPTI_SUCCESS, as when an external tracer is attached; 0 lets
 * them run again unless one is attached. Takes effect at the next call. Open;
 * any callback. */
ZRPTI_API ZRptiResult zrptiTracerInitStateSet(uint8_t state);

#ifdef __cplusplus
}
#endif

#endif /* ZRPTI_RESULT_H */
