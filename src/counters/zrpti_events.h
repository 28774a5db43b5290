// One event group: named catalogue events counted by one hardware block, the
// counters they need, and the commands that program, start, stop, zero and
// read that block. The handle the event API hands out is the Group*. Groups
// are made, bound and destroyed only by the Context (zrpti_events.cpp for
// single groups, zrpti_event_sets.cpp for sets and kernel replay).
//
// Thread safety: the events map is guarded by eventsMutex, the counter list
// by countersMutex; no call takes one of them under the other, and only the
// fork handler holds both (their order: zrpti_profiler.h). The
// binding (domain and block fields) is written once, under the Context's
// groupsMutex, before domainId is published with a release store; readers
// load domainId (acquire) first. enabled, mode and profileAll are atomics:
// API threads and the runtime's hook threads write them.
//
// Lifetime: the Context owns each group by shared_ptr, and every call holds
// the group it found alive by such a reference (Context::findGroup) to its
// end, so a concurrent destroy only unlists the group; the last reference
// frees it. Events are shared the same way and never change once made: a
// read holds the event it reads, so remove and remove-all only unlist it
// and no read ever sees an event freed or altered under it. A group out of
// the Context's list is reachable only by the calls still holding it, so
// whatever walks the list (under groupsMutex) sees every group it must.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "counters/zrpti_dict.h"
#include "counters/zrpti_profiler.h"
#include "zrplatform/zr_profiler_abi.h"
#include "zrpti/zrpti_result.h"

namespace zrpti {

// The domain id of a group that holds no event yet.
inline constexpr uint32_t kUnboundDomain = 9;

class Group {
 public:
  // Scratch arrays for one runtime call: n counter ids and n values, zeroed.
  struct CounterInfo {
    explicit CounterInfo(size_t n) : ids(new uint32_t[n]()), values(new uint64_t[n]()) {}
    std::unique_ptr<uint32_t[]> ids;
    std::unique_ptr<uint64_t[]> values;
  };

  // The DPC ids a read covers.
  struct dpc_list_t {
    uint8_t count = 0;
    uint8_t ids[8] = {};
  };

  // An unbound group (domain 9, no block) over the Context's catalogue.
  Group(const Context::constEventMetricInfo* info, const EventDict* dict, uint32_t collectionMode);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Copies the block type and maximum counters of the domain's block (the
  // instance counts are read from the domain table when needed) and
  // publishes the domain id. Called
  // once, under groupsMutex (or before the group is shared).
  void bind(uint32_t domain, const block_t& block);

  ZRptiResult addEvent(const std::string& name);
  bool addKqEvent(const counter_t& counter);
  bool addKqEvent(const std::vector<const counter_t*>& list);
  ZRptiResult removeEvent(const std::string& name);
  ZRptiResult removeAllEvents();
  // The event, held for as long as the caller keeps it; null when absent.
  std::shared_ptr<const Event> getEvent(const std::string& name);
  void getEvent(std::vector<std::string>& names);
  // Takes ownership of `event`.
  void setEvent(const std::string& name, Event* event);
  // -1: the name has no counter expression; else 0, with the expression in
  // `text` and `basic` true when it names one hardware counter.
  int isBasicEvent(const std::string& name, std::string& text, bool& basic) const;
  bool getDomainIdFromEventName(const std::string& name, uint32_t& domain) const;
  bool empty();
  size_t getEventCount();
  // The domain's instance count - 1, from the domain table; -1 while unbound.
  int getMaxBlockId() const;
  // 1 when only instance 0 is profiled; else the domain's bound count. An
  // unbound group logs and answers 4.
  uint32_t getBloundInstanceCount() const;
  ZRptiResult getDpcId(uint8_t* count, uint8_t* ids) const;

