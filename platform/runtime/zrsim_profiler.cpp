// The profiler side of the runtime stand-in: module information (slot 33),
// the chip name (34) and the profiler slots (17-26) over a simulated store of
// hardware counters, with a journal that copies every profiler call deeply.
//
// Thread safety: everything below is guarded by g_profMutex. No entry point
// here calls into the library, and none calls out while holding the mutex,
// so the library may hold its own locks across these calls. The state is
// reached through a constinit pointer and made on first use.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "runtime_state.h"
#include "zrplatform/zr_profiler_abi.h"
#include "zrplatform/zrsim.h"

namespace zrsim {
namespace {

// Sentinel DPC value in a configuration record: configureLocked expands it to every DPC id read
// from the topology's masks instead of one DPC.
constexpr uint8_t kAllDpcs = 0xFF;
// Sentinel instance value: configureLocked expands it to instances 0..n-1, with n taken from
// instancesOfBlock.
constexpr uint8_t kAllInstances = 0xFF;
// Name at the front of isaNames after construction or reset, and the one stored when
// zrsimSetIsaName gets null.
constexpr const char* kDefaultIsaName = "zr100";

// constexpr so it can serve as profiler_state_t's default member initializer and also restore the
// default when zrsimSetTopology gets null.
constexpr zrsim_topology defaultTopology() {
  zrsim_topology t{};
  const uint32_t info[9] = {1, 8, 14, 7, 14, 14, 32, 4, 4};
  for (int i = 0; i < 9; ++i) t.info[i] = info[i];
  // Each of the eight DPC masks uses zrsimDpcMask's encoding: the id in bits 16-19 with bit 0 set,
  // so none is zero and dpcIds reads all eight back; e.g. id 3 gives 0x30001.
  for (uint32_t id = 0; id < 8; ++id) t.dpcMasks[id] = (id << 16) | 1u;
  return t;
}

// (block type, DPC id, instance, counter id)
using counter_key_t = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;

// One journal record plus the storage its counterIds pointer refers to, so the ids stay readable
// after the caller's array is gone.
struct journal_entry_t {
  zrsim_profiler_call call;
  std::vector<uint32_t> ids;  // what call.counterIds points at
};

// All simulated device state; resetProfiler replaces it wholesale, dropping every ISA name,
// programmed counter, enabled block, queued answer and journal entry at once.
struct profiler_state_t {
  zrsim_topology topology = defaultTopology();
  // Every name set since the last reset: a pointer handed out stays valid.
  std::deque<std::string> isaNames{kDefaultIsaName};
  // Keys sort by block, then DPC, then instance, then counter id, so the counters of one block, or
  // of one (block, DPC, instance), form one contiguous range that lower_bound and upper_bound can
  // bracket.
  std::map<counter_key_t, uint64_t> counters;  // programmed counters only
  // Blocks whose counters zrsimAdvanceCounters increments; enable inserts, disable erases, and a
  // repeated enable changes nothing.
  std::set<uint32_t> enabledBlocks;
  // Per-slot FIFO of answers from zrsimQueueResult; each profiler call pops at most one, ahead of
  // any fixed result.
  std::deque<uint64_t> queued[zrpti::kZrrSlotCount];
  // A deque keeps each entry (and so each ids buffer) where it is while more
  // are appended.
  std::deque<journal_entry_t> journal;
};

constinit std::mutex g_profMutex;
// Made on first use under g_profMutex, never freed (the stand-in lives until
// the process ends, and entry points may run from exit handlers).
constinit profiler_state_t* g_prof = nullptr;
// Queued answers outstanding, over all slots: lets every other slot's answer
// skip the mutex. Written under g_profMutex; read relaxed, since a queue is
// filled before the call that should consume it.
constinit std::atomic<size_t> g_queuedCount{0};

// Callers must hold g_profMutex; the first caller allocates the state.
profiler_state_t& stateLocked() {
  if (g_prof == nullptr) g_prof = new profiler_state_t();
  return *g_prof;
}

// Instance count for a block type: types 1 to 9 read info[type-1], except type 2, fixed at 1; any
// other type also gets 1. E.g. type 3 reads info[2].
uint32_t instancesOfBlock(const zrsim_topology& t, uint32_t blockType) {
  if (blockType < 1 || blockType > 9) return 1;
  const uint32_t domain = blockType - 1;
  if (domain == 1) return 1;
  return t.info[domain];
}

// Reads DPC ids from the masks in order and stops at the first zero mask, so an all-zero mask
// array yields no DPC and a kAllDpcs configuration then programs nothing.
std::vector<uint32_t> dpcIds(const zrsim_topology& t) {
  std::vector<uint32_t> ids;
  for (uint32_t mask : t.dpcMasks) {
    if (mask == 0) break;
    ids.push_back((mask >> 16) & 0xF);
  }
  return ids;
}

// A null array gives an empty vector whatever count says.
std::vector<uint32_t> copyIds(const uint32_t* ids, uint32_t count) {
  if (ids == nullptr) return {};
  return std::vector<uint32_t>(ids, ids + count);
}

// Appends a value-initialized entry, so fields not written here or by the caller stay zero;
// Record=void skips the copy, and a null record leaves recordSize at zero.
template <typename Record>
journal_entry_t& journalLocked(profiler_state_t& s, int slot, const Record* record,
                               uint64_t result) {
  journal_entry_t& e = s.journal.emplace_back();
  e.call.slot = static_cast<uint32_t>(slot);
  e.call.result = result;
  if constexpr (!std::is_void_v<Record>) {
    static_assert(sizeof(Record) <= sizeof e.call.record);
    if (record != nullptr) {
      std::memcpy(e.call.record, record, sizeof(Record));
      e.call.recordSize = sizeof(Record);
    }
  }
  return e;
}

// The pointer aims at the entry's own vector, not the caller's array; a null array records null
// and a zero count even if count was, say, 5.
void setIds(journal_entry_t& e, const uint32_t* ids, uint32_t count) {
  e.ids = copyIds(ids, count);
  e.call.counterIds = ids != nullptr ? e.ids.data() : nullptr;
  e.call.counterIdCount = ids != nullptr ? count : 0;
}

// Programs one configuration: every addressed (DPC, instance) of the block
// gets exactly the listed counters, at 0.
void configureLocked(profiler_state_t& s, const zrpti::_zrProfilerConfigProp& p) {
  // Every topology DPC for kAllDpcs, otherwise just the given one, which is not checked against
  // the topology.
  std::vector<uint32_t> dpcs;
  if (p.dpc == kAllDpcs) {
    dpcs = dpcIds(s.topology);
  } else {
    dpcs.push_back(p.dpc);
  }
  std::vector<uint32_t> instances;
  if (p.instance == kAllInstances) {
    for (uint32_t i = 0, n = instancesOfBlock(s.topology, p.blockType); i < n; ++i)
      instances.push_back(i);
  } else {
    instances.push_back(p.instance);
  }
  for (uint32_t dpc : dpcs) {
    for (uint32_t instance : instances) {
      // The addressed (block, DPC, instance) range is erased before the new ids go in, so
      // programming ids {1,2} and then {2} leaves only counter 2, at 0.
      auto first = s.counters.lower_bound({p.blockType, dpc, instance, 0});
      auto last = s.counters.upper_bound({p.blockType, dpc, instance, UINT32_MAX});
      s.counters.erase(first, last);
      // A null id list only clears the addressed counters; a repeated id just writes the same key
      // twice.
      if (p.counterIds == nullptr) continue;
      for (uint32_t i = 0; i < p.counterCount; ++i)
        s.counters[{p.blockType, dpc, instance, p.counterIds[i]}] = 0;
    }
  }
}

// slotResult under g_profMutex, which it would take itself.
uint64_t answerLocked(profiler_state_t& s, int slot, uint64_t fallback) {
  // Precedence: a queued answer (consumed), then the value fixed for the slot with zrsimSetResult,
  // then the caller's fallback.
  if (!s.queued[slot].empty()) {
    const uint64_t v = s.queued[slot].front();
    s.queued[slot].pop_front();
    // Keeps the global count in step with the queues so takeQueuedResult's lock-free zero check
    // stays correct.
    g_queuedCount.fetch_sub(1, std::memory_order_relaxed);
    return v;
  }
  if (g_state.resultSet[slot].load(std::memory_order_acquire))  // pairs with zrsimSetResult
    return g_state.results[slot].load(std::memory_order_relaxed);
  return fallback;
}

}  // namespace

bool takeQueuedResult(int slot, uint64_t* value) {
  // With no answer queued on any slot this returns without taking the mutex.
  if (g_queuedCount.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> lock(g_profMutex);
  profiler_state_t& s = stateLocked();
  // The slot range is checked only under the lock; a bad slot returns false and leaves value
  // untouched.
  if (slot < 0 || slot >= zrpti::kZrrSlotCount || s.queued[slot].empty()) return false;
  *value = s.queued[slot].front();
  s.queued[slot].pop_front();
  g_queuedCount.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void resetProfiler() {
  std::lock_guard<std::mutex> lock(g_profMutex);
  profiler_state_t& s = stateLocked();
  // Destroys the old deques, so names returned by zrGetDeviceIsaName and counterIds pointers
  // copied out by zrsimProfilerCallGet no longer point at live storage.
  s = profiler_state_t{};
  g_queuedCount.store(0, std::memory_order_relaxed);
}

}  // namespace zrsim

using namespace zrsim;

// ---- control -----------------------------------------------------------------------

ZRSIM_API void zrsimSetTopology(const zrsim_topology* topology) {
  std::lock_guard<std::mutex> lock(g_profMutex);
  stateLocked().topology = topology != nullptr ? *topology : defaultTopology();
}

ZRSIM_API void zrsimGetTopology(zrsim_topology* out) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> lock(g_profMutex);
  *out = stateLocked().topology;
}

// Only four bits of the id are kept, so ids 2 and 18 give the same mask, 0x20001.
ZRSIM_API uint32_t zrsimDpcMask(uint32_t dpcId) { return ((dpcId & 0xF) << 16) | 1u; }

ZRSIM_API void zrsimSetIsaName(const char* name) {
  std::lock_guard<std::mutex> lock(g_profMutex);
  // Appending keeps names handed out earlier alive; the newest is what zrGetDeviceIsaName returns.
  stateLocked().isaNames.emplace_back(name != nullptr ? name : kDefaultIsaName);
}

ZRSIM_API void zrsimQueueResult(int slot, uint64_t value) {
  if (slot < 0 || slot >= zrpti::kZrrSlotCount) return;
  std::lock_guard<std::mutex> lock(g_profMutex);
  stateLocked().queued[slot].push_back(value);
  g_queuedCount.fetch_add(1, std::memory_order_relaxed);
}

ZRSIM_API void zrsimAdvanceCounters(uint64_t ticks) {
  std::lock_guard<std::mutex> lock(g_profMutex);
  profiler_state_t& s = stateLocked();
  // Only counters that exist (programmed or set) and belong to an enabled block move; e.g. 10
  // ticks on counter 2, instance 1, DPC 3 add 10*(1+2+16+768)=7870.
  for (auto& [key, value] : s.counters) {
    const auto& [block, dpc, instance, id] = key;
    if (s.enabledBlocks.count(block) == 0) continue;
    value += ticks * (1 + uint64_t{id} + 16 * uint64_t{instance} + 256 * uint64_t{dpc});
  }
}

ZRSIM_API int zrsimCounterGet(uint32_t blockType, uint32_t dpc, uint32_t instance,
                              uint32_t counterId, uint64_t* value) {
  std::lock_guard<std::mutex> lock(g_profMutex);
  const profiler_state_t& s = stateLocked();
  const auto it = s.counters.find({blockType, dpc, instance, counterId});
  // A counter never programmed or set returns 0 and leaves value unchanged.
  if (it == s.counters.end()) return 0;
  if (value != nullptr) *value = it->second;
  return 1;
}

ZRSIM_API void zrsimCounterSet(uint32_t blockType, uint32_t dpc, uint32_t instance,
                               uint32_t counterId, uint64_t value) {
  std::lock_guard<std::mutex> lock(g_profMutex);
  // Creates the counter if absent, so it then advances whenever its block is enabled, with no
  // configuration needed.
  stateLocked().counters[{blockType, dpc, instance, counterId}] = value;
}

ZRSIM_API size_t zrsimProfilerCallCount(void) {
  std::lock_guard<std::mutex> lock(g_profMutex);
  return stateLocked().journal.size();
}

ZRSIM_API int zrsimProfilerCallGet(size_t index, zrsim_profiler_call* out) {
  std::lock_guard<std::mutex> lock(g_profMutex);
  const profiler_state_t& s = stateLocked();
  if (out == nullptr || index >= s.journal.size()) return 0;
  *out = s.journal[index].call;
  return 1;
}

// ---- the entry points --------------------------------------------------------------

namespace {

// Shared body of enable, disable and reset: the call is journaled with its answer even when that
// answer is nonzero, but only a zero answer changes state.
unsigned long control(int slot, const zrpti::_zrProfilerControlProp& prop) {
  journal(slot, {prop.blockType});
  std::lock_guard<std::mutex> lock(g_profMutex);
  profiler_state_t& s = stateLocked();
  const uint64_t rc = answerLocked(s, slot, 0);
  journalLocked(s, slot, &prop, rc);
  if (rc != 0) return rc;
  switch (slot) {
    case zrpti::kZrProfilerEnable:
      s.enabledBlocks.insert(prop.blockType);
      break;
    case zrpti::kZrProfilerDisable:
      s.enabledBlocks.erase(prop.blockType);
      break;
    case zrpti::kZrProfilerReset: {
      // Zeroes every counter of the block across all DPCs and instances without removing any, so
      // the programmed set stays as it was.
      auto first = s.counters.lower_bound({prop.blockType, 0, 0, 0});
      auto last = s.counters.upper_bound({prop.blockType, UINT32_MAX, UINT32_MAX, UINT32_MAX});
      for (auto it = first; it != last; ++it) it->second = 0;
      break;
    }
    default:
      break;
  }
  return rc;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) unsigned long zrProfilerConfig(
    zrpti::_zrProfilerConfigProp prop) {
  journal(zrpti::kZrProfilerConfig, {prop.blockType, prop.counterCount, prop.dpc, prop.instance});
  std::lock_guard<std::mutex> lock(g_profMutex);
  profiler_state_t& s = stateLocked();
  // Journaled with a deep copy of its ids before being applied, and applied only on a zero answer.
  const uint64_t rc = answerLocked(s, zrpti::kZrProfilerConfig, 0);
  setIds(journalLocked(s, zrpti::kZrProfilerConfig, &prop, rc), prop.counterIds, prop.counterCount);
  if (rc == 0) configureLocked(s, prop);
  return rc;
}

__attribute__((visibility("default"))) unsigned long zrProfilerConfigs(
    zrpti::_zrProfilerConfigProp* props, unsigned int count) {
  journal(zrpti::kZrProfilerConfigs, {reinterpret_cast<uintptr_t>(props), count});
  std::lock_guard<std::mutex> lock(g_profMutex);
  profiler_state_t& s = stateLocked();
  const uint64_t rc = answerLocked(s, zrpti::kZrProfilerConfigs, 0);
  // A null or empty batch leaves a single entry with no record, holding the pointer and count as
  // passed.
  if (props == nullptr || count == 0) {
    journal_entry_t& e = journalLocked<void>(s, zrpti::kZrProfilerConfigs, nullptr, rc);
    e.call.address = reinterpret_cast<uintptr_t>(props);
    e.call.batchSize = count;
    return rc;
  }
  // One journal entry per element, each carrying the single answer taken for the whole call.
  for (unsigned int i = 0; i < count; ++i) {
    journal_entry_t& e = journalLocked(s, zrpti::kZrProfilerConfigs, &props[i], rc);
    e.call.address = reinterpret_cast<uintptr_t>(&props[i]);
    e.call.batchIndex = i;
    e.call.batchSize = count;
    setIds(e, props[i].counterIds, props[i].counterCount);
  }
  if (rc == 0) {
    // Applied in order after journaling, so a later element addressing the same (block, DPC,
    // instance) replaces an earlier one's counters.
    for (unsigned int i = 0; i < count; ++i) configureLocked(s, props[i]);
  }
  return rc;
}

__attribute__((visibility("default"))) unsigned long zrProfilerEnable(
    zrpti::_zrProfilerControlProp prop) {
  return control(zrpti::kZrProfilerEnable, prop);
}

__attribute__((visibility("default"))) unsigned long zrProfilerDisable(
    zrpti::_zrProfilerControlProp prop) {
  return control(zrpti::kZrProfilerDisable, prop);
}

__attribute__((visibility("default"))) unsigned long zrProfilerReset(
    zrpti::_zrProfilerControlProp prop) {
  return control(zrpti::kZrProfilerReset, prop);
}

__attribute__((visibility("default"))) unsigned long zrProfilerSetKernelCollectState(bool collect) {
  journal(zrpti::kZrProfilerSetKernelCollectState, {collect});
  std::lock_guard<std::mutex> lock(g_profMutex);
  profiler_state_t& s = stateLocked();
  const uint64_t rc = answerLocked(s, zrpti::kZrProfilerSetKernelCollectState, 0);
  journalLocked<void>(s, zrpti::kZrProfilerSetKernelCollectState, nullptr, rc).call.flag = collect;
  return rc;
}

__attribute__((visibility("default"))) unsigned long zrProfilerGet(zrpti::_zrProfilerGetProp prop) {
  journal(zrpti::kZrProfilerGet, {prop.blockType, prop.counterCount, prop.dpc, prop.instance});
  std::lock_guard<std::mutex> lock(g_profMutex);
  profiler_state_t& s = stateLocked();
  const uint64_t rc = answerLocked(s, zrpti::kZrProfilerGet, 0);
  setIds(journalLocked(s, zrpti::kZrProfilerGet, &prop, rc), prop.counterIds, prop.counterCount);
  // A nonzero answer or a null ids or values array leaves values unwritten.
  if (rc != 0 || prop.counterIds == nullptr || prop.values == nullptr) return rc;
  for (uint32_t i = 0; i < prop.counterCount; ++i) {
    const auto it = s.counters.find({prop.blockType, prop.dpc, prop.instance, prop.counterIds[i]});
    // A counter that is not programmed leaves its values slot as the caller had it.
    if (it != s.counters.end()) prop.values[i] = it->second;
  }
  return rc;
}

__attribute__((visibility("default"))) unsigned long zrProfilerConditionSet(void* condition) {
  journal(zrpti::kZrProfilerConditionSet, {reinterpret_cast<uintptr_t>(condition)});
  std::lock_guard<std::mutex> lock(g_profMutex);
  profiler_state_t& s = stateLocked();
  const uint64_t rc = answerLocked(s, zrpti::kZrProfilerConditionSet, 0);
  journalLocked<void>(s, zrpti::kZrProfilerConditionSet, nullptr, rc).call.address =
      reinterpret_cast<uintptr_t>(condition);
  return rc;
}

__attribute__((visibility("default"))) unsigned long zrProfilerSetEventMode(
    zrpti::_zrProfilerEventModeProp prop) {
  journal(zrpti::kZrProfilerSetEventMode, {prop.blockType, prop.mode});
  std::lock_guard<std::mutex> lock(g_profMutex);
  profiler_state_t& s = stateLocked();
  const uint64_t rc = answerLocked(s, zrpti::kZrProfilerSetEventMode, 0);
  journalLocked(s, zrpti::kZrProfilerSetEventMode, &prop, rc);
  return rc;
}

__attribute__((visibility("default"))) unsigned long zrProfilerSetReplayMode(ZRctx_st* ctx,
                                                                             bool replay) {
  journal(zrpti::kZrProfilerSetReplayMode, {reinterpret_cast<uintptr_t>(ctx), replay});
  std::lock_guard<std::mutex> lock(g_profMutex);
  profiler_state_t& s = stateLocked();
  const uint64_t rc = answerLocked(s, zrpti::kZrProfilerSetReplayMode, 0);
  journal_entry_t& e = journalLocked<void>(s, zrpti::kZrProfilerSetReplayMode, nullptr, rc);
  e.call.ctx = ctx;
  e.call.flag = replay;
  // g_hookMutex is taken here inside g_profMutex, so code holding g_hookMutex must not take
  // g_profMutex; a nonzero answer leaves the context's flag as it was.
  if (rc == 0) noteReplayMode(ctx, replay);
  return rc;
}

__attribute__((visibility("default"))) unsigned long zrGetModuleInfo(uint32_t selector, void* out) {
  journal(zrpti::kZrGetModuleInfo, {selector, reinterpret_cast<uintptr_t>(out)});
  std::lock_guard<std::mutex> lock(g_profMutex);
  profiler_state_t& s = stateLocked();
  const zrsim_topology& t = s.topology;
  // Selectors above 2 answer 1 unless a queued or fixed answer overrides it, and never write to
  // out.
  if (selector > 2) return answerLocked(s, zrpti::kZrGetModuleInfo, 1);
  // The default answer comes from the topology's per-selector result; writeNothing for that
  // selector suppresses the copy but still returns the answer.
  const uint64_t rc = answerLocked(s, zrpti::kZrGetModuleInfo, t.result[selector]);
  if (out == nullptr || t.writeNothing[selector] != 0) return rc;
  switch (selector) {
    case 0:
      std::memcpy(out, t.info, sizeof t.info);
      break;
    case 1:
      std::memcpy(out, t.dpcMasks, sizeof t.dpcMasks);
      break;
    default:
      std::memcpy(out, &t.vf, sizeof t.vf);
      break;
  }
  return rc;
}

__attribute__((visibility("default"))) unsigned long zrGetDeviceIsaName(int device,
                                                                        const char** name) {
  journal(zrpti::kZrGetDeviceIsaName,
          {static_cast<uint64_t>(device), reinterpret_cast<uintptr_t>(name)});
  std::lock_guard<std::mutex> lock(g_profMutex);
  profiler_state_t& s = stateLocked();
  // The device argument is only journaled; every device reports the same, newest name.
  const uint64_t rc = answerLocked(s, zrpti::kZrGetDeviceIsaName, 0);
  // The library hands the pointer on without copying it: the string stays
  // until zrsimReset.
  if (rc == 0 && name != nullptr) *name = s.isaNames.back().c_str();
  return rc;
}

}  // extern "C"

// Each definition against its row of the slot list.
#define ZRSIM_CHECK_PROFILER_TYPE(name) \
  static_assert(std::is_same_v<decltype(&::name), zrpti::zrr::name##_t>, #name);
// A mismatch between an entry point's signature and its slot type fails the build, naming the
// function.
ZRSIM_CHECK_PROFILER_TYPE(zrProfilerConfig)
ZRSIM_CHECK_PROFILER_TYPE(zrProfilerConfigs)
ZRSIM_CHECK_PROFILER_TYPE(zrProfilerEnable)
ZRSIM_CHECK_PROFILER_TYPE(zrProfilerDisable)
ZRSIM_CHECK_PROFILER_TYPE(zrProfilerSetKernelCollectState)
ZRSIM_CHECK_PROFILER_TYPE(zrProfilerReset)
ZRSIM_CHECK_PROFILER_TYPE(zrProfilerGet)
ZRSIM_CHECK_PROFILER_TYPE(zrProfilerConditionSet)
ZRSIM_CHECK_PROFILER_TYPE(zrProfilerSetEventMode)
ZRSIM_CHECK_PROFILER_TYPE(zrProfilerSetReplayMode)
ZRSIM_CHECK_PROFILER_TYPE(zrGetModuleInfo)
ZRSIM_CHECK_PROFILER_TYPE(zrGetDeviceIsaName)
#undef ZRSIM_CHECK_PROFILER_TYPE

namespace zrsim {
// Leaves g_profMutex locked; each call must be paired with unlockProfilerAfterFork.
void lockProfilerForFork() { g_profMutex.lock(); }
void unlockProfilerAfterFork() { g_profMutex.unlock(); }
}  // namespace zrsim
