// Flushing: activity::flushAll, the flush entry points, the flush period and
// the two flush handlers the processing thread runs.
#include "core/zrpti_activity_flush.h"

#include <utility>
#include <vector>

#include "core/zrpti_activity.h"
#include "core/zrpti_debug.h"
#include "core/zrpti_loader.h"
#include "core/zrpti_no_throw.h"
#include "core/zrpti_result.h"
#include "core/zrpti_tracer.h"

namespace zrpti {

namespace {

constexpr char kLogSource[] = "zrpti_activity";

void deliver(activity* mgr, const activity_buffer_mgr_t& buffer) {
  ZRpti_BufferCompletedFunc complete =
      mgr->bufferCompleteFunc.load(std::memory_order_acquire);  // pairs with RegisterCallbacks
  if (complete == nullptr) {
    // The client registered no way to take buffers back.
    ZRPTI_LOG(4, "no buffer complete func: buffer [%p, %lu] not delivered\n",
              reinterpret_cast<void*>(buffer.base), static_cast<unsigned long>(buffer.size));
    return;
  }
  // The buffer is the client's from here, also when its callback throws.
  callClient(client_callback_t::kBufferCompleted, [&] {
    complete(nullptr, 0, reinterpret_cast<uint8_t*>(buffer.base), buffer.size, buffer.used);
  });
}

}  // namespace

// ---- flush handlers (processing thread) ----------------------------------------------------

void _activityBufferFlushHandler(std::shared_ptr<activity_buffer_mgr_t> buffer) {
  ZRPTI_LOG(1, "%s is called\n", "_activityBufferFlushHandler");
  activity* mgr = activity::get();
  if (mgr == nullptr || !buffer) {
    ZRPTI_LOG(4, "activityMgr:%p, mgr:%p!!!\n", static_cast<void*>(mgr),
              static_cast<void*>(buffer.get()));
    return;
  }
  ZRPTI_LOG(1, "FLUSH active buffer [%p, %lu]\n", reinterpret_cast<void*>(buffer->base),
            static_cast<unsigned long>(buffer->size));
  deliver(mgr, *buffer);
}

void _doneBufferListFlushHandler() {
  ZRPTI_LOG(1, "%s is called\n", "_doneBufferListFlushHandler");
  activity* mgr = activity::get();
  if (mgr == nullptr) {
    ZRPTI_LOG(4, "activityMgr:%p!!!\n", static_cast<void*>(mgr));
    return;
  }
  ZRPTI_LOG(1, "FLUSH done buffer list\n");
  while (std::shared_ptr<activity_buffer_mgr_t> buffer = mgr->popDone()) {
    ZRPTI_LOG(1, "FLUSH done BUFFER [%p, %lu]\n", reinterpret_cast<void*>(buffer->base),
              static_cast<unsigned long>(buffer->size));
    deliver(mgr, *buffer);
  }
}

}  // namespace zrpti

// ---- flushAll and the flush entry points -------------------------------------------------

using namespace zrpti;

ZRptiResult zrpti::activity::flushAll(uint32_t flag) {
  activity* mgr = activity::get();
  if (mgr == nullptr || flag > 1) return ZRPTI_SUCCESS;
  // Pairs with the release exchange in RegisterCallbacks.
  if (mgr->bufferCompleteFunc.load(std::memory_order_acquire) == nullptr) {
    ZRPTI_LOG(3, "buffer complete func pointer is null!\n");
    setLastError(ZRPTI_ERROR_INVALID_PARAMETER);
    return ZRPTI_ERROR_INVALID_OPERATION;
  }
  ZRPTI_LOG(1, "%s called with flag %d\n", "flushAll", static_cast<int>(flag));
  runtime().zrFlushSetStatusData();

  TracerUse t;
  if (!t->processThreadRunning()) {
    // Nothing could deliver them now: the buffers stay until a thread runs.
    ZRPTI_LOG(2, "%s: no processing thread, buffers stay with the manager\n", "flushAll");
    return ZRPTI_SUCCESS;
  }
  t->informFlush(nullptr, false, TRIGGER_DONE_LIST);

  std::vector<std::shared_ptr<activity_buffer_mgr_t>> retired;
  std::shared_ptr<activity_buffer_mgr_t> current;
  {
    UserBufferLock lock(mgr);
    if (flag == 1) {
      ZRPTI_LOG(2, "force flush all of the records\n");
      retired = mgr->takeRetiredForFlush();
    }
    current = mgr->takeCurrentForFlush(flag == 1);
  }
  // A buffer the thread does not take (a finalize stopped it meanwhile) waits
  // in the done list: taken out of the manager, it is never lost.
  for (auto& buffer : retired)
    if (!t->informFlush(buffer, false, TRIGGER_FORCED_RETIRED)) mgr->appendDone(std::move(buffer));
  if (current && !t->informFlush(current, false, TRIGGER_ACTIVE_BUFFER))
    mgr->appendDone(std::move(current));
  // Returns once every buffer handed over above has reached the client.
  t->informFlush(nullptr, true, TRIGGER_BARRIER);
  ZRPTI_LOG(1, "%s leave\n", "flushAll");
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiActivityFlushAllImpl(uint32_t flag) { return activity::flushAll(flag); }

// The context and stream are not used: every buffer is shared by all of them.
ZRptiResult zrptiActivityFlushImpl(ZRctx_st* /*ctx*/, uint32_t /*streamId*/, uint32_t flag) {
  return activity::flushAll(flag);
}

ZRptiResult zrptiActivityFlushPeriodImpl(uint32_t milliseconds) {
  if (activity::get() == nullptr) return withLastError(ZRPTI_ERROR_NOT_INITIALIZED);
  TracerUse t;
  t->setFlushPeriod(milliseconds);
  t->informFlush(nullptr, false, TRIGGER_PERIOD_SET);
  return ZRPTI_SUCCESS;
}
