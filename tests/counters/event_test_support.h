// Shared helpers of the event-group tests: catalogue lookups by name, a group
// made through the public API, the counter store's sums, a read of a group
// against them, and the journal of profiler calls filtered by slot.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "counters/zrpti_conversion.h"
#include "counters/zrpti_events.h"
#include "zrplatform/zr_profiler_abi.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_events.h"

namespace zrpti::testing {

inline ZRctx_st* FakeContext(uintptr_t n = 1) { return reinterpret_cast<ZRctx_st*>(0x1000 * n); }

inline uint32_t EventId(const std::string& name) { return gpti2ZrptiEventMap.at(name).id; }
inline uint32_t CounterId(const std::string& name) { return zrEventMap.at(name).counterId; }
inline uint32_t BlockOf(uint32_t domain) { return domainIdToBlockMap.at(domain).blockId; }

inline Group* AsGroup(ZRpti_EventGroup g) { return static_cast<Group*>(g); }

// A group of `ctx` holding `events` (by name); every add must succeed.
inline ZRpti_EventGroup MakeGroup(const std::vector<std::string>& events,
                                  ZRctx_st* ctx = FakeContext()) {
  ZRpti_EventGroup g = nullptr;
  EXPECT_EQ(zrptiEventGroupCreate(ctx, &g, 0), ZRPTI_SUCCESS);
  for (const auto& e : events)
    EXPECT_EQ(zrptiEventGroupAddEvent(g, EventId(e)), ZRPTI_SUCCESS) << e;
  return g;
}

// A group of `ctx` holding `event`, enabled for kernel replay (replay is
// turned on for the context first).
inline ZRpti_EventGroup ReplayGroup(ZRctx_st* ctx, const std::string& event) {
  EXPECT_EQ(zrptiEnableKernelReplayMode(ctx), ZRPTI_SUCCESS);
  ZRpti_EventGroup g = MakeGroup({event}, ctx);
  EXPECT_EQ(zrptiEventGroupEnable(g), ZRPTI_SUCCESS);
  return g;
}

// The sum over DPC ids `dpcs` of the stand-in's counters on one instance
// (an unprogrammed counter adds nothing).
inline uint64_t CounterSum(uint32_t block, uint32_t instance, const std::vector<uint32_t>& ids,
                           const std::vector<uint32_t>& dpcs = {0, 1, 2, 3, 4, 5, 6, 7}) {
  uint64_t sum = 0;
  for (uint32_t dpc : dpcs) {
    for (uint32_t id : ids) {
      uint64_t v = 0;
      if (zrsimCounterGet(block, dpc, instance, id, &v)) sum += v;
    }
  }
  return sum;
}

inline constexpr uint64_t kUnwritten = 0xDEADBEEFu;

struct read_t {
  ZRptiResult result;
  std::vector<uint64_t> values;  // every slot, kUnwritten where nothing came
};

// A read of the group's first event (in its event-id list) into a buffer of
// kUnwritten.
inline read_t ReadFirstEvent(ZRpti_EventGroup g) {
  uint32_t id = 0;
  size_t size = sizeof id;
  EXPECT_EQ(zrptiEventGroupGetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_EVENTS, &size, &id),
            ZRPTI_SUCCESS);
  read_t r{ZRPTI_SUCCESS, std::vector<uint64_t>(AsGroup(g)->getBloundInstanceCount(), kUnwritten)};
  size = r.values.size() * sizeof(uint64_t);
  r.result = zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, id, &size, r.values.data());
  return r;
}

// What the group's block counts now, per instance: after a launch that
// collected the group, exactly what a read of its single event must give.
inline std::vector<uint64_t> BlockValues(ZRpti_EventGroup g) {
  const Group* group = AsGroup(g);
  std::vector<uint32_t> ids;
  for (const counter_t& c : group->counters) ids.push_back(c.id);
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < group->getBloundInstanceCount(); ++i)
    out.push_back(CounterSum(BlockOf(group->domainId.load()), i, ids));
  return out;
}

// The group's first event reads what its block counts now: the last launch
// collected it.
inline void ExpectCollected(ZRpti_EventGroup g) {
  const read_t r = ReadFirstEvent(g);
  EXPECT_EQ(r.result, ZRPTI_SUCCESS);
  EXPECT_EQ(r.values, BlockValues(g));
}

// Both reads of the group's first event answer that the last launch did
// not collect it (ZRPTI_ERROR_NOT_READY): a refused read writes no value and
// leaves the caller's sizes and count as they were.
inline void ExpectNotCollected(ZRpti_EventGroup g) {
  const read_t one = ReadFirstEvent(g);
  EXPECT_EQ(one.result, ZRPTI_ERROR_NOT_READY);
  EXPECT_EQ(one.values, std::vector<uint64_t>(one.values.size(), kUnwritten));
  uint32_t id = 0;
  size_t idsSize = sizeof id;
  EXPECT_EQ(zrptiEventGroupGetAttribute(g, ZRPTI_EVENT_GROUP_ATTR_EVENTS, &idsSize, &id),
            ZRPTI_SUCCESS);
  std::vector<uint64_t> all(one.values.size(), kUnwritten);
  const size_t capacity = all.size() * sizeof(uint64_t);
  size_t size = capacity;
  size_t numRead = 7;
  EXPECT_EQ(zrptiEventGroupReadAllEvents(g, ZRPTI_EVENT_READ_FLAG_NONE, &size, all.data(), &idsSize,
                                         &id, &numRead),
            ZRPTI_ERROR_NOT_READY);
  EXPECT_EQ(numRead, 7u);
  EXPECT_EQ(size, capacity);
  EXPECT_EQ(all, one.values);
}

inline std::vector<zrsim_profiler_call> ProfilerCalls(uint32_t slot) {
  std::vector<zrsim_profiler_call> out;
  for (size_t i = 0; i < zrsimProfilerCallCount(); ++i) {
    zrsim_profiler_call c{};
    zrsimProfilerCallGet(i, &c);
    if (c.slot == slot) out.push_back(c);
  }
  return out;
}

inline std::vector<zrsim_hook_call> HookCalls() {
  std::vector<zrsim_hook_call> out(zrsimHookCallCount());
  for (size_t i = 0; i < out.size(); ++i) zrsimHookCallGet(i, &out[i]);
  return out;
}

// The result of the first hook call of `kind` since the stand-in's hook
// journal was cleared; ~0 when there was none.
inline uint64_t FirstResultOf(uint32_t kind) {
  for (const zrsim_hook_call& c : HookCalls())
    if (c.kind == kind) return c.result;
  return ~uint64_t{0};
}

}  // namespace zrpti::testing