  void configure();
  void enable();
  void disable();
  void reset();
  void setCollectMode();
  // The event on one instance, summed over the domain's DPCs. Throws what
  // the formula engine throws.
  uint64_t read(const Event* event, uint8_t instance, const std::vector<counter_t>& counters);
  // read() with the DPC list and scratch arrays supplied by the caller, so a
  // read of many instances looks them up and allocates them once. The values
  // are zeroed before each runtime read: the runtime writes only the
  // counters it has, and an unanswered one must read 0, not an earlier value.
  void fetchDpcs(dpc_list_t& dpcs) const;
  uint64_t readOn(const Event* event, uint8_t instance, const std::vector<counter_t>& counters,
                  const dpc_list_t& dpcs, CounterInfo& info);
  // One value per instance 0 .. count-1. A formula-engine failure is 7.
  ZRptiResult readEvent(const std::string& name, uint8_t count, uint64_t* out);
  uint64_t getCounter(const Event* event, const std::vector<counter_t>& counters,
                      const _zrProfilerGetProp& record) const;

  void constructConfigEventProp(const std::vector<counter_t>& counters, uint32_t profileAllFlag,
                                CounterInfo& info, _zrProfilerConfigProp& prop) const;
  void constructGetEventProp(uint8_t dpc, uint8_t instance, const std::vector<counter_t>& counters,
                             CounterInfo& info, _zrProfilerGetProp& prop) const;
  void constructControlEventProp(_zrProfilerControlProp& prop) const;

  std::atomic<uint32_t> profileAll{1};
  std::map<std::string, std::shared_ptr<const Event>> events;  // guarded by eventsMutex
  std::mutex eventsMutex;
  std::vector<counter_t> counters;  // guarded by countersMutex
  std::mutex countersMutex;
  const Context::constEventMetricInfo* conversion;
  std::atomic<uint32_t> mode;
  std::atomic<uint32_t> domainId{kUnboundDomain};
  uint32_t blockType = 0;
  uint8_t maxCounters = 0;
  const EventDict* eventDict;
  const std::map<std::string, uint32_t>* eventDomains;
  std::atomic<uint32_t> enabled{0};
  // Enabled for kernel replay by its client: the runtime's hooks touch only
  // groups with this mark. It is the object's, so it dies with the group and
  // a group made later at the same address starts without it, whatever the
  // runtime still lists for that address. Guarded by the Context's
  // groupsMutex.
  bool replayRegistered = false;
  // The token of the kernel-replay launch whose enable hook enabled the group
  // and holds it now; 0 while disabled or enabled by the client. A launch's
  // read and disable hooks act only on a group it still holds, so a launch
  // whose enable was undone (replay turned off) never stops or reads the block
  // for a later one. Guarded by the Context's groupsMutex.
  uint64_t replayHolder = 0;
};

// Where the values of a read come from: the hardware for the plain read,
// the replay buffer the runtime's read hook filled for the replay read.
// Context::readEventFrom and readAllEventFrom do everything around it.
class EventValueSource {
 public:
  virtual ~EventValueSource() = default;
  // Whether `group` can be read from here; false refuses it as a dead handle.
  virtual bool attach(Group& group) = 0;
  // Before the first value of a read-all; non-zero refuses the read.
  virtual ZRptiResult open() { return ZRPTI_SUCCESS; }
  // The event's values on instances 0 .. n-1 into out[0 .. n-1]. A failure
  // may leave part of them written: the reads stage every value, so that a
  // refused read writes none.
  virtual ZRptiResult fetch(uint32_t id, const std::string& name, size_t n, uint64_t* out) = 0;
};

// The refusal of a missing or malformed argument: "Invalid parameter!" at
// level 4, and ZRPTI_ERROR_INVALID_PARAMETER.
ZRptiResult invalidParameter();
// An allocation that failed: "Out of memory!" at level 4, and
// ZRPTI_ERROR_OUT_OF_MEMORY.
ZRptiResult outOfMemory();

// The size check both forms of readAllEvent make once the group is known:
// k := the whole ids in idsSize bytes; `instances` x k values must fit in
// `size` bytes, a product past 64 bits never does. Writes nothing.
ZRptiResult checkReadAllSizes(size_t instances, size_t idsSize, size_t size, size_t& k);

}  // namespace zrpti

// Fixed: ZRPTI_ERROR_API_NOT_IMPLEMENTED; reads nothing, builds nothing.
ZRptiResult zrptiKernelReplaySubscribeUpdateImpl();
