// Event group sets (the passes a list of events needs), collection modes,
// kernel replay and the hooks the runtime calls around a replayed launch.
//
// A launch replays exactly the groups that are alive, were enabled for
// replay (Group::replayRegistered) and whose context is in kernel replay,
// whichever context in kernel replay the launch itself runs on: the runtime
// hands the create hook its whole enable list.
// Destroying such a group withdraws its registration from the runtime's
// enable list, so a launch costs what the live groups cost, whatever was
// destroyed before. Each hook still looks its handle up and skips one that
// names no such group (logged at level 3 when it starts being skipped),
// going on with the rest: a launch may have copied the list before the
// withdrawal.
//
// The range profiler shares the runtime's hooks. While it profiles automatic
// ranges in kernel or user replay, its protocol runs the launches: it takes
// the hooks (the groups' registrations leave the enable list) and gives them
// back when it stops, and the groups are registered again then. It drops
// every buffer both times, so a replay read from the take until a launch
// after the give-back collects the group answers ZRPTI_ERROR_NOT_READY. User
// ranges and application replay never take the hooks: launches go on
// replaying the groups (though disabling automatic ranges in application
// replay clears the hooks for a moment and gives them back all the same).
//
// A replay buffer is one new[] array: a three-value header (the instances and
// events the buffer was made for, and whether the read hook filled it), then
// instances x events values, instance-major, then the ids of the events, in
// the group's event-name order when the buffer was made, then the buffer's
// generation (unique in the process: which alloc hook call made it):
//
//   [0] instances  [1] events  [2] collected
//   [3 + i * events + e] event e, instance i
//   [3 + instances * events + e] the id of event e
//   [3 + instances * events + events] the generation
//
// The read hook reads those very events, and a replay read finds an event's
// column by its id, so a value stays with the event that produced it when
// the group's events change after a launch. Every write and read is bounded
// by the header. A buffer the read hook did not fill, a group without a
// buffer, an event or an instance the buffer has no value for, all read as
// nothing collected (ZRPTI_ERROR_NOT_READY), never as zeros or another
// launch's values.
//
// One launch, one thread. The runtime calls every hook of a launch on the
// launching thread, so what one hook of a launch leaves for the next is that
// thread's (replay_launch_t), and two launches in flight at once never mix:
//
//   create   forms the launch's passes and starts the thread's new launch (a
//            create hook that refuses its list starts none, and the runtime
//            calls no later hook of that launch)
//   alloc    makes a buffer for each group of those passes only, each in
//            place of that group's last one (other groups' stay), and notes
//            their generations
//   enable   enables the group for this launch: the group's holder becomes a
//            token of this launch's (Group::replayHolder); refused when the
//            domain is busy, as when another launch holds it
//   read     fills the group's buffer only while it is the one this launch's
//            alloc hook made (same generation, checked before and after the
//            counters are read) and the group is still held by this launch's
//            token; anything else leaves every buffer as it is
//   disable  stops only a group this launch still holds
//
// So when two launches of a group overlap, a read answers the values of the
// launch whose alloc hook came last, once its read hook has filled them, if
// its own enable hook enabled the group; nothing collected otherwise. The
// older launch's values never stand in for the newer one's, and a launch
// whose enable hook was refused (the older one held the domain) fills
// nothing, whatever the block counted.
// Replay turned off for a context disables its groups and clears their
// holders, so a launch that enabled one before neither reads it nor stops it
// for a launch that enabled it again since. A launch that began before the
// range profiler last took or gave back the hooks makes no buffer and enables
// no group after that. A fork copies the forking thread with its launch: a
// child forked inside a launch goes on with it, against its own copy of the
// buffers and groups.
//
// Buffers hold the last launch's values only while launches keep replaying
// the groups. Each launch that replays builds new ones (the alloc hook); a
// launch whose create hook refused drops them all. A launch that runs no
// replay at all calls no hook of ours, so the library drops the buffers
// itself wherever it lets launches run without replay: when the range
// profiler takes the hooks and when it gives them back (every buffer), and
// when replay is turned off for a context (its groups' buffers).
//
// No exception leaves a hook: a hook that fails (an allocation) gives a result
// code and one log line (runtimeCallFrame). A create or alloc hook that fails
// drops every buffer, so the launch collects nothing; a read hook that fails
// leaves its buffer unfilled. Either way a replay read then answers
// ZRPTI_ERROR_NOT_READY, as for any launch that did not collect the group.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/zrpti_debug.h"
#include "core/zrpti_loader.h"
#include "counters/zrpti_call_frame.h"
#include "counters/zrpti_commands.h"
#include "counters/zrpti_events.h"
#include "counters/zrpti_profiler_testing.h"

