// The counter context: the process-wide object behind every event, metric,
// event-group, perf-counter and range-profiler operation. It is made on first
// use (getInstance) from a snapshot of the catalogue and the device's
// topology, lives until process exit and is never rebuilt.
//
// Who defines what: creation (with the rewrite of the domain table),
// topology and the chip name in zrpti_profiler.cpp; the metric dictionary
// and the metric operations in zrpti_metrics.cpp; groups, sets and reads in
// zrpti_events.cpp and zrpti_event_sets.cpp; perf counters in
// zrpti_target.cpp and zrpti_readout.cpp.
//
// Thread safety: getInstance takes ctxMutex_ for its whole call, creation
// included. After creation the snapshot, both dictionaries, the masks,
// isVfDev_ and the rewritten domain table only are read, without a lock. The
// other members are guarded as noted on them.
//
// Lock order of the counters and the range profiler (the one place it is
// written; core/zrpti_fork.h places it in the library's): a lock on the left
// may be held while taking one on its right, never the other way round.
//   sessionMutex -> the session's mutex (profiler/zrpti_profiling.h)
//   sessionMutex, the session's mutex, configMutex -> perfMutex
//   configMutex -> recordsMutex
//   sessionMutex -> groupsMutex, bufferMutex (one at a time: the range
//     profiler taking the runtime's hooks and giving them back)
//   groupsMutex -> a group's eventsMutex, a group's countersMutex (a group's
//     last reference may be dropped under groupsMutex: ~Group takes its
//     eventsMutex)
//   sessionMutex, the session's mutex, configMutex, groupsMutex -> ctxMutex_:
//     getInstance (getDpcIdGlobal among its callers) runs under them, so
//     nothing calls it under ctxMutex_
//   ctxMutex_ -> the runtime loader's creation mutex: the first creation
//     binds the runtime (core/zrpti_loader.h)
// No other two of them nest: eventsMutex and countersMutex are taken one at a
// time, groupsMutex never with perfMutex or bufferMutex, and bufferMutex,
// recordsMutex and perfMutex take nothing under them. Besides getInstance,
// ctxMutex_ is taken by the fork handler (zrpti_counters_fork.cpp) and by the
// test hooks of zrpti_profiler_testing.h. The runtime is called under
// sessionMutex and the session's mutex, configMutex, groupsMutex, perfMutex
// and, at creation, ctxMutex_; the library's fork handler runs before the
// runtime's, so a fork never waits for a lock held across such a call. The
// fork handler takes them all in one order that fits these: ctxMutex_ (only
// to find the Context), sessionMutex, the session's mutex, configMutex,
// groupsMutex with each group's eventsMutex and countersMutex, perfMutex,
// recordsMutex, bufferMutex, ctxMutex_.
// The lock each profiler command is submitted under: counters/zrpti_commands.h.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "counters/zrpti_conversion.h"
#include "counters/zrpti_dict.h"
#include "counters/zrpti_metrics.h"
#include "zrplatform/zr_profiler_abi_fwd.h"
#include "zrpti/zrpti_events.h"
#include "zrpti/zrpti_metrics.h"
#include "zrpti/zrpti_perf_counters.h"
#include "zrpti/zrpti_profiler.h"

struct ZRctx_st;
struct ZRpti_EventGroupSets;

namespace zrpti {

class EventValueSource;
class Group;
class session;

class Context {
 public:
  // The catalogue snapshot a Context is built from and keeps a copy of.
  struct constEventMetricInfo {
    Conversion<unsigned int> events;              // event name -> counters, -> id
    Conversion<unsigned int> metrics;             // metric name -> formula, -> id
    std::map<std::string, uint32_t> eventDomain;  // event name -> domain id
    std::map<uint32_t, std::string> domainName;   // domain id -> name
    // The blocks are not copied: domainIdToBlockMap, as creation rewrote it,
    // is the one domain table.
  };

  // Attribute getters and the one setter of the event API.
  class Attribute {
   public:
    explicit Attribute(Context* c) : ctx(c) {}

