// Walking a delivered buffer record by record.
#include "core/zrpti_activity_iterate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/zrpti_activity.h"
#include "core/zrpti_bytes.h"
#include "core/zrpti_debug.h"
#include "core/zrpti_result.h"

namespace {

using namespace zrpti;

constexpr char kLogSource[] = "zrpti_activity";

// The kind test of the walk: the low byte against the last kind, the whole value against 0.
bool validKind(uint32_t kind) { return kind != 0 && (kind & 0xffu) <= kLastActivityKind; }

// Reads KQLOG_LEVEL again on every call and answers true only for the exact lowercase values
// "info", "debug" and "verbose". It is called once per record returned, so the dump can be
// switched on or off while a buffer is being walked.
bool dumpWanted() {
  const char* level = std::getenv("KQLOG_LEVEL");
  return level != nullptr && (std::strcmp(level, "info") == 0 || std::strcmp(level, "debug") == 0 ||
                              std::strcmp(level, "verbose") == 0);
}

// Maps copy kinds 1 to 9 onto kNames[kind - 1], so kind 2 gives "DtoH". Kind 0 and anything above
// 9 give "<unknown>", so the table is never indexed outside its nine entries.
const char* copyKindName(uint8_t kind) {
  static constexpr const char* kNames[] = {"HtoD", "DtoH", "HtoA", "AtoH", "AtoA",
                                           "AtoD", "DtoA", "DtoD", "HtoH"};
  return kind >= 1 && kind <= 9 ? kNames[kind - 1] : "<unknown>";
}

// Narrows a 64-bit value so it matches the %lu conversions in the dumps below.
unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

// Prints the header even when payload is null, then walks exactly count entries. The entry type
// chooses how value is read: 0 as a float promoted to double, 1 as a double, 2 as int64_t, 3 as
// uint64_t. Any other type prints only the name line.
void dumpPayload(const ZRpti_MarkerPayload* payload, uint32_t count) {
  ZRPTI_LOG(0, "payloadEx:\n");
  if (payload == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    const ZRpti_MarkerPayload& entry = payload[i];
    ZRPTI_LOG(0, "%p %s:\n", static_cast<const void*>(entry.name),
              entry.name != nullptr ? entry.name : "");
    switch (entry.type) {
      case 0:
        ZRPTI_LOG(0, "%f\n", static_cast<double>(loadAt<float>(entry.value, 0)));
        break;
      case 1:
        ZRPTI_LOG(0, "%f\n", loadAt<double>(entry.value, 0));
        break;
      case 2:
        ZRPTI_LOG(0, "%ld\n", static_cast<long>(loadAt<int64_t>(entry.value, 0)));
        break;
      case 3:
        ZRPTI_LOG(0, "%lu\n", ul(loadAt<uint64_t>(entry.value, 0)));
        break;
      default:
        break;
    }
  }
}

// Reads the kind from the record's first four bytes, then loads each field through the layout type
// of that kind. Kinds that share a layout share a case and are told apart only by their printed
// label.
void dumpRecord(const uint8_t* r) {
  const uint32_t kind = loadAt<uint32_t>(r, 0);
  switch (kind) {
    case ZRPTI_ACTIVITY_KIND_MEMCPY: {
      using T = ZRpti_ActivityMemcpy;
      // The printed duration is end minus start, so start 100 and end 250 print dur 150.
      const uint64_t start = ZRPTI_LOAD_FIELD(T, start, r), end = ZRPTI_LOAD_FIELD(T, end, r);
      ZRPTI_LOG(0,
                "MEMCPY %s [ %lu - %lu ] dur %lu, device %u, context %u, stream %u, size %lu, "
                "correlation %u\n",
                copyKindName(ZRPTI_LOAD_FIELD(T, copyKind, r)), ul(start), ul(end), ul(end - start),
                ZRPTI_LOAD_FIELD(T, deviceId, r), ZRPTI_LOAD_FIELD(T, contextId, r),
                ZRPTI_LOAD_FIELD(T, streamId, r), ul(ZRPTI_LOAD_FIELD(T, bytes, r)),
                ZRPTI_LOAD_FIELD(T, correlationId, r));
      break;
    }
    case ZRPTI_ACTIVITY_KIND_MEMSET: {
      using T = ZRpti_ActivityMemset;
      ZRPTI_LOG(0, "MEMSET val=%u [ %lu - %lu ] dev_id %u, ctx_id %u, stm_id %u, co_id %u\n",
                ZRPTI_LOAD_FIELD(T, value, r), ul(ZRPTI_LOAD_FIELD(T, start, r)),
                ul(ZRPTI_LOAD_FIELD(T, end, r)), ZRPTI_LOAD_FIELD(T, deviceId, r),
                ZRPTI_LOAD_FIELD(T, contextId, r), ZRPTI_LOAD_FIELD(T, streamId, r),
                ZRPTI_LOAD_FIELD(T, correlationId, r));
      break;
    }
    // KERNEL and CONCURRENT_KERNEL are both read as ZRpti_ActivityKernel.
    case ZRPTI_ACTIVITY_KIND_KERNEL:
    case ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL: {
      using T = ZRpti_ActivityKernel;
      const uint64_t start = ZRPTI_LOAD_FIELD(T, start, r), end = ZRPTI_LOAD_FIELD(T, end, r);
      const char* name = ZRPTI_LOAD_FIELD(T, name, r);
      ZRPTI_LOG(
          0, "%s \"%s\" [ %lu - %lu ] dur %lu, device %u, context %u, stream %u, correlation %u\n",
          kind == ZRPTI_ACTIVITY_KIND_KERNEL ? "KERNEL" : "CONC KERNEL",
          name != nullptr ? name : "", ul(start), ul(end), ul(end - start),
          ZRPTI_LOAD_FIELD(T, deviceId, r), ZRPTI_LOAD_FIELD(T, contextId, r),
          ZRPTI_LOAD_FIELD(T, streamId, r), ZRPTI_LOAD_FIELD(T, correlationId, r));
      // The grid and block sizes are cast to unsigned so they match %u whatever the width of the
      // stored fields.
      ZRPTI_LOG(0, "    grid [%u,%u,%u], block [%u,%u,%u], shared memory (static %u, dynamic %u)\n",
                static_cast<unsigned>(ZRPTI_LOAD_FIELD(T, gridX, r)),
                static_cast<unsigned>(ZRPTI_LOAD_FIELD(T, gridY, r)),
                static_cast<unsigned>(ZRPTI_LOAD_FIELD(T, gridZ, r)),
                static_cast<unsigned>(ZRPTI_LOAD_FIELD(T, blockX, r)),
                static_cast<unsigned>(ZRPTI_LOAD_FIELD(T, blockY, r)),
                static_cast<unsigned>(ZRPTI_LOAD_FIELD(T, blockZ, r)),
                ZRPTI_LOAD_FIELD(T, staticSharedMemory, r),
                ZRPTI_LOAD_FIELD(T, dynamicSharedMemory, r));
      break;
    }
    // COMPUTE and RUNTIME records share the ZRpti_ActivityAPI layout.
    case ZRPTI_ACTIVITY_KIND_COMPUTE:
    case ZRPTI_ACTIVITY_KIND_RUNTIME: {
      using T = ZRpti_ActivityAPI;
      const uint64_t start = ZRPTI_LOAD_FIELD(T, start, r), end = ZRPTI_LOAD_FIELD(T, end, r);
      ZRPTI_LOG(0, "%s cbid=%u [ %lu - %lu ] dur %lu, process %u, thread %u, correlation %u\n",
                kind == ZRPTI_ACTIVITY_KIND_COMPUTE ? "COMPUTE" : "RUNTIME",
                ZRPTI_LOAD_FIELD(T, cbid, r), ul(start), ul(end), ul(end - start),
                ZRPTI_LOAD_FIELD(T, processId, r), ZRPTI_LOAD_FIELD(T, threadId, r),
                ZRPTI_LOAD_FIELD(T, correlationId, r));
      break;
    }
    case ZRPTI_ACTIVITY_KIND_MARKER: {
      using T = ZRpti_ActivityMarker;
      const char* name = ZRPTI_LOAD_FIELD(T, name, r);
      const char* domain = ZRPTI_LOAD_FIELD(T, domain, r);
      // The timestamp is printed with %llu, unlike the %lu used by the other kinds.
      ZRPTI_LOG(0, "MARKER id %u [ %llu ], name %s, domain %s, pad:%d\n",
                ZRPTI_LOAD_FIELD(T, id, r),
                static_cast<unsigned long long>(ZRPTI_LOAD_FIELD(T, timestamp, r)),
                name != nullptr ? name : "", domain != nullptr ? domain : "",
                static_cast<int>(ZRPTI_LOAD_FIELD(T, flags, r)));
      break;
    }
    case ZRPTI_ACTIVITY_KIND_MARKER_DATA: {
      using T = ZRpti_ActivityMarkerData;
      // The count is read once; it is both printed and used as the bound of the payload walk.
      const uint32_t count = ZRPTI_LOAD_FIELD(T, payloadCount, r);
      ZRPTI_LOG(
          0, "MARKER_DATA id %u, colorType:%d, color 0x%x, category %u, pad:%d, payloadExNum:%d\n",
          ZRPTI_LOAD_FIELD(T, id, r), static_cast<int>(ZRPTI_LOAD_FIELD(T, colorType, r)),
          ZRPTI_LOAD_FIELD(T, color, r), ZRPTI_LOAD_FIELD(T, category, r),
          static_cast<int>(ZRPTI_LOAD_FIELD(T, pad, r)), static_cast<int>(count));
      // The payload is a pointer stored in the record, so dumpPayload reads memory outside the
      // buffer being walked.
      dumpPayload(ZRPTI_LOAD_FIELD(T, payload, r), count);
      break;
    }
    case ZRPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION: {
      using T = ZRpti_ActivityExternalCorrelation;
      ZRPTI_LOG(0, "EXTERNAL_CORRELATION external_kind %lu, correlation %lu, external_id %lu\n",
                ul(ZRPTI_LOAD_FIELD(T, externalKind, r)), ul(ZRPTI_LOAD_FIELD(T, correlationId, r)),
                ul(ZRPTI_LOAD_FIELD(T, externalId, r)));
      break;
    }
    // GRAPH_TRACE and INDIRECT_BUFFER share the ZRpti_ActivityGraphTrace layout.
    case ZRPTI_ACTIVITY_KIND_GRAPH_TRACE:
    case ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER: {
      using T = ZRpti_ActivityGraphTrace;
      const uint64_t start = ZRPTI_LOAD_FIELD(T, start, r), end = ZRPTI_LOAD_FIELD(T, end, r);
      ZRPTI_LOG(
          0,
          "%s [ %lu - %lu ] dur %lu, correlation %u device %u, context %u, stream %u, graph %u\n",
          kind == ZRPTI_ACTIVITY_KIND_GRAPH_TRACE ? "GRAPH" : "INDIRECT_BUFFER", ul(start), ul(end),
          ul(end - start), ZRPTI_LOAD_FIELD(T, correlationId, r), ZRPTI_LOAD_FIELD(T, deviceId, r),
          ZRPTI_LOAD_FIELD(T, contextId, r), ZRPTI_LOAD_FIELD(T, streamId, r),
          ZRPTI_LOAD_FIELD(T, graphId, r));
      break;
    }
    case ZRPTI_ACTIVITY_KIND_EXTRA_MARKER: {
      using T = ZRpti_ActivityExtraMarker;
      ZRPTI_LOG(0, "INTERNAL MARKER [ %lu - %lu ] dev_id %u, ctx_id %u, stm_id %u\n",
                ul(ZRPTI_LOAD_FIELD(T, start, r)), ul(ZRPTI_LOAD_FIELD(T, end, r)),
                ZRPTI_LOAD_FIELD(T, deviceId, r), ZRPTI_LOAD_FIELD(T, contextId, r),
                ZRPTI_LOAD_FIELD(T, streamId, r));
      break;
    }
    // An unknown kind bypasses the log and is written straight to stdout, with no newline.
    default:
      std::fputs("  <unknown>", stdout);
      break;
  }
}

}  // namespace

