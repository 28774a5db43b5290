// Flushing: activity::flushAll (the body of zrptiActivityFlushAll and
// zrptiActivityFlush), the flush period, and the two flush handlers that the
// activity manager installs in the tracer's slots (zrpti_activity.cpp,
// installTracerSlots).
//
// The flush entry points may be called on any thread; a flush with a thread
// running waits until every buffer it handed over reached the client. The
// handlers run on the processing thread only and call the client's
// buffer-completed callback with no lock of ours held.
#pragma once

#include <cstdint>
#include <memory>

#include "zrpti/zrpti_activity.h"
#include "zrpti/zrpti_result.h"

namespace zrpti {

struct activity_buffer_mgr_t;

// Run by the processing thread.
void _activityBufferFlushHandler(std::shared_ptr<activity_buffer_mgr_t> buffer);
void _doneBufferListFlushHandler();

}  // namespace zrpti

ZRptiResult zrptiActivityFlushImpl(ZRctx_st* ctx, uint32_t streamId, uint32_t flag);
ZRptiResult zrptiActivityFlushAllImpl(uint32_t flag);
ZRptiResult zrptiActivityFlushPeriodImpl(uint32_t milliseconds);