    // ---- attributes (zrpti_events.cpp) ----
    // No lock of their own: the snapshot is read-only; group liveness and the
    // group's events take their own locks.
    ZRptiResult getEventDomainAttribute(uint32_t domain, ZRpti_EventDomainAttribute attribute,
                                        size_t* size, void* value) const;
    ZRptiResult getDeviceEventDomainAttribute(int device, uint32_t domain,
                                              ZRpti_EventDomainAttribute attribute, size_t* size,
                                              void* value) const;
    ZRptiResult getEventAttribute(uint32_t event, ZRpti_EventAttribute attribute, size_t* size,
                                  void* value) const;
    ZRptiResult getMetricAttribute(uint32_t metric, ZRpti_MetricAttribute attribute, size_t* size,
                                   void* value) const;
    ZRptiResult getEventGroupAttribute(void* group, ZRpti_EventGroupAttribute attribute,
                                       size_t* size, void* value) const;
    ZRptiResult setEventGroupAttribute(void* group, ZRpti_EventGroupAttribute attribute,
                                       size_t size, void* value) const;

    Context* ctx;
  };

  // One block of a loaded read-out configuration; the tool builds the maps of
  // it (zrpti/zrpti_perf_counters.h).
  using blockInfo = ::zrpti::blockInfo;

  enum class domainProfilingStatus : uint32_t { busy = 0, free = 1 };

  // The singleton, made on first use; nullptr never.
  static Context* getInstance();

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- topology (read-only after creation; no lock) ----

  // count = the leading non-zero DPC masks (0-8); their DPC ids are appended
  // to `ids`, which is not cleared.
  void getvDpcInfo(uint8_t& count, std::vector<uint32_t>& ids) const;
  // Attribute 0: the domain's DPC ids into count/values (values holds >= 8).
  // Attribute 1: the bound instance count into values[0], count untouched.
  ZRptiResult getXcoreAttribute(uint32_t domain, ZRptiXcoreAttribute which, uint8_t* count,
                                uint8_t* values) const;
  ZRptiResult getBlockTypeFromEventDomainID(uint32_t domain, uint32_t& blockType) const;
  // What a read-out or an image of one domain spans: its DPC ids and bound
  // instance count. Both come from the domain table, which holds the
  // device's counts only once a Context's creation has rewritten it; being a
  // Context member is what guarantees that. An unknown domain logs "Invalid
  // evnetDomainID!" at the caller's line for each and keeps the defaults.
  struct domain_span_t {
    uint8_t dpcCount = 8;
    uint8_t dpcIds[8] = {};
    uint8_t instances = 0;
  };
  domain_span_t domainSpan(uint32_t domain, int dpcLogLine, int instancesLogLine) const;
  uint8_t isVfDev() const { return isVfDev_; }
  // 0 for a valid device, else ZRPTI_ERROR_INVALID_DEVICE.
  ZRptiResult checkDevice(int device) const;
  // The runtime's ISA name: its answer 0 -> 0, 1 -> 1, else 2.
  ZRptiResult getDeviceIsaName(int device, const char** name) const;

  // ---- domain status (callers hold groupsMutex) ----

  // Ends the process for a domain without a status.
  domainProfilingStatus getDomainStatus(uint32_t domain) const;
  void setDomainStatus(uint32_t domain, domainProfilingStatus status);

  // Whether a perf-counter configure marked the domain; takes perfMutex, so
  // never called under groupsMutex.
  bool eventDomainIsReady(uint32_t domain);

  // ---- event dictionary ----

  void registerPerfCounterEvent();
  void unregisterPerfCounterEvent();

  // ---- metric dictionary and metric operations (zrpti_metrics.cpp) ----
  // No lock: the dictionary and the snapshot only are read after creation.

  void registerMetricDict();
  void addOneMetric(Metric* m);
  void addSpecialMetric();
  void deleteOneMetric(const std::string& name);
  void unregisterMetricDict();

