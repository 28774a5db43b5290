/*
 * Maps result codes to their names, reports the version, keeps each thread's last error and
 * decides whether the gated exports are closed. setLastError keeps a non-zero code in a
 * thread-local slot, and zrptiGetLastErrorImpl returns that code and clears the slot, so each
 * error is reported once per thread. gateClosed combines a once-per-process environment test, run
 * by is_zrTracer_attached, with the state stored by tracerInitStateSet. The gate's atomics are
 * relaxed because each is a lone flag that publishes nothing else.
 */
#include "core/zrpti_result.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "core/zrpti_debug.h"

namespace {

constexpr char kLogSource[] = "zrpti_result";

// Indexed by code: the codes 0..42 are contiguous.
constexpr const char* kResultNames[] = {
    "ZRPTI_SUCCESS",
    "ZRPTI_ERROR_INVALID_PARAMETER",
    "ZRPTI_ERROR_INVALID_DEVICE",
    "ZRPTI_ERROR_INVALID_CONTEXT",
    "ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID",
    "ZRPTI_ERROR_INVALID_EVENT_ID",
    "ZRPTI_ERROR_INVALID_EVENT_NAME",
    "ZRPTI_ERROR_INVALID_OPERATION",
    "ZRPTI_ERROR_OUT_OF_MEMORY",
    "ZRPTI_ERROR_HARDWARE",
    "ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT",
    "ZRPTI_ERROR_API_NOT_IMPLEMENTED",
    "ZRPTI_ERROR_MAX_LIMIT_REACHED",
    "ZRPTI_ERROR_NOT_READY",
    "ZRPTI_ERROR_NOT_COMPATIBLE",
    "ZRPTI_ERROR_NOT_INITIALIZED",
    "ZRPTI_ERROR_INVALID_METRIC_ID",
    "ZRPTI_ERROR_INVALID_METRIC_NAME",
    "ZRPTI_ERROR_QUEUE_EMPTY",
    "ZRPTI_ERROR_INVALID_HANDLE",
    "ZRPTI_ERROR_INVALID_STREAM",
    "ZRPTI_ERROR_INVALID_KIND",
    "ZRPTI_ERROR_INVALID_EVENT_VALUE",
    "ZRPTI_ERROR_DISABLED",
    "ZRPTI_ERROR_INVALID_MODULE",
    "ZRPTI_ERROR_INVALID_METRIC_VALUE",
    "ZRPTI_ERROR_HARDWARE_BUSY",
    "ZRPTI_ERROR_NOT_SUPPORTED",
    "ZRPTI_ERROR_UM_PROFILING_NOT_SUPPORTED",
    "ZRPTI_ERROR_UM_PROFILING_NOT_SUPPORTED_ON_DEVICE",
    "ZRPTI_ERROR_UM_PROFILING_NOT_SUPPORTED_ON_NON_P2P_DEVICES",
    "ZRPTI_ERROR_UM_PROFILING_NOT_SUPPORTED_WITH_MPS",
    "ZRPTI_ERROR_CDP_TRACING_NOT_SUPPORTED",
    "ZRPTI_ERROR_VIRTUALIZED_DEVICE_NOT_SUPPORTED",
    "ZRPTI_ERROR_TAVU_COMPILER_NOT_COMPATIBLE",
    "ZRPTI_ERROR_INSUFFICIENT_PRIVILEGES",
    "ZRPTI_ERROR_OLD_PROFILER_API_INITIALIZED",
    "ZRPTI_ERROR_OPENACC_UNDEFINED_ROUTINE",
    "ZRPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED",
    "ZRPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED",
    "ZRPTI_ERROR_VIRTUALIZED_DEVICE_INSUFFICIENT_PRIVILEGES",
    "ZRPTI_ERROR_CONFIDENTIAL_COMPUTING_NOT_SUPPORTED",
    "ZRPTI_ERROR_CMP_DEVICE_NOT_SUPPORTED",
};
// Fails the build when the table and the 43 contiguous codes it indexes differ in count.
static_assert(std::size(kResultNames) == 43);

// 0 means no error pending, which is also ZRPTI_SUCCESS, the table's index 0.
thread_local uint32_t t_lastError = 0;

// The gate's state lives for the process. The environment test only ever
// raises `attached`, so a once-flag changes nothing observable.
constinit std::once_flag g_attachedOnce;
constinit std::atomic<bool> g_attached{false};
// Any non-zero value closes the gate; storing 0 reopens it unless a tracer is attached, since
// `attached` is never lowered.
constinit std::atomic<uint8_t> g_tracerInitState{0};

void announceAttached() {
  g_attached.store(true, std::memory_order_relaxed);
  std::fputs("zrTracer is attached\n", stdout);
  std::fflush(stdout);
}

}  // namespace