namespace zrpti {
namespace {

constexpr char kLogSource[] = "zrpti_profiler";

constexpr size_t kReplayInstances = 0;
constexpr size_t kReplayEvents = 1;
constexpr size_t kReplayCollected = 2;
constexpr size_t kReplayHeader = 3;

Group* asGroup(void* handle) { return static_cast<Group*>(handle); }

// The generation of the next buffer. Relaxed: only uniqueness counts, and
// the buffer carrying it is published under bufferMutex.
constinit std::atomic<uint64_t> g_nextGeneration{1};

Context::replay_buffer_t newReplayBuffer(size_t instances, const std::vector<uint32_t>& ids) {
  const size_t events = ids.size();
  Context::replay_buffer_t buffer(new uint64_t[kReplayHeader + instances * events + events + 1]());
  buffer[kReplayInstances] = instances;
  buffer[kReplayEvents] = events;
  std::copy(ids.begin(), ids.end(), buffer.get() + kReplayHeader + instances * events);
  buffer[kReplayHeader + instances * events + events] =
      g_nextGeneration.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

const uint64_t* bufferIds(const uint64_t* buffer) {
  return buffer + kReplayHeader + buffer[kReplayInstances] * buffer[kReplayEvents];
}

uint64_t bufferGeneration(const uint64_t* buffer) {
  return bufferIds(buffer)[buffer[kReplayEvents]];
}

// Puts `fresh` in place of every replay buffer; the old ones are freed
// outside bufferMutex.
void replaceReplayBuffers(Context& c, Context::replay_buffer_map_t fresh) {
  std::lock_guard<std::mutex> lock(c.bufferMutex);
  fresh.swap(c.replayBuffers);
}

// ---- the launch the calling thread runs ----

// A handle and what one launch's hook left for the next: the generation of
// the buffer its alloc hook made, or the token its enable hook holds the
// group by. A launch has a few groups: a list, searched from the front.
using launch_list_t = std::vector<std::pair<const void*, uint64_t>>;

struct replay_launch_t {
  ReplayPassTable passes;  // formed by the create hook, taken by the alloc hook
  launch_list_t buffers;   // made by the alloc hook
  launch_list_t enabled;   // enabled by the enable hook, until its disable hook
  uint64_t handovers = 0;  // g_handovers when the create hook ran
};

// The runtime calls every hook of a launch on the launching thread, so the
// launch's state is that thread's. Freed when the thread ends and left null,
// so that a launch the thread runs after that (from an exit handler) makes a
// new one instead of using the freed one.
struct launch_slot_t {
  replay_launch_t* launch = nullptr;
  ~launch_slot_t() { delete std::exchange(launch, nullptr); }
};
constinit thread_local launch_slot_t t_launchSlot;

replay_launch_t& thisLaunch() {
  if (t_launchSlot.launch == nullptr) t_launchSlot.launch = new replay_launch_t();
  return *t_launchSlot.launch;
}

// 0 when the handle is not listed (generations and tokens start at 1).
uint64_t listed(const launch_list_t& list, const void* handle) {
  const auto it = std::find_if(list.begin(), list.end(),
                               [&](const auto& entry) { return entry.first == handle; });
  return it == list.end() ? 0 : it->second;
}

// How many times the range profiler took or gave back the runtime's hooks. A
// launch that began before the last of them collects nothing after it: its
// alloc hook makes no buffer and its enable hook touches no block. Written
// under groupsMutex before the buffers are dropped; read by the create hook
// under groupsMutex and by the alloc hook under bufferMutex, which order it
// against that write (relaxed for that reason).
constinit std::atomic<uint64_t> g_handovers{0};

// The token of the next enable hook that succeeds. Relaxed: only uniqueness
// counts.
constinit std::atomic<uint64_t> g_nextHolder{1};

// The handles the hooks skip now: logged when one starts being skipped, not
// at each hook call. A destroyed group's handle leaves it with its
// registration. Guarded by groupsMutex; never freed, as hooks may run at exit.
std::set<const void*>& skippedHandles() {
  static auto* skipped = new std::set<const void*>();
  return *skipped;
}

// groupsMutex held: the group a hook's handle names when the launch may touch
// it; else null, with a level-3 line the first time in a row.
std::shared_ptr<Group> replayedGroupLocked(Context& c, void* handle, const char* hook) {
  std::shared_ptr<Group> g = c.findGroupLocked(handle);
  if (g != nullptr && g->replayRegistered && c.isReplayModeLocked(g.get())) {
    skippedHandles().erase(handle);
    return g;
  }
  if (skippedHandles().insert(handle).second)
    ZRPTI_LOG(3, "%s hook: EventGroup(%p) is not enabled for kernel replay, skipped\n", hook,
              handle);
  return nullptr;
}

std::shared_ptr<Group> replayedGroup(Context& c, void* handle, const char* hook) {
  std::lock_guard<std::mutex> lock(c.groupsMutex);
  return replayedGroupLocked(c, handle, hook);
}

// The hooks the runtime calls, each of the exact type it calls through. The
// create, alloc and read hooks frame themselves (they clean up after a
// failure); enable and disable are framed here.
unsigned long _enableEventGroupHook(void* group) {
  return runtimeCallFrame("enable hook",
                          [group] { return Context::enableEventGroupInternal(group); });
}
unsigned long _disableEventGroupHook(void* group) {
  return runtimeCallFrame("disable hook",
                          [group] { return Context::disableEventGroupInternal(group); });
}
unsigned long _readAllEventGroupHook(void* group) {
  return Context::readAllEventGroupInternal(group);
}
unsigned long _createEventGroupSetsHook(void** groups, uint64_t count, void* out) {
  return Context::CreateEventGroupSetsInternal(groups, count, out);
}
unsigned long _allocBufferHook() { return Context::allocBufferInternal(); }

// The library's cell for a set-made group.
void** newCell(Group* group) {
  auto** cell = static_cast<void**>(std::malloc(sizeof(void*)));
  if (cell == nullptr) std::abort();
  *cell = group;
  return cell;
}

}  // namespace

size_t replayPassCountForTesting() { return thisLaunch().passes.size(); }

// ---- sets --------------------------------------------------------------------------

ZRptiResult Context::createEventGroup(size_t size, const uint32_t* ids, std::vector<Group*>& made,
                                      uint32_t mode) {
  if (conversion == nullptr) {
    ZRPTI_LOG(4, "Internal error!\n");
    std::abort();
  }
  if (size < sizeof(uint32_t)) return made.empty() ? ZRPTI_ERROR_INVALID_EVENT_ID : ZRPTI_SUCCESS;
  for (size_t i = 0; i < size / sizeof(uint32_t); ++i) {
    std::string name;
    if (!eventIdToName(ids[i], name)) {
      ZRPTI_LOG(4, "Invalid event id!\n");
      return ZRPTI_ERROR_INVALID_EVENT_ID;
    }
    // First fit in creation order; a group that already has it absorbs it.
    const bool taken = std::any_of(made.begin(), made.end(),
                                   [&](Group* g) { return g->addEvent(name) == ZRPTI_SUCCESS; });
    if (taken) continue;
    const auto d = conversion->eventDomain.find(name);
    if (d == conversion->eventDomain.end()) {
      ZRPTI_LOG(4, "Failed to obtain domainId!\n");
      return ZRPTI_ERROR_INVALID_CONTEXT;
    }
    const auto block = domainIdToBlockMap.find(d->second);
    if (block == domainIdToBlockMap.end()) {
      ZRPTI_LOG(4, "Invalid domainId!\n");
      std::abort();
    }
    auto owned = std::make_shared<Group>(conversion.get(), &eventDict, mode);
    Group* group = owned.get();
    group->bind(d->second, block->second);
    made.push_back(group);
    groups.push_back(std::move(owned));
    if (group->addEvent(name) != ZRPTI_SUCCESS) {
      ZRPTI_LOG(4, "Failed to add event!\n");
      return ZRPTI_ERROR_INVALID_EVENT_ID;
    }
  }
  return made.empty() ? ZRPTI_ERROR_INVALID_EVENT_ID : ZRPTI_SUCCESS;
}

void Context::createEventGroupSet(const std::vector<Group*>& made,
                                  std::vector<std::map<uint32_t, Group*>>& sets) {
  for (Group* g : made) {
    const uint32_t domain = g->domainId.load(std::memory_order_acquire);
    auto pass = std::find_if(sets.begin(), sets.end(),
                             [&](const auto& set) { return set.count(domain) == 0; });
    if (pass == sets.end()) {
      sets.push_back({{domain, g}});
    } else {
      pass->emplace(domain, g);
    }
  }
}

ZRptiResult Context::createEventGroupSets(ZRctx_st*& ctx, size_t size, uint32_t* ids,
                                          ZRpti_EventGroupSets** out) {
  if (ids == nullptr || out == nullptr) return invalidParameter();
  std::lock_guard<std::mutex> lock(groupsMutex);
  auto record = std::make_unique<ZRpti_EventGroupSets>();
  *record = ZRpti_EventGroupSets{};
  uint32_t mode = ZRPTI_EVENT_COLLECTION_MODE_KERNEL;
  if (const auto entry = contextTable.find(ctx); entry != contextTable.end()) {
    mode = entry->second.first;
    if (entry->second.second == nullptr) contextTable.erase(entry);  // a mode placeholder
  }

  std::vector<Group*> made;
  if (const ZRptiResult r = createEventGroup(size, ids, made, mode); r != ZRPTI_SUCCESS) {
    // Never handed out: no cell, set or buffer refers to them, so the list
    // held the only reference.
    for (Group* g : made) deleteEventGroup(g);
    return r;
  }
  std::vector<std::map<uint32_t, Group*>> passes;
  createEventGroupSet(made, passes);
  if (passes.empty()) return ZRPTI_ERROR_INVALID_EVENT_ID;

  record->numSets = static_cast<uint32_t>(passes.size());
  record->sets = new ZRpti_EventGroupSet[passes.size()]();
  for (size_t k = 0; k < passes.size(); ++k) {
    ZRpti_EventGroupSet& set = record->sets[k];
    set.numEventGroups = static_cast<uint32_t>(passes[k].size());
    set.eventGroups = new ZRpti_EventGroup[passes[k].size()]();
    size_t slot = 0;
    for (const auto& [domain, g] : passes[k]) {
      contextTable.emplace(ctx, std::make_pair(mode, newCell(g)));
      set.eventGroups[slot++] = g;
    }
  }
  ZRpti_EventGroupSets* made_record = record.release();
  *out = made_record;
  groupSetTable.emplace(ctx, made_record);
  ZRPTI_LOG(1, "EventGroupSets(%p) created successfully!\n", static_cast<void*>(made_record));
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::metricGetRequiredEventGroupSets(ZRctx_st* ctx, uint32_t metric,
                                                     ZRpti_EventGroupSets** out) {
  if (ctx == nullptr) return ZRPTI_ERROR_INVALID_CONTEXT;
  if (out == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  uint32_t n = 0;
  if (const ZRptiResult r = metricGetNumEvents(metric, &n); r != ZRPTI_SUCCESS) return r;
  std::vector<uint32_t> ids(n);
  size_t size = sizeof(uint32_t) * n;
  if (const ZRptiResult r = metricEnumEvents(metric, &size, ids.data()); r != ZRPTI_SUCCESS)
    return r;
  return createEventGroupSets(ctx, size, ids.data(), out);
}

ZRptiResult Context::metricCreateEventGroupSets(ZRctx_st* ctx, size_t size, uint32_t* metrics,
                                                ZRpti_EventGroupSets** out) {
  if (ctx == nullptr) return ZRPTI_ERROR_INVALID_CONTEXT;
  if (metrics == nullptr || out == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  std::set<uint32_t> merged;
  for (size_t i = 0; i < size / sizeof(uint32_t); ++i) {
    std::vector<std::string> names;
    if (const ZRptiResult r = metricGetEvents(metrics[i], names); r != ZRPTI_SUCCESS) return r;
    std::vector<uint32_t> ids(names.size());
    size_t bytes = sizeof(uint32_t) * ids.size();
    if (const ZRptiResult r = metricEnumEvents(metrics[i], &bytes, ids.data()); r != ZRPTI_SUCCESS)
      return r;
    merged.insert(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(bytes / sizeof(uint32_t)));
  }
  std::vector<uint32_t> ids(merged.begin(), merged.end());
  return createEventGroupSets(ctx, sizeof(uint32_t) * ids.size(), ids.data(), out);
}

ZRptiResult Context::enableEventGroupSet(ZRpti_EventGroupSet* set) {
  if (set == nullptr) {
    ZRPTI_LOG(4, "enableEventGroupSet:Invalid parameter!\n");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  if (isReplayMode(set)) {
    std::lock_guard<std::mutex> lock(groupsMutex);
    if (!isLiveSetLocked(set)) {  // its record was destroyed since
      ZRPTI_LOG(3, "enableEventGroupSet:Invalid EventGroupSet!\n");
      return ZRPTI_ERROR_INVALID_PARAMETER;
    }
    registerReplayHooks(
        std::vector<void*>(set->eventGroups, set->eventGroups + set->numEventGroups));
    return ZRPTI_SUCCESS;
  }
  return enableEventGroupSetInternal(set);
}

ZRptiResult Context::enableEventGroupSetInternal(ZRpti_EventGroupSet* set) {
  std::lock_guard<std::mutex> lock(groupsMutex);
  // Looked up by address before it is read: a pointer kept after its record
  // was destroyed points at freed memory.
  if (!isLiveSetLocked(set)) {
    ZRPTI_LOG(3, "enableEventGroupSet:Invalid EventGroupSet!\n");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  if (set->numEventGroups == 0) return ZRPTI_SUCCESS;
  // Every check before any command, so a refused set is left as it was.
  for (uint32_t i = 0; i < set->numEventGroups; ++i) {
    Group* g = asGroup(set->eventGroups[i]);
    if (g->empty()) {
      ZRPTI_LOG(4, "eventGroup empty!\n");
      return ZRPTI_ERROR_NOT_READY;
    }
    if (getDomainStatus(g->domainId.load(std::memory_order_acquire)) == domainProfilingStatus::busy)
      return ZRPTI_ERROR_NOT_COMPATIBLE;
  }
  for (uint32_t i = 0; i < set->numEventGroups; ++i) {
    if (refusedOnVf(asGroup(set->eventGroups[i])->domainId.load(std::memory_order_acquire)) &&
        isVfDev() != 0) {
      ZRPTI_LOG(4, "in vf mode, do not support config CE/L2A/L2C/L2X perf counter!\n");
      return ZRPTI_ERROR_INVALID_OPERATION;
    }
  }
  for (uint32_t i = 0; i < set->numEventGroups; ++i) {
    Group* g = asGroup(set->eventGroups[i]);
    g->configure();
    g->enable();
    g->replayHolder = 0;  // the client's
    g->setCollectMode();
    markDomain(g->domainId.load(std::memory_order_acquire), domainProfilingStatus::busy);
  }
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::disableEventGroupSet(ZRpti_EventGroupSet* set) {
  if (set == nullptr) {
    ZRPTI_LOG(4, "disableEventGroupSet:Invalid parameter!\n");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  if (isReplayMode(set)) return ZRPTI_SUCCESS;
  return disableEventGroupSetInternal(set);
}

ZRptiResult Context::disableEventGroupSetInternal(ZRpti_EventGroupSet* set) {
  std::lock_guard<std::mutex> lock(groupsMutex);
  if (!isLiveSetLocked(set)) {
    ZRPTI_LOG(3, "disableEventGroupSet:Invalid EventGroupSet!\n");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  for (uint32_t i = 0; i < set->numEventGroups; ++i) {
    Group* g = asGroup(set->eventGroups[i]);
    if (g == nullptr) return invalidParameter();
    g->disable();
    g->replayHolder = 0;
    markDomain(g->domainId.load(std::memory_order_acquire), domainProfilingStatus::free);
  }
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::destroyEventGroupSets(ZRpti_EventGroupSets* sets) {
  if (sets == nullptr) return invalidParameter();
  std::vector<std::shared_ptr<Group>> retired;
  {
    std::lock_guard<std::mutex> lock(groupsMutex);
    const auto entry = std::find_if(groupSetTable.begin(), groupSetTable.end(),
                                    [&](const auto& e) { return e.second == sets; });
    if (entry == groupSetTable.end()) {
      ZRPTI_LOG(4, "Invalid EventGroupSets!\n");
      return ZRPTI_ERROR_INVALID_PARAMETER;
    }
    for (uint32_t s = 0; s < sets->numSets; ++s) {
      for (uint32_t i = 0; i < sets->sets[s].numEventGroups; ++i) {
        Group* g = asGroup(sets->sets[s].eventGroups[i]);
        if (g->enabled.load(std::memory_order_acquire) == 1) {
          ZRPTI_LOG(4, "EventGroup %p is enabled!\n", static_cast<void*>(g));
          return ZRPTI_ERROR_INVALID_OPERATION;
        }
      }
    }
    freeEventGroupSetsResources(sets, retired);
    groupSetTable.erase(entry);
    ZRPTI_LOG(1, "EventGroupSets(%p) destroy successfully!\n", static_cast<void*>(sets));
    delete sets;
  }
  retireGroups(retired);
  return ZRPTI_SUCCESS;
}

void Context::freeEventGroupSetsResources(ZRpti_EventGroupSets* sets,
                                          std::vector<std::shared_ptr<Group>>& retired) {
  for (uint32_t s = 0; s < sets->numSets; ++s) {
    ZRpti_EventGroupSet& set = sets->sets[s];
    for (uint32_t i = 0; i < set.numEventGroups; ++i) {
      Group* g = asGroup(set.eventGroups[i]);
      const auto entry = contextEntryOf(g);
      if (entry == contextTable.end()) continue;
      retired.push_back(deleteEventGroup(g));
      std::free(entry->second.second);
      contextTable.erase(entry);
    }
    delete[] set.eventGroups;
    set.eventGroups = nullptr;
  }
  delete[] sets->sets;
  sets->sets = nullptr;
}

bool Context::isLiveSetLocked(const ZRpti_EventGroupSet* set) const {
  // Compared as addresses, never dereferenced.
  for (const auto& [ctx, record] : groupSetTable) {
    if (record == nullptr || record->sets == nullptr) continue;
    for (uint32_t k = 0; k < record->numSets; ++k)
      if (&record->sets[k] == set) return true;
  }
  return false;
}

void Context::dropFromSets(const Group* group) {
  for (auto& [ctx, record] : groupSetTable) {
    for (uint32_t s = 0; s < record->numSets; ++s) {
      ZRpti_EventGroupSet& set = record->sets[s];
      auto* end = std::remove(set.eventGroups, set.eventGroups + set.numEventGroups,
                              static_cast<void*>(const_cast<Group*>(group)));
      set.numEventGroups = static_cast<uint32_t>(end - set.eventGroups);
      if (set.numEventGroups == 0) {
        delete[] set.eventGroups;
        set.eventGroups = nullptr;
      }
    }
  }
}

bool Context::freeEventGroupResources(ZRpti_EventGroupSets* sets, void* handle) {
  if (sets == nullptr) return false;
  Group* group = asGroup(handle);
  std::shared_ptr<Group> listed;
  {
    std::lock_guard<std::mutex> lock(groupsMutex);
    bool held = false;
    for (uint32_t s = 0; s < sets->numSets && !held; ++s) {
      const ZRpti_EventGroupSet& set = sets->sets[s];
      held = std::find(set.eventGroups, set.eventGroups + set.numEventGroups, handle) !=
             set.eventGroups + set.numEventGroups;
    }
    if (!held) return false;
    if (group->enabled.load(std::memory_order_acquire) == 1) {
      ZRPTI_LOG(4, "EventGroup %p is enabled!\n", handle);
      return false;
    }
    listed = deleteEventGroup(group);
    dropFromSets(group);
    const auto entry = contextEntryOf(group);
    if (entry != contextTable.end()) {
      std::free(entry->second.second);
      contextTable.erase(entry);
    }
  }
  ZRPTI_LOG(1, "EventGroup(%p) destroy successfully!\n", handle);
  retireGroups({std::move(listed)});
  return true;
}

bool Context::eventGroupIsDisabled(ZRpti_EventGroupSets* sets) {
  if (sets == nullptr) return true;
  std::lock_guard<std::mutex> lock(groupsMutex);
  for (uint32_t s = 0; s < sets->numSets; ++s) {
    for (uint32_t i = 0; i < sets->sets[s].numEventGroups; ++i) {
      void* g = sets->sets[s].eventGroups[i];
      if (asGroup(g)->enabled.load(std::memory_order_acquire) == 1) {
        ZRPTI_LOG(4, "EventGroup %p is enabled!\n", g);
        return false;
      }
    }
  }
  return true;
}

// ---- collection modes and kernel replay --------------------------------------------

namespace {

constexpr char kPlaceholderLog[] = "context not belong to zrContext_, add context into zrContext_!";

}  // namespace

ZRptiResult Context::setEventCollectionMode(ZRctx_st* ctx, ZRpti_EventCollectionMode mode) {
  if (static_cast<uint32_t>(mode) > ZRPTI_EVENT_COLLECTION_MODE_KERNEL)
    return ZRPTI_ERROR_NOT_SUPPORTED;
  std::lock_guard<std::mutex> lock(groupsMutex);
  if (kernelReplay[ctx]) return ZRPTI_ERROR_INVALID_OPERATION;
  const auto [first, last] = contextTable.equal_range(ctx);
  if (first == last) {
    contextTable.emplace(ctx, std::make_pair(static_cast<uint32_t>(mode), nullptr));
    ZRPTI_LOG(2, "%s\n", kPlaceholderLog);
    return ZRPTI_SUCCESS;
  }
  for (auto it = first; it != last; ++it) {
    it->second.first = mode;
    if (it->second.second != nullptr)
      asGroup(*it->second.second)->mode.store(mode, std::memory_order_relaxed);
  }
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::enableKernelReplayMode(ZRctx_st* ctx) {
  std::lock_guard<std::mutex> lock(groupsMutex);
  kernelReplay[ctx] = true;
  SetReplayModeCommand(ctx, true).submit();
  const auto [first, last] = contextTable.equal_range(ctx);
  if (first == last) {
    contextTable.emplace(ctx,
                         std::make_pair(uint32_t{ZRPTI_EVENT_COLLECTION_MODE_KERNEL}, nullptr));
    ZRPTI_LOG(2, "%s\n", kPlaceholderLog);
    return ZRPTI_SUCCESS;
  }
  for (auto it = first; it != last; ++it) {
    it->second.first = ZRPTI_EVENT_COLLECTION_MODE_KERNEL;
    if (it->second.second != nullptr)
      asGroup(*it->second.second)
          ->mode.store(ZRPTI_EVENT_COLLECTION_MODE_KERNEL, std::memory_order_relaxed);
  }
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::disableKernelReplayMode(ZRctx_st* ctx) {
  {
    std::lock_guard<std::mutex> lock(groupsMutex);
    const auto [first, last] = contextTable.equal_range(ctx);
    if (first == last) return ZRPTI_ERROR_INVALID_CONTEXT;
    for (auto it = first; it != last; ++it) {
      it->second.first = ZRPTI_EVENT_COLLECTION_MODE_KERNEL;
      if (it->second.second == nullptr) continue;
      Group* g = asGroup(*it->second.second);
      g->mode.store(ZRPTI_EVENT_COLLECTION_MODE_KERNEL, std::memory_order_relaxed);
      g->disable();
      // A launch that enabled it holds it no more: its disable hook leaves the
      // block to whoever enables it next.
      g->replayHolder = 0;
      markDomain(g->domainId.load(std::memory_order_acquire), domainProfilingStatus::free);
    }
    SetReplayModeCommand(ctx, false).submit();
    kernelReplay[ctx] = false;
  }
  // The context's launches no longer replay its groups: should replay come
  // back on, a read must not take the values of a launch before this one.
  dropReplayBuffers(ctx);
  return ZRPTI_SUCCESS;
}

bool Context::setReplayMode(ZRctx_st* ctx, bool flag) {
  SetReplayModeCommand(ctx, flag).submit();
  return true;
}

bool Context::isReplayMode(void* group) {
  std::lock_guard<std::mutex> lock(groupsMutex);
  return isReplayModeLocked(asGroup(group));
}

bool Context::isReplayModeLocked(const Group* group) {
  const auto entry = contextEntryOf(group);
  if (entry == contextTable.end()) return false;
  return kernelReplay[entry->first];
}

bool Context::isReplayMode(ZRpti_EventGroupSet* set) {
  std::lock_guard<std::mutex> lock(groupsMutex);
  bool replay = false;
  for (const auto& [ctx, record] : groupSetTable) {
    if (record->sets == nullptr) continue;
    if (set >= record->sets && set < record->sets + record->numSets) replay = kernelReplay[ctx];
  }
  return replay;
}

ZRptiResult Context::registerEnableHook(ZrptiEnableHook fn, void* arg) {
  runtime().zrRegisterZrptiEnableHook(fn, arg);
  ZRPTI_LOG(1, "register enable success!\n");
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::registerDisableHook(ZrptiGroupHook fn) {
  runtime().zrRegisterZrptiDisableHook(fn);
  ZRPTI_LOG(1, "register disable success!\n");
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::registerReadHook(ZrptiGroupHook fn) {
  runtime().zrRegisterZrptiReadHook(fn);
  ZRPTI_LOG(1, "register read success!\n");
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::registerStoreHook(ZrptiGroupHook fn) {
  runtime().zrRegisterZrptiStoreHook(fn);
  ZRPTI_LOG(1, "register store success!\n");
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::registerCreateHook(ZrptiCreateHook fn) {
  runtime().zrRegisterZrptiCreateHook(fn);
  ZRPTI_LOG(1, "register create eventGroupSet success!\n");
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::registerAllocBuffHook(ZrptiAllocBuffHook fn) {
  runtime().zrRegisterZrptiAllocBuffHook(fn);
  ZRPTI_LOG(1, "register alloc buff success!\n");
  return ZRPTI_SUCCESS;
}

void Context::registerReplayHooks(const std::vector<void*>& list) {
  // Each handle was found live under this same hold of groupsMutex.
  for (void* g : list)
    if (const std::shared_ptr<Group> held = findGroupLocked(g)) held->replayRegistered = true;
  // Registered when the range profiler gives the hooks back.
  if (rangeHooksHeld) return;
  // Held across the runtime calls: the runtime never calls a hook from
  // inside a registration.
  registerCreateHook(&_createEventGroupSetsHook);
  registerAllocBuffHook(&_allocBufferHook);
  for (void* g : list) {
    registerEnableHook(&_enableEventGroupHook, g);
    registerReadHook(&_readAllEventGroupHook);
    registerDisableHook(&_disableEventGroupHook);
  }
}

namespace {

// groupsMutex held: the live groups enabled for replay, in creation order.
std::vector<void*> replayGroupsLocked(const Context& c) {
  std::vector<void*> live;
  for (const std::shared_ptr<Group>& g : c.groups)
    if (g->replayRegistered) live.push_back(g.get());
  return live;
}

}  // namespace

void Context::withdrawReplayRegistrationsLocked(
    const std::vector<std::shared_ptr<Group>>& retired) {
  for (const std::shared_ptr<Group>& g : retired) {
    if (!g->replayRegistered) continue;
    skippedHandles().erase(g.get());  // the address may be a new group's next
    if (!rangeHooksHeld) registerEnableHook(nullptr, g.get());
  }
}

void Context::takeHooksForRange() {
  {
    std::lock_guard<std::mutex> lock(groupsMutex);
    rangeHooksHeld = true;
    g_handovers.fetch_add(1, std::memory_order_relaxed);
    if (!replayGroupsLocked(*this).empty()) registerEnableHook(nullptr, nullptr);
  }
  dropReplayBuffers(nullptr);
}

void Context::giveBackHooksFromRange() {
  {
    std::lock_guard<std::mutex> lock(groupsMutex);
    rangeHooksHeld = false;
    g_handovers.fetch_add(1, std::memory_order_relaxed);
    // The range profiler's null registrations emptied the enable list and
    // cleared the read and disable hooks.
    if (const std::vector<void*> live = replayGroupsLocked(*this); !live.empty())
      registerReplayHooks(live);
  }
  // A launch between those null registrations and these ran no replay.
  dropReplayBuffers(nullptr);
}

bool Context::rangeHoldsHooks() {
  std::lock_guard<std::mutex> lock(groupsMutex);
  return rangeHooksHeld;
}

void Context::dropReplayBuffers(ZRctx_st* ctx) {
  std::vector<const void*> handles;
  if (ctx != nullptr) {
    std::lock_guard<std::mutex> lock(groupsMutex);
    const auto [first, last] = contextTable.equal_range(ctx);
    for (auto it = first; it != last; ++it)
      if (it->second.second != nullptr) handles.push_back(*it->second.second);
    if (handles.empty()) return;
  }
  // groupsMutex never nests with bufferMutex. The buffers are freed outside
  // it.
  replay_buffer_map_t dropped;
  std::lock_guard<std::mutex> lock(bufferMutex);
  if (ctx == nullptr) {
    dropped.swap(replayBuffers);
    return;
  }
  for (const void* h : handles) {
    const auto it = replayBuffers.find(const_cast<void*>(h));
    if (it != replayBuffers.end()) dropped.insert(replayBuffers.extract(it));
  }
}

namespace {

// The create hook's work: the passes of the groups the launch may touch. A
// launch that passes the checks starts here: its state replaces what the
// thread's last launch left. A refused one has no later hook.
ZRptiResult formReplayPasses(Context& c, void** handles, uint64_t count, void* out) {
  if (count == 0) return ZRPTI_ERROR_INVALID_EVENT_ID;
  if (handles == nullptr || out == nullptr) return invalidParameter();
  for (uint64_t i = 0; i < count; ++i) {
    if (handles[i] == nullptr) return invalidParameter();
  }
  replay_launch_t& launch = thisLaunch();
  std::lock_guard<std::mutex> lock(c.groupsMutex);
  std::vector<Group*> list;
  for (uint64_t i = 0; i < count; ++i) {
    // Alive to the end: groupsMutex is held.
    if (const std::shared_ptr<Group> g = replayedGroupLocked(c, handles[i], "create"))
      list.push_back(g.get());
  }
  if (list.empty()) return ZRPTI_ERROR_INVALID_PARAMETER;  // nothing left to replay
  std::vector<std::map<uint32_t, Group*>> passes;
  Context::createEventGroupSet(list, passes);
  // The runtime's table is extended in a copy and both are swapped in at the
  // end, so a failed allocation leaves neither half written.
  auto& table = *static_cast<ReplayPassTable*>(out);
  ReplayPassTable tableNext = table;
  ReplayPassTable own;
  for (size_t k = 0; k < passes.size(); ++k) {
    for (const auto& [domain, g] : passes[k]) {
      own[static_cast<int>(k)].push_back(g);
      tableNext[static_cast<int>(k)].push_back(g);
    }
  }
  table.swap(tableNext);
  launch.passes.swap(own);
  launch.buffers.clear();
  launch.enabled.clear();
  launch.handovers = g_handovers.load(std::memory_order_relaxed);
  return ZRPTI_SUCCESS;
}

// The alloc hook's work: a buffer for every group of the passes this
// launch's create hook formed, each in place of that group's last one. Other
// groups' buffers stay as they are.
ZRptiResult allocReplayBuffers(Context& c) {
  replay_launch_t& launch = thisLaunch();
  ReplayPassTable passes;
  passes.swap(launch.passes);
  launch.buffers.clear();
  // Sized outside bufferMutex, a leaf: the counts take the groups mutex and
  // the group's events mutex.
  Context::replay_buffer_map_t fresh;
  for (const auto& [pass, handles] : passes) {
    for (void* handle : handles) {
      std::vector<uint32_t> ids;
      size_t instances = 0;
      if (const std::shared_ptr<Group> g = c.findGroup(handle)) {
        if (!c.groupEventIds(g.get(), ids)) ids.clear();
        instances = g->getBloundInstanceCount();
      } else {
        Context::invalidGroup();  // sized 0 x 0
      }
      Context::replay_buffer_t buffer = newReplayBuffer(instances, ids);
      ZRPTI_LOG(1, "allocBuff: eventGroup=%p, eventGroupBuffer=%p, size=%d\n\n", handle,
                static_cast<void*>(buffer.get()), static_cast<int>(instances * ids.size()));
      fresh[handle] = std::move(buffer);
    }
  }
  for (const auto& [handle, buffer] : fresh)
    launch.buffers.emplace_back(handle, bufferGeneration(buffer.get()));
  // The buffers replaced (and the fresh ones, when none is put in place) are
  // freed with `fresh` and `unused`, outside bufferMutex.
  Context::replay_buffer_map_t unused;
  {
    std::lock_guard<std::mutex> lock(c.bufferMutex);
    if (g_handovers.load(std::memory_order_relaxed) == launch.handovers) {
      // Node by node: nothing is allocated under the lock.
      while (!fresh.empty()) {
        auto placed = c.replayBuffers.insert(fresh.extract(fresh.begin()));
        if (placed.inserted) continue;
        std::swap(placed.position->second, placed.node.mapped());
        unused.insert(std::move(placed.node));
      }
      return ZRPTI_SUCCESS;
    }
  }
  ZRPTI_LOG(1,
            "alloc hook: the range profiler took or gave back the hooks since the launch began, "
            "no buffer made\n");
  launch.buffers.clear();
  return ZRPTI_SUCCESS;
}

// Runs a create or alloc hook's work; when it fails, drops every buffer: the
// launch collects nothing, and the launches before it are not the last to
// have replayed the groups. Dropped after groupsMutex was released: it never
// nests with bufferMutex.
template <typename Work>
ZRptiResult replayOrDropBuffers(const char* hook, Work work) {
  Context* c = nullptr;
  const ZRptiResult r = runtimeCallFrame(hook, [&] {
    c = Context::getInstance();
    return work(*c);
  });
  if (r != ZRPTI_SUCCESS && c != nullptr) replaceReplayBuffers(*c, {});
  return r;
}

}  // namespace

ZRptiResult Context::CreateEventGroupSetsInternal(void** handles, uint64_t count, void* out) {
  return replayOrDropBuffers("create hook",
                             [&](Context& c) { return formReplayPasses(c, handles, count, out); });
}

ZRptiResult Context::allocBufferInternal() {
  return replayOrDropBuffers("alloc hook", allocReplayBuffers);
}

ZRptiResult Context::enableEventGroupInternal(void* handle) {
  if (handle == nullptr) return invalidParameter();
  Context* c = getInstance();
  const std::shared_ptr<Group> g = replayedGroup(*c, handle, "enable");
  if (g == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  replay_launch_t& launch = thisLaunch();
  // The range profiler drives the blocks since the launch began.
  if (g_handovers.load(std::memory_order_relaxed) != launch.handovers) {
    ZRPTI_LOG(1,
              "enable hook: the range profiler took or gave back the hooks since the launch "
              "began, EventGroup(%p) not enabled\n",
              handle);
    return ZRPTI_ERROR_HARDWARE_BUSY;
  }
  // Listed first, so that nothing can fail once the group is enabled: should
  // the enable fail after switching the block on, the disable hook still
  // finds it (it acts only while the group's holder is this token).
  const uint64_t token = g_nextHolder.fetch_add(1, std::memory_order_relaxed);
  launch.enabled.emplace_back(handle, token);
  const ZRptiResult r = c->enableHeldGroup(handle, g, token);
  if (r != ZRPTI_SUCCESS) launch.enabled.pop_back();
  return r;
}

ZRptiResult Context::disableEventGroupInternal(void* handle) {
  if (handle == nullptr) return invalidParameter();
  Context* c = getInstance();
  const std::shared_ptr<Group> g = replayedGroup(*c, handle, "disable");
  if (g == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  replay_launch_t& launch = thisLaunch();
  // A group this launch did not enable (its enable hook was refused, the
  // domain busy) stops nothing: the block counts for whoever holds it.
  const uint64_t token = listed(launch.enabled, handle);
  if (token == 0) return ZRPTI_SUCCESS;
  std::erase(launch.enabled, launch_list_t::value_type(handle, token));
  // Nor one that is no longer this launch's (replay was turned off since,
  // which disabled it, and another launch or the client may have enabled it
  // again).
  return c->disableHeldGroup(handle, g, token);
}

namespace {

// The read hook's work: the group's events read into the buffer this
// launch's alloc hook made for it, when that buffer still stands and this
// launch's enable hook enabled the group and holds it still. Anything else
// leaves every buffer as it is.
void fillReplayBuffer(Context* c, void* handle) {
  const replay_launch_t& launch = thisLaunch();
  // The group, held to the end so the handle's address is not reused for
  // another group before the buffer it keys is written.
  std::shared_ptr<Group> g;
  {
    std::lock_guard<std::mutex> lock(c->groupsMutex);
    g = replayedGroupLocked(*c, handle, "read");
    if (g == nullptr) return;
    const uint64_t token = listed(launch.enabled, handle);
    if (token == 0 || g->replayHolder != token) return;
  }
  const uint64_t generation = listed(launch.buffers, handle);
  if (generation == 0) return;
  // The events the buffer was made for, whatever the group holds now.
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(c->bufferMutex);
    const auto it = c->replayBuffers.find(handle);
    if (it == c->replayBuffers.end()) {
      ZRPTI_LOG(4, "No replay buffer for EventGroup(%p)!\n", handle);
      return;
    }
    // Replaced since (another launch's alloc hook, or dropped): that
    // launch's values or none, never this one's.
    if (bufferGeneration(it->second.get()) != generation) return;
    const uint64_t* own = bufferIds(it->second.get());
    ids.assign(own, own + it->second[kReplayEvents]);
  }
  const size_t n = g->getBloundInstanceCount();
  // The hardware is read into a scratch array first: that read takes the
  // group's eventsMutex and ctxMutex_ and calls the runtime, and bufferMutex
  // is a leaf held across none of that (zrpti_profiler.h).
  const size_t k = ids.size();
  std::vector<uint64_t> scratch(n * k);
  size_t size = sizeof(uint64_t) * scratch.size();
  size_t idsSize = sizeof(uint32_t) * k;
  size_t numRead = 0;
  if (k == 0 || c->readAllEventNormal(g, ZRPTI_EVENT_READ_FLAG_NONE, &size, scratch.data(),
                                      &idsSize, ids.data(), &numRead) != ZRPTI_SUCCESS)
    return;
  std::lock_guard<std::mutex> lock(c->bufferMutex);
  const auto it = c->replayBuffers.find(handle);
  // Replaced meanwhile (another launch's alloc hook), even by one for the
  // same events: that launch fills its own, and these values are not its.
  if (it == c->replayBuffers.end() || bufferGeneration(it->second.get()) != generation) return;
  uint64_t* buffer = it->second.get();
  // Fewer instances now than when it was made: the rest stay unfilled and
  // the buffer is not marked, so nothing of it reads as collected.
  if (n < buffer[kReplayInstances]) return;
  const size_t instances = buffer[kReplayInstances];
  for (size_t i = 0; i < instances; ++i)
    for (size_t e = 0; e < k; ++e) buffer[kReplayHeader + i * k + e] = scratch[i * k + e];
  buffer[kReplayCollected] = 1;
}

}  // namespace

// The read hook reports success whatever happened; a group it could not
// read (a failure included) keeps its buffer unfilled, which reads as nothing
// collected.
ZRptiResult Context::readAllEventGroupInternal(void* handle) {
  runtimeCallFrame("read hook", [handle] {
    fillReplayBuffer(getInstance(), handle);
    return ZRPTI_SUCCESS;
  });
  return ZRPTI_SUCCESS;
}

namespace {

// The replay read: the values the read hook copied into the group's replay
// buffer after the last launch. bufferMutex is taken at the first buffer
// lookup and held to the end of the read.
class ReplaySource final : public EventValueSource {
 public:
  explicit ReplaySource(Context& c) : ctx_(c) {}

  // The group's event ids now: an id it does not hold is refused as in the
  // plain read.
  bool attach(Group& group) override {
    handle_ = &group;
    return ctx_.groupEventIds(&group, ids_);
  }
  ZRptiResult open() override {
    if (buffer_ != nullptr) return ZRPTI_SUCCESS;
    if (!lock_.owns_lock()) lock_ = std::unique_lock<std::mutex>(ctx_.bufferMutex);
    const auto it = ctx_.replayBuffers.find(handle_);
    if (it == ctx_.replayBuffers.end()) {
      ZRPTI_LOG(4, "No replay buffer for EventGroup(%p)!\n", static_cast<void*>(handle_));
      return ZRPTI_ERROR_NOT_READY;
    }
    if (it->second[kReplayCollected] == 0) return notCollected();
    buffer_ = it->second.get();
    return ZRPTI_SUCCESS;
  }
  ZRptiResult fetch(uint32_t id, const std::string& name, size_t n, uint64_t* out) override {
    if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) {
      ZRPTI_LOG(4, "Invalid parameter! The event name (%s) does not exist in the current group\n",
                name.c_str());
      return ZRPTI_ERROR_INVALID_PARAMETER;
    }
    if (const ZRptiResult r = open(); r != ZRPTI_SUCCESS) return r;
    // The column of the event the launch measured under this id: an event
    // added since, or more instances than it measured, have no value.
    const size_t events = buffer_[kReplayEvents];
    const uint64_t* own = bufferIds(buffer_);
    const auto e = static_cast<size_t>(std::find(own, own + events, uint64_t{id}) - own);
    if (e == events || n > buffer_[kReplayInstances]) return notCollected();
    for (size_t i = 0; i < n; ++i) out[i] = buffer_[kReplayHeader + i * events + e];
    return ZRPTI_SUCCESS;
  }

 private:
  ZRptiResult notCollected() const {
    ZRPTI_LOG(4, "The last launch did not collect EventGroup(%p)!\n", static_cast<void*>(handle_));
    return ZRPTI_ERROR_NOT_READY;
  }

  Context& ctx_;
  Group* handle_ = nullptr;
  std::vector<uint32_t> ids_;
  std::unique_lock<std::mutex> lock_;
  const uint64_t* buffer_ = nullptr;
};

}  // namespace

ZRptiResult Context::readEventReplay(const std::shared_ptr<Group>& g, ZRpti_ReadEventFlags flags,
                                     uint32_t id, size_t* size, uint64_t* values) {
  ReplaySource source(*this);
  return readEventFrom(source, g, flags, id, size, values);
}

ZRptiResult Context::readAllEventReplay(const std::shared_ptr<Group>& g, ZRpti_ReadEventFlags,
                                        size_t* size, uint64_t* values, size_t* idsSize,
                                        const uint32_t* ids, size_t* numRead) {
  ReplaySource source(*this);
  return readAllEventFrom(source, g, size, values, idsSize, ids, numRead);
}

}  // namespace zrpti
