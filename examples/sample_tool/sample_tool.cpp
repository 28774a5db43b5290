// The first thing a profiler author writes: hand the library buffers, switch
// activity kinds on, run a workload, then walk every delivered record and
// print one summary line per kind.
//
// The workload runs on the simulated device of the runtime stand-in: runtime
// API calls that launch kernels, copies and sets, a marker, some of them under
// an external correlation id.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"

namespace {

constexpr size_t kBufferSize = 32 * 1024;

struct KindSummary {
  uint64_t records = 0;
  uint64_t busyNs = 0;  // summed end - start, where the record has both
};

std::mutex g_mutex;
std::map<uint32_t, KindSummary> g_summary;  // guarded by g_mutex

void bufferRequested(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
  *buffer = static_cast<uint8_t*>(std::aligned_alloc(8, kBufferSize));
  *size = *buffer != nullptr ? kBufferSize : 0;
  *maxNumRecords = 0;
}

template <typename T>
uint64_t duration(const ZRpti_Activity* record) {
  const auto* r = reinterpret_cast<const T*>(record);
  return r->end > r->start ? r->end - r->start : 0;
}

// Runs on the library's processing thread.
void bufferCompleted(ZRctx_st*, uint32_t, uint8_t* buffer, size_t, size_t validSize) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ZRpti_Activity* record = nullptr;
  while (zrptiActivityGetNextRecord(buffer, validSize, &record) == ZRPTI_SUCCESS) {
    KindSummary& s = g_summary[record->kind];
    s.records += 1;
    switch (record->kind) {
      case ZRPTI_ACTIVITY_KIND_MEMCPY:
        s.busyNs += duration<ZRpti_ActivityMemcpy>(record);
        break;
      case ZRPTI_ACTIVITY_KIND_MEMSET:
        s.busyNs += duration<ZRpti_ActivityMemset>(record);
        break;
      case ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL:
        s.busyNs += duration<ZRpti_ActivityKernel>(record);
        break;
      case ZRPTI_ACTIVITY_KIND_RUNTIME:
        s.busyNs += duration<ZRpti_ActivityAPI>(record);
        break;
      default:
        break;
    }
  }
  std::free(buffer);
}

const char* kindName(uint32_t kind) {
  switch (kind) {
    case ZRPTI_ACTIVITY_KIND_MEMCPY:
      return "MEMCPY";
    case ZRPTI_ACTIVITY_KIND_MEMSET:
      return "MEMSET";
    case ZRPTI_ACTIVITY_KIND_RUNTIME:
      return "RUNTIME";
    case ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL:
      return "CONCURRENT_KERNEL";
    case ZRPTI_ACTIVITY_KIND_MARKER:
      return "MARKER";
    case ZRPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION:
      return "EXTERNAL_CORRELATION";
    default:
      return "OTHER";
  }
}

bool check(ZRptiResult result, const char* what) {
  if (result == ZRPTI_SUCCESS) return true;
  const char* name = "?";
  zrptiGetResultString(result, &name);
  std::fprintf(stderr, "%s failed: %s\n", what, name);
  return false;
}

// Device work launched from inside a runtime API call.
void launchKernel(void*) {
  zrpti::async_activity_record_t kernel{};
  kernel.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
  kernel.kernelName = "saxpy";
  kernel.u.kernel.grid[0] = 256;
  kernel.u.kernel.block[0] = 128;
  zrsimSubmit(&kernel, ZRSIM_COMPLETE_ON_CALL, 50000);
}

void copyAndSet(void*) {
  zrpti::async_activity_record_t copy{};
  copy.kind = ZRPTI_ACTIVITY_KIND_MEMCPY;
  copy.u.memcpy.copyKind = ZRPTI_ACTIVITY_MEMCPY_KIND_HTOD;
  copy.u.memcpy.bytes = 1 << 20;
  zrsimSubmit(&copy, ZRSIM_COMPLETE_AT_ONCE, 20000);
  zrpti::async_activity_record_t set{};
  set.kind = ZRPTI_ACTIVITY_KIND_MEMSET;
  set.u.memset.bytes = 4096;
  zrsimSubmit(&set, ZRSIM_COMPLETE_AT_FIRST_REPORT, 3000);
}

}  // namespace

int main() {
  if (!check(zrptiActivityRegisterCallbacks(bufferRequested, bufferCompleted),
             "register callbacks"))
    return 1;
  for (ZRpti_ActivityKind kind :
       {ZRPTI_ACTIVITY_KIND_RUNTIME, ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL,
        ZRPTI_ACTIVITY_KIND_MEMCPY, ZRPTI_ACTIVITY_KIND_MEMSET, ZRPTI_ACTIVITY_KIND_MARKER,
        ZRPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION}) {
    if (!check(zrptiActivityEnable(kind), "enable")) return 1;
  }

  zrsimSetClock(1000000);
  zrptiActivityPushExternalCorrelationId(ZRPTI_EXTERNAL_CORRELATION_KIND_TOOL0, 42);
  for (int step = 0; step < 100; ++step) {
    zrsimApiCall(1, nullptr, nullptr, 0, launchKernel, nullptr);
    zrsimApiCall(2, nullptr, nullptr, 0, copyAndSet, nullptr);
    zrsimAdvanceClock(100000);
  }
  uint64_t externalId = 0;
  zrptiActivityPopExternalCorrelationId(ZRPTI_EXTERNAL_CORRELATION_KIND_TOOL0, &externalId);
  zrpti::async_marker_record_t marker{};
  marker.name = "done";
  marker.domain = "sample";
  zrsimSubmitMarker(&marker);
  zrsimCompleteAll();  // the device finishes the kernels still running

  if (!check(zrptiActivityFlushAll(0), "flush")) return 1;
  size_t dropped = 0;
  zrptiActivityGetNumDroppedRecords(nullptr, 0, &dropped);

  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& [kind, s] : g_summary)
      std::printf("%-22s %6llu records, %10.3f ms busy\n", kindName(kind),
                  static_cast<unsigned long long>(s.records), static_cast<double>(s.busyNs) / 1e6);
    std::printf("dropped records: %zu\n", dropped);
  }
  return zrptiFinalize() == ZRPTI_SUCCESS ? 0 : 1;
}