  ZRptiResult getNumMetrics(uint32_t* num) const;
  ZRptiResult deviceGetNumMetrics(int device, uint32_t* num) const;
  ZRptiResult enumMetrics(size_t* sizeBytes, uint32_t* ids) const;
  ZRptiResult deviceEnumMetrics(int device, size_t* sizeBytes, uint32_t* ids) const;
  ZRptiResult metricGetIdFromName(int device, const char* name, uint32_t* id) const;
  ZRptiResult metricGetEvents(uint32_t metric, std::vector<std::string>& events) const;
  ZRptiResult metricGetNumEvents(uint32_t metric, uint32_t* num) const;
  ZRptiResult metricEnumEvents(uint32_t metric, size_t* sizeBytes, uint32_t* eventIds) const;
  // What metricGetValue needs of one metric, found once at creation.
  struct metric_entry_t {
    const std::string* name = nullptr;
    const std::string* formula = nullptr;
    const ExprMetric* metric = nullptr;  // null: the dictionary lacks it
    bool catalogued = false;             // the catalogue has its value kind
    uint32_t valueKind = 0;
    std::vector<const std::string*> events;  // needed event names, formula order
    std::vector<uint32_t> eventIds;          // their ids
  };
  // The argument table: for each needed event the value of the first
  // caller's id that is that event's id (ids that are no event match
  // nothing), then the constants and TIME_DURATION.
  ZRptiResult getMetricArgsValue(unsigned long count, const uint32_t* eventIds,
                                 const uint64_t* eventValues, const metric_entry_t& metric,
                                 unsigned long timeDuration, metric_args_t& args) const;
  ZRptiResult metricGetValue(int device, uint32_t metric, size_t eventIdArraySizeBytes,
                             const uint32_t* eventIdArray, size_t eventValueArraySizeBytes,
                             const uint64_t* eventValueArray, unsigned long timeDuration,
                             ZRpti_MetricValue* value) const;

  // ---- event groups, sets, modes and kernel replay (zrpti_events.cpp,
  // zrpti_event_sets.cpp) ----
  // Lock use as in the lock order above: the table work runs under
  // groupsMutex; findGroup takes it itself and so is never called with it
  // held (findGroupLocked is). Replay buffers are swapped, looked up and
  // copied under bufferMutex only; everything that reads the hardware or
  // takes another lock runs outside it.
  //
  // A handle is the Group*; every operation turns it into a reference with
  // findGroup and works on that, so the group stays alive to the end of the
  // call whatever other threads do (see Group).