namespace zrpti {

void setLastError(ZRptiResult code) {
  // A success never clears a pending error, so an earlier failure is kept through later successful
  // calls until it is read.
  if (code == ZRPTI_SUCCESS) return;
  ZRPTI_LOG(3, "ZRPTI last error update: %d->%d\n", static_cast<int>(t_lastError),
            static_cast<int>(code));
  t_lastError = static_cast<uint32_t>(code);
}

bool is_zrTracer_attached() {
  // Concurrent first callers block until the test has finished, so every caller sees the same
  // answer.
  std::call_once(g_attachedOnce, [] {
    const char* target = std::getenv("ZRTX_TARGET_INIT");
    // Only exactly "true" or "1" count; "TRUE" or "yes" do not attach.
    if (target != nullptr && (std::strcmp(target, "true") == 0 || std::strcmp(target, "1") == 0))
      announceAttached();
    const char* proto = std::getenv("TAVU_ZRTX_PROTO_VERSION");
    // Any value other than exactly "0" attaches.
    if (proto != nullptr && std::strcmp(proto, "0") != 0) announceAttached();
  });
  return g_attached.load(std::memory_order_relaxed);
}

bool gateClosed() {
  // Called before the state is read, so the environment test and its announcement run even when a
  // non-zero state alone would close the gate.
  const bool attached = is_zrTracer_attached();
  return attached || g_tracerInitState.load(std::memory_order_relaxed) != 0;
}

ZRptiResult tracerInitStateSet(uint8_t state) {
  g_tracerInitState.store(state, std::memory_order_relaxed);
  return ZRPTI_SUCCESS;
}

}  // namespace zrpti

ZRptiResult zrptiGetVersionImpl(uint32_t* version) {
  if (version == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  *version = zrpti::kZrptiVersion;
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiGetResultStringImpl(ZRptiResult result, const char** name) {
  if (name == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  // Widened so that a negative value fails the range test rather than wrapping; for example, 43
  // falls past the table and is named only if it is one of the two sentinels.
  const auto code = static_cast<int64_t>(result);
  if (code >= 0 && code < static_cast<int64_t>(std::size(kResultNames))) {
    *name = kResultNames[code];
  } else if (result == ZRPTI_ERROR_UNKNOWN) {
    *name = "ZRPTI_ERROR_UNKNOWN";
  } else if (result == ZRPTI_ERROR_FORCE_INT) {
    *name = "ZRPTI_ERROR_FORCE_INT";
  } else {
    // *name is left untouched for a code with no name.
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiGetLastErrorImpl() {
  const uint32_t value = t_lastError;
  if (value == 0) return ZRPTI_SUCCESS;
  ZRPTI_LOG(3, "ZRPTI last error(%d) reset!\n", static_cast<int>(value));
  // Cleared on read: after setLastError(ZRPTI_ERROR_INVALID_KIND), the first call returns that
  // code and the next returns ZRPTI_SUCCESS.
  t_lastError = 0;
  return static_cast<ZRptiResult>(value);
}
