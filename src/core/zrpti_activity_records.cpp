// The per-kind record handlers, the custom-info blocks and
// zrptiActivitySetCustomInfo.
//
// Device records are written in two phases:
//
//   first report (client record null)        later report (client record set)
//   reserve + fill every field          -->   state 2: rewrite the times, custom
//   open unless already complete              block, close the record; the
//   result: the record address                buffer may now be handed over
//
// A later report writes only while the record is still open for its event:
// a forced flush that handed the buffer over forgets its open records, and a
// repeated completion finds its record already closed.
#include "core/zrpti_activity_records.h"

#include <cstddef>
#include <cstring>

#include "core/zrpti_activity.h"
#include "core/zrpti_activity_query.h"
#include "core/zrpti_bytes.h"
#include "core/zrpti_debug.h"
#include "core/zrpti_no_throw.h"
#include "core/zrpti_result.h"

namespace zrpti {

namespace {

constexpr char kLogSource[] = "zrpti_activity";

// Client buffers carry no alignment promise: every field goes in with
// storeAt at its offset in the public record layout.

using Memcpy = ZRpti_ActivityMemcpy;
using Memset = ZRpti_ActivityMemset;
using Kernel = ZRpti_ActivityKernel;
using Api = ZRpti_ActivityAPI;
using ExternalCorrelation = ZRpti_ActivityExternalCorrelation;
using Marker = ZRpti_ActivityMarker;
using MarkerData = ZRpti_ActivityMarkerData;
using GraphTrace = ZRpti_ActivityGraphTrace;
using ExtraMarker = ZRpti_ActivityExtraMarker;

constexpr uint32_t kKernelCustomBlockSize = 20;
constexpr uint32_t kCopyCustomBlockSize = 1;

// The slot handed to the custom function is the first member: the client
// writes only there.
struct custom_slot_t {
  void* block;
  activity_buffer_mgr_t* buffer;
};

bool isComplete(uint32_t state) { return state == RECORD_STATE_COMPLETE; }

// ---- first report: every field of the layout ----------------------------------------

void fillMemcpy(void* r, const async_activity_record_t& e) {
  storeAt<uint32_t>(r, 0, ZRPTI_ACTIVITY_KIND_MEMCPY);
  storeAt(r, offsetof(Memcpy, copyKind), e.u.memcpy.copyKind);
  storeAt(r, offsetof(Memcpy, srcKind), e.u.memcpy.srcKind);
  storeAt(r, offsetof(Memcpy, dstKind), e.u.memcpy.dstKind);
  storeAt(r, offsetof(Memcpy, flags), e.u.memcpy.flags);
  storeAt(r, offsetof(Memcpy, bytes), e.u.memcpy.bytes);
  storeAt(r, offsetof(Memcpy, start), e.start);
  storeAt(r, offsetof(Memcpy, end), e.end);
  storeAt(r, offsetof(Memcpy, deviceId), e.deviceId);
  storeAt(r, offsetof(Memcpy, contextId), e.contextId);
  storeAt(r, offsetof(Memcpy, streamId), e.streamId);
  storeAt(r, offsetof(Memcpy, correlationId), e.correlationId);
  storeAt(r, offsetof(Memcpy, commandId), e.commandId);
  storeAt<uint64_t>(r, offsetof(Memcpy, customBlock), 0);
  storeAt(r, offsetof(Memcpy, graphNodeId), e.graphNodeId);
  storeAt(r, offsetof(Memcpy, graphId), e.graphId);
}

void fillMemset(void* r, const async_activity_record_t& e) {
  storeAt<uint32_t>(r, 0, ZRPTI_ACTIVITY_KIND_MEMSET);
  storeAt(r, offsetof(Memset, value), e.u.memset.value);
  storeAt(r, offsetof(Memset, bytes), e.u.memset.bytes);
  storeAt(r, offsetof(Memset, start), e.start);
  storeAt(r, offsetof(Memset, end), e.end);
  storeAt(r, offsetof(Memset, deviceId), e.deviceId);
  storeAt(r, offsetof(Memset, contextId), e.contextId);
  storeAt(r, offsetof(Memset, streamId), e.streamId);
  storeAt(r, offsetof(Memset, correlationId), e.correlationId);
  storeAt(r, offsetof(Memset, flags), e.u.memset.flags);
  storeAt(r, offsetof(Memset, memoryKind), e.u.memset.memoryKind);
  storeAt<uint64_t>(r, offsetof(Memset, customBlock), 0);
  storeAt(r, offsetof(Memset, graphNodeId), e.graphNodeId);
  storeAt(r, offsetof(Memset, graphId), e.graphId);
  storeAt(r, offsetof(Memset, channelId), e.u.memset.channelId);
  storeAt(r, offsetof(Memset, channelType), e.u.memset.channelType);
}

void fillKernel(void* r, const async_activity_record_t& e) {
  const async_kernel_info_t& k = e.u.kernel;
  storeAt<uint32_t>(r, 0, ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  storeAt(r, offsetof(Kernel, registersPerThread), k.registersPerThread);
  storeAt(r, offsetof(Kernel, start), e.start);
  storeAt(r, offsetof(Kernel, end), e.end);
  storeAt(r, offsetof(Kernel, completed), k.completed);
  storeAt(r, offsetof(Kernel, deviceId), e.deviceId);
  storeAt(r, offsetof(Kernel, contextId), e.contextId);
  storeAt(r, offsetof(Kernel, streamId), e.streamId);
  storeAt(r, offsetof(Kernel, gridX), k.grid[0]);
  storeAt(r, offsetof(Kernel, gridY), k.grid[1]);
  storeAt(r, offsetof(Kernel, gridZ), k.grid[2]);
  storeAt(r, offsetof(Kernel, blockX), k.block[0]);
  storeAt(r, offsetof(Kernel, blockY), k.block[1]);
  storeAt(r, offsetof(Kernel, blockZ), k.block[2]);
  storeAt(r, offsetof(Kernel, staticSharedMemory), k.staticSharedMemory);
  storeAt(r, offsetof(Kernel, dynamicSharedMemory), k.dynamicSharedMemory);
  storeAt(r, offsetof(Kernel, localMemoryPerThread), k.localMemoryPerThread);
  storeAt(r, offsetof(Kernel, correlationId), e.correlationId);
  storeAt<uint64_t>(r, offsetof(Kernel, gridId), k.gridId);
  storeAt(r, offsetof(Kernel, name), e.kernelName);  // the tracer's pooled copy
  storeAt<uint64_t>(r, offsetof(Kernel, customBlock), 0);
  storeAt(r, offsetof(Kernel, queued), k.queued);
  storeAt(r, offsetof(Kernel, submitted), k.submitted);
  storeAt(r, offsetof(Kernel, graphNodeId), e.graphNodeId);
  storeAt(r, offsetof(Kernel, graphId), e.graphId);
  storeAt<uint64_t>(r, offsetof(Kernel, localMemoryTotal), k.localMemoryTotal);
}

void fillGraphTrace(void* r, const async_activity_record_t& e, uint32_t kind) {
  storeAt(r, 0, kind);
  storeAt(r, offsetof(GraphTrace, correlationId), e.correlationId);
  storeAt(r, offsetof(GraphTrace, start), e.start);
  storeAt(r, offsetof(GraphTrace, end), e.end);
  storeAt(r, offsetof(GraphTrace, deviceId), e.deviceId);
  storeAt(r, offsetof(GraphTrace, graphId), e.graphId);
  storeAt(r, offsetof(GraphTrace, contextId), e.contextId);
  storeAt(r, offsetof(GraphTrace, streamId), e.streamId);
}

void fillExtraMarker(void* r, const async_activity_record_t& e) {
  storeAt<uint32_t>(r, 0, ZRPTI_ACTIVITY_KIND_EXTRA_MARKER);
  storeAt<uint32_t>(r, offsetof(ExtraMarker, value), e.u.extraMarker.value);
  storeAt(r, offsetof(ExtraMarker, deviceId), e.deviceId);
  storeAt(r, offsetof(ExtraMarker, graphId), e.graphId);
  storeAt(r, offsetof(ExtraMarker, contextId), e.contextId);
  storeAt(r, offsetof(ExtraMarker, streamId), e.streamId);
  storeAt<uint64_t>(r, offsetof(ExtraMarker, zero44), 0);
  // Start and end are known only once the marker completed.
  if (isComplete(e.state)) {
    storeAt(r, offsetof(ExtraMarker, start), e.start);
    storeAt(r, offsetof(ExtraMarker, end), e.end);
  }
}

void fillFirst(void* r, const async_activity_record_t& e, uint32_t kind) {
  switch (kind) {
    case ZRPTI_ACTIVITY_KIND_MEMCPY:
      fillMemcpy(r, e);
      break;
    case ZRPTI_ACTIVITY_KIND_MEMSET:
      fillMemset(r, e);
      break;
    case ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL:
      fillKernel(r, e);
      break;
    case ZRPTI_ACTIVITY_KIND_GRAPH_TRACE:
    case ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER:
      fillGraphTrace(r, e, kind);
      break;
    case ZRPTI_ACTIVITY_KIND_EXTRA_MARKER:
      fillExtraMarker(r, e);
      break;
    default:
      break;
  }
}

// ---- later report with state 2: the fields known only at completion ----------------

void fillCompletion(void* r, const async_activity_record_t& e, uint32_t kind) {
  switch (kind) {
    case ZRPTI_ACTIVITY_KIND_MEMCPY:
      storeAt(r, offsetof(Memcpy, start), e.start);
      storeAt(r, offsetof(Memcpy, end), e.end);
      customizationProcess(r, &e, ZRPTI_ACTIVITY_KIND_MEMCPY);
      ZRPTI_LOG(1, "zrMemcpy update buffer: [%llu, %llu]!\n",
                static_cast<unsigned long long>(e.start), static_cast<unsigned long long>(e.end));
      break;
    case ZRPTI_ACTIVITY_KIND_MEMSET:
      storeAt(r, offsetof(Memset, start), e.start);
      storeAt(r, offsetof(Memset, end), e.end);
      if (e.u.memset.noCustom == 0) customizationProcess(r, &e, ZRPTI_ACTIVITY_KIND_MEMSET);
      ZRPTI_LOG(1, "zrMemset update buffer: [%llu, %llu]!\n",
                static_cast<unsigned long long>(e.start), static_cast<unsigned long long>(e.end));
      break;
    case ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL:
      storeAt(r, offsetof(Kernel, start), e.start);
      storeAt(r, offsetof(Kernel, end), e.end);
      storeAt(r, offsetof(Kernel, completed), e.u.kernel.completed);
      storeAt(r, offsetof(Kernel, queued), e.u.kernel.queued);
      storeAt(r, offsetof(Kernel, submitted), e.u.kernel.submitted);
      customizationProcess(r, &e, ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
      ZRPTI_LOG(1, "kernel update buffer: [%llu, %llu]!\n",
                static_cast<unsigned long long>(e.start), static_cast<unsigned long long>(e.end));
      break;
    case ZRPTI_ACTIVITY_KIND_GRAPH_TRACE:
    case ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER:
      storeAt(r, offsetof(GraphTrace, start), e.start);
      storeAt(r, offsetof(GraphTrace, end), e.end);
      if (kind == ZRPTI_ACTIVITY_KIND_GRAPH_TRACE)
        ZRPTI_LOG(1, "graphTrace update buffer: [%llu, %llu]!\n",
                  static_cast<unsigned long long>(e.start), static_cast<unsigned long long>(e.end));
      break;
    case ZRPTI_ACTIVITY_KIND_EXTRA_MARKER:
      storeAt(r, offsetof(ExtraMarker, start), e.start);
      storeAt(r, offsetof(ExtraMarker, end), e.end);
      ZRPTI_LOG(1, "extra maker update buffer: [%llu, %llu]!\n",
                static_cast<unsigned long long>(e.start), static_cast<unsigned long long>(e.end));
      break;
    default:
      break;
  }
}

// One shape for every device-event handler.
void* eventHandler(const void* raw, uint32_t kind, const char* handlerName) {
  ZRPTI_LOG(1, "%s is called\n", handlerName);
  activity* mgr = activity::get();
  if (mgr == nullptr) {
    ZRPTI_LOG(4, "activityMgr is NULL!!!\n");
    return nullptr;
  }
  if (raw == nullptr) {
    ZRPTI_LOG(3, "[%s] incoming cb_data pointer is null!\n", handlerName);
    return nullptr;
  }
  const auto& event = *static_cast<const async_activity_record_t*>(raw);
  if (event.clientRecord != nullptr) {
    completeEventReport(mgr, event, raw);
    return nullptr;
  }
  UserBufferLock lock(mgr);
  if (lock.nested()) {
    // A client callback of this thread made the runtime report work. A pending
    // report is not counted: its completion comes back as a first report.
    if (isComplete(event.state) && mgr->isEnabledFor(event.context, kind))
      mgr->countDrop(event.context, 0);
    return nullptr;
  }
  // A pending record is stored only with room to track it; without memory for
  // that it is not stored, and its completing report tries again.
  if (!isComplete(event.state) && !mgr->reserveOpenSlot()) return nullptr;
  void* record = mgr->getBuffer(event.context, 0, static_cast<ZRpti_ActivityKind>(kind),
                                kRecordSize[kind], static_cast<RECORD_STATE_E>(event.state));
  if (record == nullptr) return nullptr;
  fillFirst(record, event, kind);
  if (!isComplete(event.state)) mgr->trackOpenRecord(record, raw);
  return record;
}

// The records written at API entry and exit, and markers, are complete when
// written. The enable test uses the record's context (so per-context enables
// produce them); drops are counted under the null context.
// The RUNTIME record is written whole by its handler, so it is not zeroed first.
void* reserveComplete(activity* mgr, ZRctx_st* ctx, uint32_t kind) {
  return mgr->reserve(ctx, nullptr, 0, static_cast<ZRpti_ActivityKind>(kind), kRecordSize[kind],
                      RECORD_STATE_COMPLETE, kind != ZRPTI_ACTIVITY_KIND_RUNTIME);
}

// The manager for a record handler, or null (logged) when there is none or
// no record came. The RUNTIME handler, on every API call, logs nothing more.
activity* managerFor(const void* raw, const char* handlerName) {
  activity* mgr = activity::get();
  if (mgr == nullptr) {
    ZRPTI_LOG(4, "activityMgr is NULL!!!\n");
    return nullptr;
  }
  if (raw == nullptr) {
    ZRPTI_LOG(3, "[%s] incoming cb_data pointer is null!\n", handlerName);
    return nullptr;
  }
  return mgr;
}

// A record of an already-held lock cannot be written: counted when wanted.
void dropNested(activity* mgr, ZRctx_st* ctx, uint32_t kind) {
  if (mgr->isEnabledFor(ctx, kind)) mgr->countDrop(nullptr, 0);
}

// Under the held lock: reserves a complete record of `kind` and writes its
// kind; null when the record is not stored (not wanted, dropped, or the lock
// was already held by this thread).
void* startCompleteRecord(activity* mgr, const UserBufferLock& lock, ZRctx_st* ctx, uint32_t kind) {
  if (lock.nested()) {
    dropNested(mgr, ctx, kind);
    return nullptr;
  }
  void* r = reserveComplete(mgr, ctx, kind);
  if (r != nullptr) storeAt<uint32_t>(r, 0, kind);
  return r;
}

}  // namespace

void completeEventReport(activity* mgr, const async_activity_record_t& event,
                         const void* eventKey) {
  UserBufferLock lock(mgr);
  if (lock.nested()) {
    UserBufferLock::deferCompletion(event, eventKey);
    return;
  }
  void* record = event.clientRecord;
  if (!mgr->isOpenRecord(record, eventKey)) {
    // Handed over by a forced flush, or completed before: the memory is not ours.
    ZRPTI_LOG(1, "record %p of event %p is not open: report ignored\n", record, eventKey);
    return;
  }
  if (isComplete(event.state)) fillCompletion(record, event, event.kind);
  mgr->updateBuffer(record, eventKey, event.state);
}

void customizationProcess(void* record, const async_activity_record_t* event,
                          ZRpti_ActivityKind kind) {
  activity* mgr = activity::get();
  if (mgr == nullptr) {
    ZRPTI_LOG(4, "activityMgr is NULL!!!\n");
    return;
  }
  const uint32_t type =
      mgr->customType.load(std::memory_order_relaxed);  // set under userBufferLock
  if (type == 0 || mgr->customKinds.count(kind) == 0) return;
  if (record == nullptr) {
    ZRPTI_LOG(3, "[%s] incoming pRecord pointer is null!\n", "customizationProcess");
    return;
  }
  if (type != 1 || (kind != ZRPTI_ACTIVITY_KIND_MEMCPY && kind != ZRPTI_ACTIVITY_KIND_MEMSET &&
                    kind != ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL))
    return;
  ZRpti_CustomBlockFunc func = mgr->customFunc.load(std::memory_order_relaxed);  // under the lock
  if (func == nullptr) {
    ZRPTI_LOG(3, "buffer custom func pointer is null!\n");
    return;
  }
  const bool kernel = kind == ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
  const uint32_t size = kernel ? kKernelCustomBlockSize : kCopyCustomBlockSize;
  activity_buffer_mgr_t* current = mgr->currentBuffer.get();
  custom_slot_t slot{nullptr, current};
  if (!callClient(client_callback_t::kCustomBlock, [&] {
        func(current != nullptr ? reinterpret_cast<uint8_t*>(current->base) : nullptr, &slot.block,
             size, &slot);
      }))
    slot.block = nullptr;  // a callback that threw gave no block, whatever it stored first
  ZRPTI_LOG(1, "CUSTOM BUFFER(ptr:%p, size:%lu)\n", slot.block, static_cast<unsigned long>(size));

  const size_t field = kernel
                           ? offsetof(Kernel, customBlock)
                           : (kind == ZRPTI_ACTIVITY_KIND_MEMCPY ? offsetof(Memcpy, customBlock)
                                                                 : offsetof(Memset, customBlock));
  if (slot.block == nullptr) {
    storeAt<uint64_t>(record, field, 0);
    return;
  }
  void* b = slot.block;
  std::memset(b, 0, size);  // bytes the block leaves unwritten carry nothing stale
  if (kernel) {
    storeAt(b, 0, event->custom152);
    storeAt(b, 1, event->custom153);
    storeAt(b, 2, event->custom154);
    storeAt(b, 4, event->custom156);
    storeAt(b, 6, event->custom158);
    storeAt(b, 7, event->custom159);
    storeAt(b, 8, event->custom160);
    storeAt(b, 16, static_cast<uint8_t>(event->custom168 & 0xff));
  } else if (kind == ZRPTI_ACTIVITY_KIND_MEMCPY) {
    storeAt(b, 0, event->u.memcpy.customByte);
  } else {
    storeAt(b, 0, event->u.memset.customByte);
  }
  storeAt<uint64_t>(record, field, reinterpret_cast<uintptr_t>(b));
}

// ---- handlers ----------------------------------------------------------------------------

void* _memcpy_ActivityHandler(const void* record) {
  return eventHandler(record, ZRPTI_ACTIVITY_KIND_MEMCPY, "_memcpy_ActivityHandler");
}
void* _memset_ActivityHandler(const void* record) {
  return eventHandler(record, ZRPTI_ACTIVITY_KIND_MEMSET, "_memset_ActivityHandler");
}
void* _concurrentKernel_ActivityHandler(const void* record) {
  return eventHandler(record, ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL,
                      "_concurrentKernel_ActivityHandler");
}
void* _graphTrace_ActivityHandler(const void* record) {
  return eventHandler(record, ZRPTI_ACTIVITY_KIND_GRAPH_TRACE, "_graphTrace_ActivityHandler");
}
void* _indirectBuffer_ActivityHandler(const void* record) {
  return eventHandler(record, ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER,
                      "_indirectBuffer_ActivityHandler");
}
void* _extra_marker_ActivityHandler(const void* record) {
  return eventHandler(record, ZRPTI_ACTIVITY_KIND_EXTRA_MARKER, "_extra_marker_ActivityHandler");
}

// Flattened: it runs on every traced call, and its helpers are a few
// instructions each.
[[gnu::flatten]] void* _api_ActivityHandler(const void* raw) {
  activity* mgr = managerFor(raw, "_api_ActivityHandler");
  if (mgr == nullptr) return nullptr;
  const auto& api = *static_cast<const zr_runtime_api_data_s*>(raw);
  UserBufferLock lock(mgr);
  // Installed for kinds 4 and 5, but only runtime records are ever written.
  void* r = startCompleteRecord(mgr, lock, api.context, ZRPTI_ACTIVITY_KIND_RUNTIME);
  if (r == nullptr) return nullptr;
  storeAt(r, offsetof(Api, cbid), api.cbid);
  storeAt(r, offsetof(Api, start), api.start);
  storeAt(r, offsetof(Api, end), api.end);
  storeAt(r, offsetof(Api, processId), api.processId);
  storeAt(r, offsetof(Api, threadId), api.threadId);
  storeAt(r, offsetof(Api, correlationId), api.correlationId);
  storeAt(r, offsetof(Api, returnValue), api.returnValue);
  return nullptr;
}

void* _externalID_ActivityHandler(const void* raw) {
  ZRPTI_LOG(1, "%s is called\n", "_externalID_ActivityHandler");
  activity* mgr = managerFor(raw, "_externalID_ActivityHandler");
  if (mgr == nullptr) return nullptr;
  const auto& api = *static_cast<const zr_runtime_api_data_s*>(raw);
  // External kind 0 is never reported.
  for (uint32_t externalKind = 1; externalKind < kExternalCorrelationKinds; ++externalKind) {
    uint64_t id = 0;
    if (!externalCorrelationTop(externalKind, &id)) continue;
    UserBufferLock lock(mgr);
    void* r = startCompleteRecord(mgr, lock, api.context, ZRPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION);
    if (r == nullptr) continue;
    storeAt(r, offsetof(ExternalCorrelation, externalKind), externalKind);
    storeAt(r, offsetof(ExternalCorrelation, externalId), id);
    storeAt(r, offsetof(ExternalCorrelation, correlationId), api.correlationId);
  }
  return nullptr;
}

void* _marker_ActivityHandler(const void* raw) {
  ZRPTI_LOG(1, "%s is called\n", "_marker_ActivityHandler");
  activity* mgr = managerFor(raw, "_marker_ActivityHandler");
  if (mgr == nullptr) return nullptr;
  const auto& m = *static_cast<const async_marker_record_t*>(raw);
  UserBufferLock lock(mgr);
  void* r = startCompleteRecord(mgr, lock, m.context, ZRPTI_ACTIVITY_KIND_MARKER);
  if (r == nullptr) return nullptr;
  static_assert(sizeof m.stamp == sizeof(uint64_t));
  storeAt(r, offsetof(Marker, timestamp), loadAt<uint64_t>(m.stamp));
  storeAt(r, offsetof(Marker, id), m.markerId);
  storeAt(r, offsetof(Marker, flags), m.flags);
  storeAt(r, offsetof(Marker, name), m.name);
  storeAt(r, offsetof(Marker, domain), m.domain);
  return r;
}

void* _markerdata_ActivityHandler(const void* raw) {
  ZRPTI_LOG(1, "%s is called\n", "_markerdata_ActivityHandler");
  activity* mgr = managerFor(raw, "_markerdata_ActivityHandler");
  if (mgr == nullptr) return nullptr;
  const auto& m = *static_cast<const async_marker_data_record_t*>(raw);
  UserBufferLock lock(mgr);
  void* r = startCompleteRecord(mgr, lock, m.context, ZRPTI_ACTIVITY_KIND_MARKER_DATA);
  if (r == nullptr) return nullptr;
  storeAt(r, offsetof(MarkerData, id), m.id);
  storeAt(r, offsetof(MarkerData, color), m.color);
  storeAt(r, offsetof(MarkerData, category), m.category);
  storeAt(r, offsetof(MarkerData, colorType), m.colorType);
  storeAt(r, offsetof(MarkerData, payloadCount), m.payloadCount);
  storeAt(r, offsetof(MarkerData, payload),
          reinterpret_cast<const ZRpti_MarkerPayload*>(m.payload));
  storeAt(r, offsetof(MarkerData, pad), m.kind);
  return r;
}

}  // namespace zrpti

// ---- zrptiActivitySetCustomInfo ------------------------------------------------------------

ZRptiResult zrptiActivitySetCustomInfoImpl(ZRpti_CustomBlockFunc func, uint32_t type,
                                           const int32_t* kinds, size_t kindCount) {
  using namespace zrpti;
  // Made also for a call refused below: the flush calls then answer as they
  // do once activity is set up.
  activity* mgr = activity::getOrCreate();
  // Every path answers 0: the failures show only in the last error and the
  // log, and a refused call stores nothing.
  if (type != 1) {
    ZRPTI_LOG(3, "activity custom type is invalid!\n");
    setLastError(ZRPTI_ERROR_INVALID_PARAMETER);
    return ZRPTI_SUCCESS;
  }
  if (func == nullptr || kinds == nullptr) {
    ZRPTI_LOG(3, "incoming buffer custom func or kind is null!\n");
    setLastError(ZRPTI_ERROR_INVALID_PARAMETER);
    return ZRPTI_SUCCESS;
  }
  if (kindCount == 0) {
    ZRPTI_LOG(3, "kindCnt is zero!\n");
    setLastError(ZRPTI_ERROR_INVALID_PARAMETER);
    return ZRPTI_SUCCESS;
  }
  // Checked before anything changes; a negative value is no kind at all.
  for (size_t i = 0; i < kindCount; ++i) {
    if (kinds[i] < 0) {
      ZRPTI_LOG(3, "activity custom kind %d is invalid!\n", static_cast<int>(kinds[i]));
      setLastError(ZRPTI_ERROR_INVALID_PARAMETER);
      return ZRPTI_SUCCESS;
    }
  }
  // The completion path reads these under the same lock (or the caller is
  // the custom function itself, already under it).
  UserBufferLock lock(mgr);
  ZRpti_CustomBlockFunc old = mgr->customFunc.load(std::memory_order_relaxed);
  if (old == nullptr)
    ZRPTI_LOG(2, "buffer custom func will be set to:%p\n", reinterpret_cast<void*>(func));
  else if (old != func)
    ZRPTI_LOG(3, "buffer custom func will be overwrited %p->%p\n", reinterpret_cast<void*>(old),
              reinterpret_cast<void*>(func));
  ZRPTI_LOG(3, "custom type will be overwrited %d->%d\n",
            static_cast<int>(mgr->customType.load(std::memory_order_relaxed)), 1);
  mgr->customKinds.clear();
  mgr->customFunc.store(func, std::memory_order_relaxed);
  mgr->customType.store(1, std::memory_order_relaxed);
  for (size_t i = 0; i < kindCount; ++i)
    mgr->customKinds.insert(static_cast<ZRpti_ActivityKind>(kinds[i]));
  return ZRPTI_SUCCESS;
}