  // Single groups (zrpti_events.cpp).
  ZRptiResult eventGroupCreate(ZRctx_st* ctx, void** out, uint32_t flags);
  ZRptiResult eventGroupDestroy(void* group);
  ZRptiResult eventGroupAddEvent(void* group, uint32_t id);
  ZRptiResult eventGroupRemoveEvent(void* group, uint32_t id);
  ZRptiResult eventGroupRemoveAllEvents(void* group);
  ZRptiResult enableEventGroup(void* group);
  static ZRptiResult enableEventGroupInternal(void* group);
  // The work of enable and disable on the group the call holds (null: 1);
  // refused with 1 when the handle no longer names that group. An enable
  // records `holder` as the group's replayHolder (0: the client's); a
  // disable given a holder stops the group only while that holder holds it
  // (else 0, nothing done), and any disable clears the holder.
  ZRptiResult enableHeldGroup(void* handle, const std::shared_ptr<Group>& group,
                              uint64_t holder = 0);
  ZRptiResult disableEventGroup(void* group);
  static ZRptiResult disableEventGroupInternal(void* group);
  ZRptiResult disableHeldGroup(void* handle, const std::shared_ptr<Group>& group,
                               std::optional<uint64_t> holder = std::nullopt);
  ZRptiResult resetAllEvent(void* group);
  ZRptiResult readEvent(void* group, ZRpti_ReadEventFlags flags, uint32_t id, size_t* size,
                        uint64_t* values);
  ZRptiResult readAllEvent(void* group, ZRpti_ReadEventFlags flags, size_t* size, uint64_t* values,
                           size_t* idsSize, uint32_t* ids, size_t* numRead);
  // The two paths of a read, on the group the call holds (null: the handle
  // named no live group, reported after the argument checks). readEvent's
  // paths check their arguments; readAllEvent checks them before either.
  // Each is the one read below with its value source: the hardware here, the
  // replay buffer for the replay paths.
  ZRptiResult readEventNormal(const std::shared_ptr<Group>& group, ZRpti_ReadEventFlags flags,
                              uint32_t id, size_t* size, uint64_t* values);
  ZRptiResult readAllEventNormal(const std::shared_ptr<Group>& group, ZRpti_ReadEventFlags flags,
                                 size_t* size, uint64_t* values, size_t* idsSize,
                                 const uint32_t* ids, size_t* numRead);
  // The one read behind both paths: the checks, the size protocol and the
  // copy-out, with the values taken from `source`. A refused read, a failed
  // fetch included, writes no value and leaves *size (and *numRead) as the
  // caller set them.
  ZRptiResult readEventFrom(EventValueSource& source, const std::shared_ptr<Group>& group,
                            ZRpti_ReadEventFlags flags, uint32_t id, size_t* size,
                            uint64_t* values);
  ZRptiResult readAllEventFrom(EventValueSource& source, const std::shared_ptr<Group>& group,
                               size_t* size, uint64_t* values, const size_t* idsSize,
                               const uint32_t* ids, size_t* numRead);
  // The one lookup of a handle. findGroupLocked (groupsMutex held) is the
  // scan; the others take groupsMutex around it. Each hands back the live
  // group a handle names as a reference the caller keeps to the end of its
  // call; null for a handle that names none (never made, or destroyed).
  std::shared_ptr<Group> findGroup(const void* handle);
  std::shared_ptr<Group> findGroupLocked(const void* handle) const;  // groupsMutex held
  // findGroup, refusing a handle that names no live group: "Invalid
  // EventGroup!" and 1.
  ZRptiResult liveGroup(const void* handle, std::shared_ptr<Group>& held);
  // groupsMutex held: 0 when `handle` still names `held` (a group found
  // before the lock was taken); else the refusal of liveGroup.
  ZRptiResult stillLiveLocked(const void* handle, const std::shared_ptr<Group>& held) const;
  // The refusal of a handle that names no live group: "Invalid EventGroup!", 1.
  static ZRptiResult invalidGroup();
  // groupsMutex held: the contextTable entry whose cell holds `group`.
  std::multimap<ZRctx_st*, std::pair<uint32_t, void**>>::iterator contextEntryOf(
      const Group* group);
  // findGroup and the kernel-replay flag of the group's context, read under
  // one lock: a call takes its replay or normal path for the very group it
  // then works on, even when the handle's address was freed and reused.
  struct held_group_t {
    std::shared_ptr<Group> group;  // null: no live group
    bool replay = false;
  };
  held_group_t holdGroup(const void* handle);
  // groupsMutex held: unlists the group and hands over the list's reference
  // (null when it was not listed).
  std::shared_ptr<Group> deleteEventGroup(const Group* group);
  ZRptiResult getNumEventDomains(int device, uint32_t* count);
  ZRptiResult enumEventDomains(int device, size_t* size, uint32_t* ids);
  ZRptiResult eventDomainGetNumEvents(uint32_t domain, uint32_t* count);
  ZRptiResult eventDomainEnumEvents(uint32_t domain, size_t* size, uint32_t* ids);
  ZRptiResult eventGetIdFromName(int device, const char* name, uint32_t* id);
  // The first event name in name order with this id.
  bool eventIdToName(uint32_t id, std::string& name) const;
  // The argument checks both forms of readEvent make first; on success
  // `name` is the event's name.
  ZRptiResult checkReadEventArgs(ZRpti_ReadEventFlags flags, uint32_t id, const size_t* size,
                                 const uint64_t* values, std::string& name) const;
  // The argument checks both forms of readAllEvent make first.
  ZRptiResult checkReadAllEventArgs(const void* handle, ZRpti_ReadEventFlags flags,
                                    const size_t* size, const uint64_t* values,
                                    const size_t* idsSize, const uint32_t* ids,
                                    const size_t* numRead) const;
  // The group's event ids in event-name order; false when a name has no id.
  bool groupEventIds(Group* group, std::vector<uint32_t>& ids) const;
  // A domain's status changes only when the domain has one (groupsMutex held).
  void markDomain(uint32_t domain, domainProfilingStatus status);
  // Takes the groups out of the runtime's enable list (when one was enabled
  // for replay) and out of the replay buffers, and drops the list's
  // references (a call still holding one frees the group when it ends);
  // called without groupsMutex, after they left every table.
  void retireGroups(std::vector<std::shared_ptr<Group>> retired);
  // ~Context: every group, cell and set record still held.
  void releaseEventGroups();