// With *record null the walk starts at buffer; otherwise it steps past *record by the size of that
// record's kind. For a 96-byte valid range of 48-byte records, the calls return buffer+0, then
// buffer+48, then MAX_LIMIT_REACHED because buffer+96 is not below end. Only the argument checks
// set the last error. MAX_LIMIT_REACHED and UNKNOWN are returned directly.
ZRptiResult zrptiActivityGetNextRecordImpl(uint8_t* buffer, size_t validBufferSizeBytes,
                                           ZRpti_Activity** record) {
  // The checks run in this order: buffer, then initialization, then record. A null record is
  // therefore reported as NOT_INITIALIZED if no manager exists yet.
  if (buffer == nullptr) return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  if (activity::get() == nullptr) return withLastError(ZRPTI_ERROR_NOT_INITIALIZED);
  if (record == nullptr) return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  // end is one past the last valid byte, so every bound below compares with < or >=.
  const uint8_t* const end = buffer + validBufferSizeBytes;
  const auto* current = reinterpret_cast<const uint8_t*>(*record);
  ZRPTI_LOG(0, "incoming record ptr:%p, boundary:0x%x\n", static_cast<const void*>(current),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(end)));
  // A pointer below the buffer is rejected as a bad argument. A pointer at or past end just means
  // the walk is over.
  if (current != nullptr && current < buffer)
    return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);  // not in this buffer
  if (current != nullptr && current >= end) return ZRPTI_ERROR_MAX_LIMIT_REACHED;

  const uint8_t* candidate = buffer;
  if (current != nullptr) {
    // Fewer than four bytes after current means its kind cannot be read, so nothing can follow it.
    if (end - current < static_cast<ptrdiff_t>(sizeof(uint32_t)))
      return ZRPTI_ERROR_MAX_LIMIT_REACHED;
    const uint32_t kind = loadAt<uint32_t>(current, 0);
    // validKind rejects 0 and tests only the low byte against the last kind. A value such as 0x105
    // passes whenever 5 is at most the last kind.
    if (!validKind(kind)) {
      ZRPTI_LOG(4, "input record(%p) with invalid activity kind:%d\n",
                static_cast<const void*>(current), static_cast<int>(kind));
      return ZRPTI_ERROR_UNKNOWN;
    }
    // The step is the full record size of the current kind, so records are assumed to lie back to
    // back with no gaps.
    const uint32_t size = activity::activityGetRecordSize(kind);
    ZRPTI_LOG(0, "%s kind:%d, record size:%d\n", "activityGetRecordSize", static_cast<int>(kind),
              static_cast<int>(size));
    // A kind without a layout cannot be stepped over: stop rather than loop.
    if (size == 0) return ZRPTI_ERROR_UNKNOWN;
    candidate = current + size;
    // A step landing at or past end means current was the last record.
    if (candidate >= end) return ZRPTI_ERROR_MAX_LIMIT_REACHED;
  }
  // Fewer bytes than a kind: no record starts here.
  if (end - candidate < static_cast<ptrdiff_t>(sizeof(uint32_t)))
    return ZRPTI_ERROR_MAX_LIMIT_REACHED;
  // When *record was null, this reads the kind of the first record at buffer itself.
  const uint32_t kind = loadAt<uint32_t>(candidate, 0);
  if (!validKind(kind)) {
    ZRPTI_LOG(4, "output record(%p) with invalid activity kind:%d\n",
              static_cast<const void*>(candidate), static_cast<int>(kind));
    return ZRPTI_ERROR_UNKNOWN;
  }
  const uint32_t size = activity::activityGetRecordSize(kind);
  if (size == 0) return ZRPTI_ERROR_UNKNOWN;  // returned, it would come back forever
  // The whole record must lie inside the valid range. With 40 bytes left and a 48-byte kind the
  // call returns MAX_LIMIT_REACHED, so a cut-off tail is never handed out.
  if (static_cast<size_t>(end - candidate) < size) return ZRPTI_ERROR_MAX_LIMIT_REACHED;
  *record = reinterpret_cast<ZRpti_Activity*>(const_cast<uint8_t*>(candidate));
  // The dump runs only once the record is known to fit in full, so it never reads fields past end.
  if (dumpWanted()) dumpRecord(candidate);
  return ZRPTI_SUCCESS;
}