  // Sets (zrpti_event_sets.cpp).
  ZRptiResult createEventGroup(size_t size, const uint32_t* ids, std::vector<Group*>& made,
                               uint32_t mode);
  static void createEventGroupSet(const std::vector<Group*>& made,
                                  std::vector<std::map<uint32_t, Group*>>& sets);
  ZRptiResult createEventGroupSets(ZRctx_st*& ctx, size_t size, uint32_t* ids,
                                   ZRpti_EventGroupSets** out);
  ZRptiResult metricGetRequiredEventGroupSets(ZRctx_st* ctx, uint32_t metric,
                                              ZRpti_EventGroupSets** out);
  ZRptiResult metricCreateEventGroupSets(ZRctx_st* ctx, size_t size, uint32_t* metrics,
                                         ZRpti_EventGroupSets** out);
  ZRptiResult enableEventGroupSet(ZRpti_EventGroupSet* set);
  ZRptiResult enableEventGroupSetInternal(ZRpti_EventGroupSet* set);
  ZRptiResult disableEventGroupSet(ZRpti_EventGroupSet* set);
  ZRptiResult disableEventGroupSetInternal(ZRpti_EventGroupSet* set);
  ZRptiResult destroyEventGroupSets(ZRpti_EventGroupSets* sets);
  // groupsMutex held; the destroyed groups are appended to `retired`.
  void freeEventGroupSetsResources(ZRpti_EventGroupSets* sets,
                                   std::vector<std::shared_ptr<Group>>& retired);
  // groupsMutex held: whether `set` is one of the sets of a live record (a
  // pointer kept after its record was destroyed, or made by the caller, is not).
  bool isLiveSetLocked(const ZRpti_EventGroupSet* set) const;
  bool freeEventGroupResources(ZRpti_EventGroupSets* sets, void* group);
  bool eventGroupIsDisabled(ZRpti_EventGroupSets* sets);
  // groupsMutex held: takes the group out of every set that holds it.
  void dropFromSets(const Group* group);

  // Collection modes and kernel replay (zrpti_event_sets.cpp).
  ZRptiResult setEventCollectionMode(ZRctx_st* ctx, ZRpti_EventCollectionMode mode);
  ZRptiResult enableKernelReplayMode(ZRctx_st* ctx);
  ZRptiResult disableKernelReplayMode(ZRctx_st* ctx);
  bool setReplayMode(ZRctx_st* ctx, bool flag);
  bool isReplayMode(void* group);
  bool isReplayMode(ZRpti_EventGroupSet* set);
  bool isReplayModeLocked(const Group* group);  // groupsMutex held
  ZRptiResult registerEnableHook(ZrptiEnableHook fn, void* arg);
  ZRptiResult registerDisableHook(ZrptiGroupHook fn);
  ZRptiResult registerReadHook(ZrptiGroupHook fn);
  ZRptiResult registerStoreHook(ZrptiGroupHook fn);
  ZRptiResult registerCreateHook(ZrptiCreateHook fn);
  ZRptiResult registerAllocBuffHook(ZrptiAllocBuffHook fn);
  // groupsMutex held: marks the groups enabled for replay; then, unless the
  // range profiler holds the runtime's hooks, create and alloc hooks and
  // enable (with the group), read and disable hooks for each group in order.
  void registerReplayHooks(const std::vector<void*>& groups);
  // groupsMutex held: groups that left the live list (still held, so no
  // other group has their address) leave the runtime's enable list too, each
  // by a null enable hook registered with its handle; the list then grows
  // with the live groups only. Nothing to do while the range profiler holds
  // the hooks: the list holds no group then.
  void withdrawReplayRegistrationsLocked(const std::vector<std::shared_ptr<Group>>& retired);
  // The range profiler's use of the runtime's hooks (profiler/); callers
  // hold sessionMutex. Take: from now on its protocol may run the launches,
  // so no launch measures a replay group for the replay buffers: all of them
  // are dropped, and the groups' registrations leave the runtime's enable
  // list (its protocol calls every listed enable hook). Give back: it has
  // cleared its hooks (which empties the enable list) and stopped; the live
  // replay groups are registered again, and the buffers dropped, as a launch
  // may have run without them in between. Either way a replay launch that
  // began before (its create hook ran) makes no buffer and enables no group
  // from then on. rangeHoldsHooks: between the two.
  void takeHooksForRange();
  void giveBackHooksFromRange();
  bool rangeHoldsHooks();
  // Drops the replay buffers of `ctx`'s groups (every buffer for null).
  // groupsMutex not held.
  void dropReplayBuffers(ZRctx_st* ctx);
  static ZRptiResult CreateEventGroupSetsInternal(void** groups, uint64_t count, void* out);
  static ZRptiResult allocBufferInternal();
  static ZRptiResult readAllEventGroupInternal(void* group);
  ZRptiResult readEventReplay(const std::shared_ptr<Group>& group, ZRpti_ReadEventFlags flags,
                              uint32_t id, size_t* size, uint64_t* values);
  ZRptiResult readAllEventReplay(const std::shared_ptr<Group>& group, ZRpti_ReadEventFlags flags,
                                 size_t* size, uint64_t* values, size_t* idsSize,
                                 const uint32_t* ids, size_t* numRead);

  // ---- range profiler (profiler/zrpti_profiler_range.cpp) ----
  // Each checks its block first: a null block, a wrong structSize, a required
  // pointer that is null or a required size that is 0 give 1. The
  // session-bound ones then take sessionMutex for the rest of the call and
  // give 7 without a session. The image operations read only the catalogue
  // and the topology and take no lock.

  // The image size the options' counter-data prefix asks for (an estimate).
  ZRptiResult calculateDataSize(ZRpti_Profiler_CounterDataImage_CalculateSize_Params* params);
  // Writes the image header (at most 18 bytes) from the image's first byte.
  ZRptiResult counterDataImageInit(ZRpti_Profiler_CounterDataImage_Initialize_Params* params);
  // Every catalogue event name and a zero byte, in key order; or the size only.
  ZRptiResult getProfilerCounterAvailability(ZRpti_Profiler_GetCounterAvailability_Params* params);
  // 26 while a session exists; 999 for an image header that does not parse
  // (checked first). End-session writes the ranges, then ends the session
  // whatever the write gave, and returns that.
  ZRptiResult beginProfilerSession(ZRpti_Profiler_BeginSession_Params* params);
  ZRptiResult endProfilerSession(ZRpti_Profiler_EndSession_Params* params);
  ZRptiResult setProfilerConfig(ZRpti_Profiler_SetConfig_Params* params);
  ZRptiResult unsetProfilerConfig(ZRpti_Profiler_UnsetConfig_Params* params);
  ZRptiResult beginProfilerPass(ZRpti_Profiler_BeginPass_Params* params);
  ZRptiResult endProfilerPass(ZRpti_Profiler_EndPass_Params* params);
  ZRptiResult enableProfilerProfiling(ZRpti_Profiler_EnableProfiling_Params* params);
  ZRptiResult disableProfilerProfiling(ZRpti_Profiler_DisableProfiling_Params* params);
  ZRptiResult isPassProfilerCollected(ZRpti_Profiler_IsPassCollected_Params* params);
  ZRptiResult pushProfilerRange(ZRpti_Profiler_PushRange_Params* params);
  ZRptiResult popProfilerRange(ZRpti_Profiler_PopRange_Params* params);
  ZRptiResult readProfilerProfiling(ZRpti_Profiler_GetProfiling_Params* params);
  // The runtime hooks of range profiling: each takes sessionMutex and gives 7
  // without a session. Enable, read and store give 1 for a null argument, and
  // enable and read for a pass beyond the config. Enable gets &pass (u32), read
  // a zr_profiling_read_s, store the kernel name; disable reads nothing.
  static ZRptiResult enableProfilingEventGroupSetInternal(void* pass);
  static ZRptiResult readProfilingEventGroupSetInternal(void* read);
  static ZRptiResult storeProfilingEventDataInternal(void* kernelName);
  static ZRptiResult disableProfilingEventGroupSetInternal(void* pass);

  // ---- perf counters and their read-out (zrpti_target.cpp, zrpti_readout.cpp) ----
  // Configuration submissions run outside every lock; enable, disable, reset
  // and each read submission under perfMutex. The loads and the whole
  // read-out hold configMutex (configMutex -> perfMutex); records are
  // appended and handed over under recordsMutex, a leaf.

  // n domains on every DPC (one command for 8 DPCs, else one per DPC, none
  // for 0). The domains are marked configured even after a refusal (26).
  ZRptiResult configsPerfCounter(const uint32_t* domainIds, const uint64_t* counts,
                                 const uint32_t* const* eventIds, int32_t n);
  ZRptiResult configPerfCounterFineGrained(uint32_t domainId, uint64_t count,
                                           const uint32_t* eventIds, uint8_t dpcId,
                                           uint8_t instance);
  ZRptiResult enablePerfCounter(uint32_t domainId);
  ZRptiResult disablePerfCounter(uint32_t domainId);
  ZRptiResult resetPerfCounter(uint32_t domainId);
  // out[((d x nInstances) + i) x count + e], instances 0..nInstances-1.
  ZRptiResult readPerfCounter(uint32_t domainId, uint64_t count, const uint32_t* eventIds,
                              uint8_t nDpc, const uint8_t* dpcIds, uint8_t nInstances,
                              uint64_t* out);
  // The same over the listed instance indexes.
  ZRptiResult readPerfCounter(uint32_t domainId, uint64_t count, const uint32_t* eventIds,
                              uint8_t nDpc, const uint8_t* dpcIds, uint8_t nInstances,
                              const uint8_t* instanceIds, uint64_t* out);
  // One runtime read per instance 0..nInstances-1 into `values` (count x
  // nInstances, instance-major, zeroed first). count fits 32 bits.
  void read(uint8_t dpcId, uint8_t nInstances, uint32_t blockType, uint64_t count,
            const uint32_t* eventIds, std::vector<uint64_t>& values);
  // One runtime read into `values` (count, zeroed first).
  void granularRead(uint8_t dpcId, uint8_t instance, uint32_t blockType, uint64_t count,
                    const uint32_t* eventIds, std::vector<uint64_t>& values);
  // Copies the map at config (a profiler_config_t, or a fine_grained_config_t
  // when fineGrained) and empties the other one; restarts tag and setIndex.
  // A block named as one of the record's own members is refused (1) and
  // nothing changes.
  ZRptiResult loadConfig(const void* config, bool fineGrained);
  ZRptiResult perfCounterConditionSet(void* condition);
  ZRptiResult SetKernelCollectState(bool state);

  // One read-out of every loaded block into a record appended to
  // profilerRecords; on failure nothing is appended and the counters stay.
  ZRptiResult allProfilerGet(uint8_t mode, const char* kernelName);
  // Whether a block called `name` would take the place of a member the
  // read-out writes itself ("args", "device_info").
  static bool isReadoutMember(const std::string& name);
  // record[name] = {"<id>": {"dpcId<d>": [instance values]}} for the first
  // eventCount ids; the values of DPC position d, instance i start at
  // (d x instanceCount + i) x stride.
  void logToJson(const uint64_t* values, uint8_t eventCount, uint64_t stride, uint8_t dpcCount,
                 uint8_t instanceCount, const uint32_t* eventIds, const char* name,
                 Json::Value& record);
  // Appends {"dpcId", "blockId", "events": {"<id>": value}} for the first DPC
  // and instance id; name is not used.
  void logToJsonFineGrained(const uint64_t* values, uint8_t eventCount, const uint32_t* eventIds,
                            uint8_t dpcCount, const uint8_t* dpcIds, uint8_t instanceCount,
                            const uint8_t* instanceIds, const char* name, Json::Value& list);
  // Moves the records to the end of *out (a Json::Value, null or array).
  ZRptiResult profilerProcessGet(void* out);

  // ---- members, in order ----

  // Per runtime context: its event collection mode (ZRpti_EventCollectionMode)
  // and the cell holding one of its event-group handles. Guarded by groupsMutex.
  std::multimap<ZRctx_st*, std::pair<uint32_t, void**>> contextTable;
  // The group-set structures made per context. Guarded by groupsMutex.
  std::multimap<ZRctx_st*, ZRpti_EventGroupSets*> groupSetTable;
  // Guards contextTable, groupSetTable, groups, domainStatus, kernelReplay
  // and rangeHooksHeld.
  std::mutex groupsMutex;
  // The replay-buffer mutex: guards replayBuffers.
  std::mutex bufferMutex;
  std::unique_ptr<constEventMetricInfo> conversion;
  std::unique_ptr<Attribute> attribute;
  EventDict eventDict;    // counter name -> BaseEvent, owned
  MetricDict metricDict;  // name -> Metric or ExprMetric, owned
  // Live event groups, in creation order; a call may hold one past its
  // removal from here (findGroup).
  std::vector<std::shared_ptr<Group>> groups;
  std::map<uint32_t, domainProfilingStatus> domainStatus;
  std::set<uint32_t> perfDomains;  // guarded by perfMutex
  std::mutex perfMutex;            // guards perfDomains and the perf-counter submissions
  // A group's replay buffer (layout: zrpti_event_sets.cpp), and the buffers
  // by group handle.
  using replay_buffer_t = std::unique_ptr<uint64_t[]>;
  using replay_buffer_map_t = std::map<void*, replay_buffer_t>;
  replay_buffer_map_t replayBuffers;
  std::map<ZRctx_st*, bool> kernelReplay;
  // The range profiler holds the runtime's hooks (takeHooksForRange).
  // Guarded by groupsMutex.
  bool rangeHooksHeld = false;
  std::map<std::string, blockInfo> profilerConfig;
  std::map<std::string, std::map<uint16_t, blockInfo>> fineGrainedConfig;
  // The range-profiler session, or null; the deleter comes with the session.
  std::unique_ptr<zrpti::session, void (*)(zrpti::session*)> session{nullptr, nullptr};
  std::mutex sessionMutex;  // guards `session` and every use of it (entry points, hooks)
  Json::Value profilerRecords;
  std::mutex recordsMutex;      // guards profilerRecords
  uint32_t tag = 0xFFFFFFFF;    // read-out counter; a configuration load resets it
  uint32_t setIndex = 0;        // read-out set counter
  uint8_t isVfDev_ = 0;         // non-zero: a virtual-function device
  uint32_t DPCAPMask_[8] = {};  // per DPC slot; bits 16-19 the DPC id; 0 ends the list
  // Guards the two configuration maps, tag and setIndex between a load and a
  // read-out.
  std::mutex configMutex;

  // Derived at creation, read-only: metric id -> what metricGetValue needs,
  // so a query neither scans the vocabularies nor copies names.
  std::map<uint32_t, metric_entry_t> metricById_;

 private:
  explicit Context(const constEventMetricInfo& info);
  void indexMetrics();
  // The creation work of getInstance: snapshot, module information, domain
  // table, Context. Called with ctxMutex_ held.
  static std::unique_ptr<Context> create();
  friend uint32_t contextDpcNumForTesting();
  friend std::unique_ptr<Context> makeContextForTesting();
  // The fork handlers (zrpti_counters_fork.cpp): ctxMutex_, and the Context
  // looked at without making one.
  friend struct ContextForkLocks;

  static std::unique_ptr<Context> ctxInstance_;
  static std::mutex ctxMutex_;
  // DPC count from the creation's module information; derives bound counts.
  static uint32_t dpcNum_;
};

// The domain's DPC ids (`ids` holds at least 8); false for an unknown domain,
// outputs untouched. Calls Context::getInstance: never under ctxMutex_.
bool getDpcIdGlobal(uint32_t domain, uint8_t* count, uint8_t* ids);
// flag false: true, nothing written. Else the domain's bound instance count;
// false for an unknown domain.
bool getBloundInstanceCountGlobal(uint32_t domain, bool flag, uint8_t* count);

}  // namespace zrpti

// Entry-point bodies of the topology family that are no plain forwarders
// (zrptiGetAttribute's is made by its export row).
// Fixed: ZRPTI_ERROR_API_NOT_IMPLEMENTED; reads nothing, builds nothing.
ZRptiResult zrptiDeviceGetAttributeImpl();
// Null block: 1. Else the runtime's ISA name for the low 32 bits of the
// device index; the size field is not checked.
ZRptiResult zrptiDeviceGetChipNameImpl(ZRpti_Device_GetChipName_Params* params);
