/*
 * Runs one counter-profiling session over a caller-owned counter data image, driven by a pass
 * configuration parsed from protobuf bytes (or the built-in one-pass set). setConfigParams must
 * come first: it records each group's DPC and instance counts and zeroed begin, end and read-out
 * buffers, all keyed by the group's address inside the parsed message. The runtime's hooks then
 * enable, read and store per pass. Kernel launches become deltas in kernelRanges, while user
 * pushes and pops move begin snapshots through openRanges into closedRanges. Read-outs and the
 * final end serialise those deltas into the image, and several methods take the session mutex
 * around the shared maps.
 */
#include "profiler/zrpti_profiling.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "core/zrpti_debug.h"
#include "core/zrpti_loader.h"
#include "counters/zrpti_profiler.h"
#include "profiler/zrpti_profiler_range.h"
#include "zrplatform/zr_profiler_abi.h"

namespace zrpti {
namespace {

constexpr char kLogSource[] = "zrpti_profiling";

// The line numbers these log texts have always carried; __LINE__ would not
// give them.
constexpr int kLineLimits = 21;
constexpr int kLineBuiltinParseFailed = 118;
constexpr int kLineConfigParseFailed = 123;
constexpr int kLineAllocFailed = 217;
constexpr int kLineEnableFailed = 291;
constexpr int kLineDisableFailed = 306;
constexpr int kLineKernelBeyondMax = 384;
constexpr int kLineSnapshotMismatch = 395;
constexpr int kLineNameCut = 400;
constexpr int kLineCollectKernel = 416;
constexpr int kLineKernelBeyondPerPass = 429;
constexpr int kLinePushBeyondPerPass = 471;
constexpr int kLineEndSizeSmall = 604;
constexpr int kLineEndSerialiseFailed = 610;
constexpr int kLineReadoutSizeSmall = 673;
constexpr int kLineReadoutSerialiseFailed = 683;

// Sent in zrProfilingSetParams when kernel replay passes maxNumRanges_, the same stop the header
// describes for disable.
constexpr uint32_t kModeStop = 0;

// The built-in one-pass config of ZRPTI_NO_REPLAY_FLAG: six groups on every
// DPC.
struct builtinCounter_t {
  // A null name marks the end of a group's list; the empty {} entries pad the three-counter
  // groups.
  const char* name;
  uint32_t id;
};
// Each group names one domain and up to four counters.
struct builtinGroup_t {
  uint32_t domainId;
  builtinCounter_t counters[4];
};
// clang-format off
constexpr builtinGroup_t kBuiltinGroups[] = {
    {2, {{"AP_PERF_ISU_AP_BUSY", 89}, {"AP_PERF_INST_GLOBAL_WR", 19}, {"AP_PERF_WAVES", 1}, {}}},
    {6, {{"perf_hit", 19}, {"perf_miss", 21}, {"perf_rd_req", 9}, {"perf_wr_req", 10}}},
    {5, {{"p_total_read_instruction_event", 4}, {"p_total_write_instruction_event", 5},
         {"p_perf_hit_cnt", 79}, {}}},
    {3, {{"sl1_kcache_rd", 19}, {"sl1_kcache_l2_rd", 20}, {"sl1_icache_bankA_hit_event", 12}, {}}},
    {0, {{"CE_PERF_BUSY_CYCLES", 2}, {"CE_PERF_ACTIVE_CYCLES", 1}, {"CE_PERF_SEND_RM_WAVES", 4}, {}}},
    {1, {{"RM_PERF_ACTIVE_CYCLES_P0", 1}, {"RM_PERF_ACTIVE_CYCLES_P1", 17},
         {"RM_PERF_ACTIVE_CYCLES_P2", 33}, {}}},
};
// clang-format on

bool noReplayFlag() { return std::getenv("ZRPTI_NO_REPLAY_FLAG") != nullptr; }

// Builds a single event-group set, so the built-in config is one pass. It holds all six groups,
// each with DPC mask 255, and setConfigParams parses it exactly like caller bytes.
std::string builtinConfigBytes() {
  pbEventGroupSets sets;
  pbEventGroupSet* set = sets.add_eventgroupsets();
  for (const builtinGroup_t& g : kBuiltinGroups) {
    pbEventGroup* group = set->add_eventgroups();
    group->set_dpcidmask(255);
    group->set_domainid(g.domainId);
    for (const builtinCounter_t& c : g.counters) {
      // The padding entry of a three-counter group stops its loop here.
      if (c.name == nullptr) break;
      pbCounter* counter = group->add_counters();
      counter->set_eventname(c.name);
      counter->set_eventid(c.id);
    }
  }
  return sets.SerializeAsString();
}

// Ids in counter order, the same order the group's value buffers and image entries use.
std::vector<uint32_t> eventIds(const pbEventGroup& group) {
  std::vector<uint32_t> ids;
  ids.reserve(static_cast<size_t>(group.counters_size()));
  for (const pbCounter& c : group.counters()) ids.push_back(c.eventid());
  return ids;
}

// The values a group's buffer holds, in 64 bits: never overflows.
uint64_t valueCount(const session::hardwareInfo& hw, const pbEventGroup& group) {
  // For example, 8 DPCs, 4 instances and 3 counters give 96 values.
  return uint64_t{hw.dpcNum} * hw.instanceNum * static_cast<uint64_t>(group.counters_size());
}

template <typename Map>
void dropAll(Map& m) {
  // Swapping with a default-constructed map leaves m exactly as a new map, not merely emptied.
  Map().swap(m);
}

// end[k] - begin[k] over the shorter of the two, wrapping like the counters.
session::values_t deltaOf(const session::values_t& end, const session::values_t& begin) {
  // For example, begin {5, 7, 1} and end {9, 7} give {4, 0}; an end of 2 over a begin of 5 wraps
  // to the element type's maximum minus 2.
  const size_t n = std::min(begin.size(), end.size());
  session::values_t delta(n);
  for (size_t k = 0; k < n; ++k) delta[k] = end[k] - begin[k];
  return delta;
}

// A group's entry of an image, up to its values: domain, event ids in counter
// order, DPC and instance counts.
pbEventGroupDataImage* addGroupImage(pbRangeDataImage& range, const pbEventGroup& group,
                                     const session::hardwareInfo& hw) {
  // Event ids are added in counter order, so readSessionCounterToDataImage can pass out->eventid()
  // straight to readPerfCounter.
  pbEventGroupDataImage* out = range.add_eventgroupdataimage();
  out->set_domainid(group.domainid());
  for (const pbCounter& c : group.counters()) out->add_eventid(c.eventid());
  out->set_dpcnum(hw.dpcNum);
  out->set_instancenum(hw.instanceNum);
  return out;
}

// Runs `op` (enable or disable) on the domain of each group of `set` in
// order; the first failure goes to report(result, domain, position) and ends
// the walk. No set (a pass past the config): 1.
template <typename Report>
ZRptiResult switchDomains(const pbEventGroupSet* set, ZRptiResult (Context::*op)(uint32_t),
                          Report report) {
  if (set == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  Context* ctx = Context::getInstance();
  // Groups switched before a failure stay switched; the walk only stops.
  for (int g = 0; g < set->eventgroups_size(); ++g) {
    const uint32_t domain = set->eventgroups(g).domainid();
    if (const ZRptiResult rc = (ctx->*op)(domain); rc != ZRPTI_SUCCESS) {
      report(rc, domain, g);
      return rc;
    }
  }
  return ZRPTI_SUCCESS;
}

}  // namespace

// The image belongs to the caller; the limits come from the header message the caller parsed from
// it.
session::session(ZRpti_ProfilerReplayMode replay, ZRpti_ProfilerRange range,
                 unsigned long maxRangesPerPass, unsigned long maxLaunches, unsigned char* image,
                 unsigned long imageSize, const pbCounterDataImage* header)
    : rangeMode(range),
      replayMode(replay),
      maxRangesPerPass_(maxRangesPerPass),
      maxLaunchesPerPass(maxLaunches),
      maxNumRanges_(header->maxnumranges()),
      maxNumRangeTreeNodes_(header->maxnumrangetreenodes()),
      maxRangeNameLen_(header->maxrangenamelength()),
      counterDataImageSize(imageSize),
      counterDataImage(image) {
  const void* zero = std::memchr(image, 0, imageSize);
  // headerLength_ counts the bytes before the first zero byte, or the whole buffer if there is
  // none, e.g. 40 nonzero bytes then a zero give 40; endProfilingSession clears up to it.
  headerLength_ = zero ? static_cast<const unsigned char*>(zero) - image : imageSize;
  // A copy: the environment may change under a pointer into it.
  if (const char* flag = std::getenv("ZRPTI_PROFILING_DEBUG_FLAG")) debugFlag = std::string(flag);
  ZRPTI_LOG_AT(1, kLineLimits, "maxNumRanges_:%d,maxNumRangeTreeNodes_:%d,maxRangeNameLen_:%d\n\n",
               maxNumRanges_, maxNumRangeTreeNodes_, maxRangeNameLen_);
}

session::~session() {
  // Prints each closed user range and its per-group deltas; hardwareInfos is still alive here
  // because members are destroyed after the body.
  if (debugFlag) {
    for (const auto& [name, groups] : closedRanges) {
      std::printf("%s\n", name.c_str());
      for (const auto& [group, delta] : groups) printRange(group, delta);
    }
  }
  // The rest (snapshots, ranges, hardware records, every config) goes with
  // the members.
}

uint32_t session::passCount() const {
  // One event-group set per replay pass; 0 before any config.
  return eventGroupSets_ ? static_cast<uint32_t>(eventGroupSets_->eventgroupsets_size()) : 0;
}

const pbEventGroupSet* session::passSet(uint32_t pass) const {
  // Callers must check for null: passes past the config have no set.
  if (pass >= passCount()) return nullptr;
  return &eventGroupSets_->eventgroupsets(static_cast<int>(pass));
}

void session::freeSnapshots() {
  // Only the snapshot maps go; hardwareInfos, openRanges and the collected ranges stay.
  dropAll(beginValues);
  dropAll(endValues);
  dropAll(readoutValues[0]);
  dropAll(readoutValues[1]);
}

// ---- configuration ---------------------------------------------------------------

ZRptiResult session::setConfigParams(ZRpti_Profiler_SetConfig_Params* params) {
  // These are stored, and the pass reset, before parsing, so a rejected config still changes them.
  minNestingLevel = params->minNestingLevel;
  numNestingLevels = params->numNestingLevels;
  passIndex = params->passIndex;
  targetNestingLevel = params->targetNestingLevel;
  currentPass.store(0, std::memory_order_seq_cst);

  // Parsed into a fresh message: the current one stays on failure, and the
  // parser never reuses the groups the collected ranges are keyed by.
  auto fresh = std::make_unique<pbEventGroupSets>();
  // The built-in set replaces the caller's bytes whenever the variable is set at all.
  if (noReplayFlag()) {
    const std::string bytes = builtinConfigBytes();
    if (!fresh->ParseFromString(bytes)) {
      ZRPTI_LOG_AT(4, kLineBuiltinParseFailed, "eventGroupSets_ parse failed\n\n");
      return ZRPTI_ERROR_INVALID_PARAMETER;
    }
  } else if (params->configSize > static_cast<uint64_t>(INT_MAX) ||
             !fresh->ParseFromArray(params->config, static_cast<int>(params->configSize))) {
    ZRPTI_LOG_AT(4, kLineConfigParseFailed, "eventGroupSets_ parse failed\n\n");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }

  // Parsing runs unlocked; only the swap and the rebuild of the maps hold the mutex.
  std::lock_guard<std::mutex> lock(mutex);
  try {
    // The old message is kept, not freed: kernelRanges, closedRanges and hardwareInfos survive a
    // new config and their keys point at its groups.
    if (eventGroupSets_) replacedConfigs_.push_back(std::move(eventGroupSets_));
    eventGroupSets_ = std::move(fresh);
    freeSnapshots();
    haveReadout = false;
    readoutIndex = 0;
    passesEnded_ = 0;
    cycleEnded_ = false;
    Context* ctx = Context::getInstance();
    for (const pbEventGroupSet& set : eventGroupSets_->eventgroupsets()) {
      for (const pbEventGroup& group : set.eventgroups()) {
        hardwareInfo hw;
        // The DPC count goes in as 8 and may come back changed; the min afterwards keeps it at 8
        // or fewer.
        hw.dpcNum = 8;
        ctx->getXcoreAttribute(group.domainid(), ZRPTI_XCORE_ATTRIBUTE_DPC_IDS, &hw.dpcNum,
                               hw.dpcIds);
        hw.dpcNum = std::min<uint8_t>(hw.dpcNum, 8);
        uint8_t count = 1;
        ctx->getXcoreAttribute(group.domainid(), ZRPTI_XCORE_ATTRIBUTE_BOUND_INSTANCE_COUNT, &count,
                               &hw.instanceNum);
        hardwareInfos[&group] = hw;
        // All four buffers of a group start at the same size, e.g. 96 zeros for the example in
        // valueCount.
        const values_t zeros(valueCount(hw, group), 0);
        beginValues[&group] = zeros;
        endValues[&group] = zeros;
        readoutValues[0][&group] = zeros;
        readoutValues[1][&group] = zeros;
      }
    }
  } catch (const std::bad_alloc&) {
    // The new config is already installed and the counters reset; only the partly built snapshots
    // are dropped.
    freeSnapshots();
    ZRPTI_LOG_AT(4, kLineAllocFailed,
                 "eventGroupBuffer alloc failed, please check if memory is sufficient.\n\n");
    return ZRPTI_ERROR_OUT_OF_MEMORY;
  }
  // The stack's open ranges go with it.
  rangeStack.clear();
  // Open ranges hold snapshots keyed by the old groups, so they cannot close against the new ones;
  // closed ranges stay.
  dropAll(openRanges);
  return ZRPTI_SUCCESS;
}

ZRptiResult session::unsetConfigParams() {
  // Keeps the config, hardwareInfos and kernelRanges; with the buffers gone, readSessionCounter
  // skips every group until the next setConfigParams.
  std::lock_guard<std::mutex> lock(mutex);
  freeSnapshots();
  dropAll(openRanges);
  dropAll(closedRanges);
  rangeStack.clear();
  haveReadout = false;
  readoutIndex = 0;
  passesEnded_ = 0;
  cycleEnded_ = false;
  return ZRPTI_SUCCESS;
}

// ---- passes ------------------------------------------------------------------------

ZRptiResult session::endPass(ZRpti_Profiler_EndPass_Params* params) {
  // The pass number after this one ends: with 3 passes the calls report 1, 2 and 3, and the third
  // finishes the cycle and resets currentPass to 0.
  const uint32_t now = currentPass.fetch_add(1) + 1;
  params->passIndex = static_cast<int32_t>(now);
  // The first endPass after a finished cycle restarts the count, so passesEnded_ counts only the
  // current cycle, e.g. with 2 passes it reads 1, 2, then 1 again.
  if (cycleEnded_) {
    passesEnded_ = 0;
    cycleEnded_ = false;
  }
  ++passesEnded_;
  // With no config, passCount is 0 and every endPass finishes a cycle.
  if (passCount() <= now) {
    params->allPassesSubmitted = 1;
    endProfilingPass();
    cycleEnded_ = true;
  } else {
    params->allPassesSubmitted = 0;
  }
  return ZRPTI_SUCCESS;
}

ZRptiResult session::endProfilingPass() {
  // Records how many ranges exist at the cycle's end; storeUserReplay and pushSessionProfiling
  // subtract it to count only the ranges of the current pass.
  rangeCountAtPassEnd = static_cast<uint32_t>(rangeMode == ZRPTI_RANGE_AUTO ? kernelRanges.size()
                                                                            : openRanges.size());
  currentPass.store(0, std::memory_order_relaxed);
  // The relaxed store is ordered by this full fence before any later access.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return ZRPTI_SUCCESS;
}

ZRptiResult session::isPassCollected(ZRpti_Profiler_IsPassCollected_Params* params) const {
  params->zero24 = 0;
  params->zero32 = 0;
  params->onePassCollected = passesEnded_ >= 1 ? 1 : 0;
  // The max makes one ended pass count as all passes when there is no config.
  params->allPassesCollected = passesEnded_ >= std::max<uint32_t>(passCount(), 1) ? 1 : 0;
  return ZRPTI_SUCCESS;
}

// ---- hooks -------------------------------------------------------------------------

ZRptiResult session::enableHook(uint32_t pass) {
  // Counters are configured before they are enabled; a failed configure leaves them disabled.
  if (passSet(pass) == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  const ZRptiResult rc = configSessionCounter(static_cast<int>(pass));
  if (rc != ZRPTI_SUCCESS) return rc;
  return enableSessionCounter(static_cast<int>(pass));
}

ZRptiResult session::readHook(uint32_t pass, bool isBegin) {
  if (passSet(pass) == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  return readSessionCounter(static_cast<int>(pass), isBegin);
}

// Builds the parallel arrays configsPerfCounter takes: domain, counter count and event-id list for
// each group of the pass.
ZRptiResult session::configSessionCounter(int pass) {
  const pbEventGroupSet* set = passSet(static_cast<uint32_t>(pass));
  if (set == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  const int n = set->eventgroups_size();
  std::vector<uint32_t> domains;
  std::vector<uint64_t> counts;
  std::vector<std::vector<uint32_t>> ids;
  std::vector<const uint32_t*> idLists;
  for (const pbEventGroup& group : set->eventgroups()) {
    domains.push_back(group.domainid());
    counts.push_back(static_cast<uint64_t>(group.counters_size()));
    ids.push_back(eventIds(group));
  }
  // The id pointers are taken only after ids stops growing, and ids outlives the call that reads
  // through them.
  for (const auto& list : ids) idLists.push_back(list.data());
  return Context::getInstance()->configsPerfCounter(domains.data(), counts.data(), idLists.data(),
                                                    n);
}

// Logs the failing domain and its position in the pass, then stops enabling.
ZRptiResult session::enableSessionCounter(int pass) {
  return switchDomains(
      passSet(static_cast<uint32_t>(pass)), &Context::enablePerfCounter,
      [pass](ZRptiResult rc, uint32_t domain, int g) {
        ZRPTI_LOG_AT(4, kLineEnableFailed,
                     "enableSessionCounter failed:%d, replaypass:%d, block:%d cycle: %d\n\n", rc,
                     pass, domain, g);
      });
}

// Same walk as enabling, with its own log text.
ZRptiResult session::disableSessionCounter(int pass) {
  return switchDomains(passSet(static_cast<uint32_t>(pass)), &Context::disablePerfCounter,
                       [pass](ZRptiResult rc, uint32_t domain, int g) {
                         ZRPTI_LOG_AT(
                             4, kLineDisableFailed,
                             "disablePerfCounter failed:%d, replaypass:%d, block:%d cycle: %d\n\n",
                             rc, pass, domain, g);
                       });
}

ZRptiResult session::readSessionCounter(int pass, bool isBegin) {
  // pushSessionProfiling and popSessionProfiling call this without holding the mutex themselves;
  // storeKernelCounter, which holds it, never calls this.
  std::lock_guard<std::mutex> lock(mutex);
  const pbEventGroupSet* set = passSet(static_cast<uint32_t>(pass));
  if (set == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  Context* ctx = Context::getInstance();
  // A begin read fills beginValues and an end read fills endValues, overwriting the previous
  // snapshot.
  groupValues_t& target = isBegin ? beginValues : endValues;
  for (const pbEventGroup& group : set->eventgroups()) {
    const auto hw = hardwareInfos.find(&group);
    const auto buffer = target.find(&group);
    // Groups without a buffer, e.g. after unsetConfigParams, are skipped and not read.
    if (hw == hardwareInfos.end() || buffer == target.end()) continue;
    const std::vector<uint32_t> ids = eventIds(group);
    // The group's buffer is passed in place, sized by valueCount.
    ctx->readPerfCounter(group.domainid(), ids.size(), ids.data(), hw->second.dpcNum,
                         hw->second.dpcIds, hw->second.instanceNum, buffer->second.data());
  }
  return ZRPTI_SUCCESS;
}

// Called for each kernel launch with its name; stores one delta per group under a range key
// derived from the name.
ZRptiResult session::storeKernelCounter(void* kernelName) {
  std::lock_guard<std::mutex> lock(mutex);
  // Past the limit the launch is dropped with success; in kernel replay the runtime is also told
  // to stop profiling.
  if (kernelRanges.size() >= maxNumRanges_) {
    ZRPTI_LOG_AT(4, kLineKernelBeyondMax, "collect kernel num(%ld) is beyond maxNumRanges(%d)\n\n",
                 static_cast<long>(kernelRanges.size()), maxNumRanges_);
    if (replayMode == ZRPTI_REPLAY_KERNEL) {
      zr_profiling_control_s stop{kModeStop, 0, 0};
      runtime().zrProfilingSetParams(&stop);
    }
    return ZRPTI_SUCCESS;
  }
  // Each stored delta needs a begin and an end snapshot for the same group, so the maps must be
  // the same size.
  if (beginValues.size() != endValues.size()) {
    ZRPTI_LOG_AT(4, kLineSnapshotMismatch,
                 "replayEventBuffer size not equal, begin size:%d, end size:%d.\n\n",
                 static_cast<int>(beginValues.size()), static_cast<int>(endValues.size()));
    return ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT;
  }
  const kernelRange_t range = kernelRangeName(static_cast<const char*>(kernelName));
  if (debugFlag)
    ZRPTI_LOG_AT(4, kLineCollectKernel, "collect kernel name:%s\n\n", range.name.c_str());
  if (replayMode == ZRPTI_REPLAY_KERNEL) return storeKernelReplay(range);
  if (replayMode == ZRPTI_REPLAY_USER) return storeUserReplay(range);
  // Application replay stores nothing.
  return ZRPTI_SUCCESS;
}

// For example, a limit of 8 keeps 7 characters, so "matmul_kernel" becomes "matmul_". Its first
// launch is named "matmul_0", and a second launch after the first was stored becomes "matmul_1".
session::kernelRange_t session::kernelRangeName(const char* kernelName) const {
  kernelRange_t range;
  range.base = kernelName;
  // Unsigned: a limit of 0 never cuts.
  const uint32_t keep = maxRangeNameLen_ - 1;
  if (range.base.size() > keep) {
    range.base.resize(keep);
    ZRPTI_LOG_AT(3, kLineNameCut, "storeKernelCounter kernel: %s size beyond set size\n\n",
                 kernelName);
  }
  const auto seen = kernelOccurrences.find(range.base);
  // kernelOccurrences holds the last index stored; this only reads it, and the store functions
  // update it.
  range.index = seen == kernelOccurrences.end() ? 0 : seen->second + 1;
  const std::string index = std::to_string(range.index);
  range.name = range.base + index;
  // The NUL separates base and index, so base "a1" index 0 and base "a" index 10 share the name
  // "a10" but not the key.
  range.key = range.base + '\0' + index;
  return range;
}

std::string session::kernelRangeShownName(const std::string& key) {
  std::string name = key;
  // Removing the first NUL gives back range.name, e.g. "matmul_\0" "1" becomes "matmul_1".
  if (const size_t nul = name.find('\0'); nul != std::string::npos) name.erase(nul, 1);
  return name;
}

ZRptiResult session::storeKernelReplay(const kernelRange_t& range) {
  // The launch ran every pass: the groups of all of them.
  for (const auto& [group, values] : beginValues) storeMapProcess(group, range.key);
  kernelOccurrences[range.base] = range.index;
  return ZRPTI_SUCCESS;
}

ZRptiResult session::storeUserReplay(const kernelRange_t& range) {
  const uint32_t pass = currentPass.load();
  const pbEventGroupSet* set = passSet(pass);
  if (set == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  const uint64_t stored = kernelRanges.size();
  // For example, 7 stored ranges after a cycle that ended at 5 give 2 in this pass; before any
  // cycle has ended the count is all ranges.
  const uint64_t inPass = stored > rangeCountAtPassEnd ? stored - rangeCountAtPassEnd : 0;
  if (inPass >= maxRangesPerPass_) {
    ZRPTI_LOG_AT(4, kLineKernelBeyondPerPass,
                 "collect kernel num(%ld) is beyond maxRangesPerPass(%d)\n\n",
                 static_cast<long>(inPass), static_cast<int>(maxRangesPerPass_));
    // Taking back the hooks stops further launches from reaching this store.
    profiler::unregisterRangeHooks();
    return ZRPTI_SUCCESS;
  }
  // Pass 0 and pass 1 of the same launch write different groups under the same key, so together
  // they fill one range.
  for (const pbEventGroup& group : set->eventgroups()) storeMapProcess(&group, range.key);
  // Every launch of a kernel within one pass cycle is one range: the index
  // moves on only with the last pass.
  if (pass + 1 == passCount()) kernelOccurrences[range.base] = range.index;
  return ZRPTI_SUCCESS;
}

ZRptiResult session::storeMapProcess(const pbEventGroup* group, const std::string& rangeKey) {
  const auto begin = beginValues.find(group);
  const auto end = endValues.find(group);
  // A group without both snapshots stores nothing and still succeeds.
  if (begin == beginValues.end() || end == endValues.end()) return ZRPTI_SUCCESS;
  values_t delta = deltaOf(end->second, begin->second);
  if (debugFlag) printRange(group, delta);
  // A repeated key and group replace the earlier delta.
  kernelRanges[rangeKey][group] = std::move(delta);
  return ZRPTI_SUCCESS;
}

// Values are laid out DPC-major, then instance, then counter: with 3 instances and 4 counters, DPC
// 1, instance 2, counter 3 is index (1*3+2)*4+3 = 23.
void session::printRange(const pbEventGroup* group, const values_t& delta) const {
  const auto hw = hardwareInfos.find(group);
  if (hw == hardwareInfos.end()) return;
  const int counters = group->counters_size();
  for (int c = 0; c < counters; ++c) {
    std::printf("eventid:%d eventname:%s\n", c, group->counters(c).eventname().c_str());
    for (uint32_t d = 0; d < hw->second.dpcNum; ++d) {
      for (uint32_t i = 0; i < hw->second.instanceNum; ++i) {
        const uint64_t k = (uint64_t{d} * hw->second.instanceNum + i) * counters + c;
        if (k < delta.size()) std::printf("%lu ", static_cast<unsigned long>(delta[k]));
      }
    }
    std::printf("\n");
  }
}

// ---- user ranges -------------------------------------------------------------------

ZRptiResult session::pushSessionProfiling(std::string name) {
  // Zero nesting limits are refused outright; ranges are only measured when both range and replay
  // mode are user.
  if (minNestingLevel == 0 || numNestingLevels == 0) return ZRPTI_ERROR_INVALID_PARAMETER;
  if (rangeMode != ZRPTI_RANGE_USER || replayMode != ZRPTI_REPLAY_USER) return ZRPTI_SUCCESS;

  // Every push below adds one stack entry, so the caller's pops stay in step
  // with its pushes; a push that may not measure adds an unmeasured one.
  bool measured = true;
  const uint64_t open = openRanges.size();
  // maxNumRanges_ caps the ranges open at once; the push still adds an unmeasured stack entry.
  if (open >= maxNumRanges_) measured = false;
  const uint64_t inPass = open > rangeCountAtPassEnd ? open - rangeCountAtPassEnd : 0;
  if (measured && inPass >= maxRangesPerPass_) {
    ZRPTI_LOG_AT(4, kLinePushBeyondPerPass,
                 "push collect range num(%ld) is beyond maxRangesPerPass_(%d)\n\n",
                 static_cast<long>(inPass), static_cast<int>(maxRangesPerPass_));
    measured = false;
  }
  const size_t depth = rangeStack.size() + 1;
  // With minNestingLevel 1 and numNestingLevels 2, a third nested push is not measured.
  if (depth < minNestingLevel || depth > numNestingLevels) measured = false;
  // An open range of the same name keeps its snapshot.
  if (openRanges.count(name) != 0) measured = false;
  const uint32_t pass = currentPass.load();
  const pbEventGroupSet* set = passSet(pass);
  if (set == nullptr) measured = false;
  rangeStack.push_back(stackEntry_t{name, measured});
  if (!measured) return ZRPTI_SUCCESS;

  // The begin read overwrites beginValues, so the snapshot is copied under the range name before a
  // later push can replace it.
  readSessionCounter(static_cast<int>(pass), true);
  groupValues_t& copies = openRanges[name];
  for (const pbEventGroup& group : set->eventgroups()) {
    const auto begin = beginValues.find(&group);
    if (begin != beginValues.end()) copies[&group] = begin->second;
  }
  return ZRPTI_SUCCESS;
}

// Pops the top stack entry; only a measured one with an open snapshot produces a closed range.
ZRptiResult session::popSessionProfiling() {
  if (rangeMode != ZRPTI_RANGE_USER || replayMode != ZRPTI_REPLAY_USER) return ZRPTI_SUCCESS;
  if (rangeStack.empty()) return ZRPTI_ERROR_INVALID_OPERATION;
  const stackEntry_t top = std::move(rangeStack.back());
  rangeStack.pop_back();
  if (!top.measured) return ZRPTI_SUCCESS;
  const auto open = openRanges.find(top.name);
  if (open == openRanges.end()) return ZRPTI_SUCCESS;
  const uint32_t pass = currentPass.load();
  // Past the config there is no set, so the range is dropped without a closed entry.
  if (const pbEventGroupSet* set = passSet(pass)) {
    readSessionCounter(static_cast<int>(pass), false);
    // Closing a name again replaces its earlier deltas group by group.
    groupValues_t& closed = closedRanges[top.name];
    for (const pbEventGroup& group : set->eventgroups()) {
      const auto begin = open->second.find(&group);
      const auto end = endValues.find(&group);
      if (begin == open->second.end() || end == endValues.end()) continue;
      closed[&group] = deltaOf(end->second, begin->second);
    }
  }
  openRanges.erase(open);
  return ZRPTI_SUCCESS;
}

// ---- read-out and end --------------------------------------------------------------

ZRptiResult session::writeImage(const pbCounterDataImage& image, int sizeLine, int serialiseLine,
                                uint64_t* written) {
  // ByteSizeLong gives the exact bytes needed; an image too small is refused before anything is
  // written.
  const uint64_t need = image.ByteSizeLong();
  if (need > counterDataImageSize) {
    ZRPTI_LOG_AT(4, sizeLine, "counter Data size is small, proto need size:%d, input size:%d\n\n",
                 static_cast<int>(need), static_cast<int>(counterDataImageSize));
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  // The serialiser takes an int: offered no more than fits, never a wrapped
  // or negative size.
  const int capacity = static_cast<int>(std::min<uint64_t>(counterDataImageSize, INT_MAX));
  if (!image.SerializeToArray(counterDataImage, capacity)) {
    ZRPTI_LOG_AT(4, serialiseLine, "counter Data SerializeToArray failed:%p\n\n",
                 static_cast<const void*>(&image));
    return ZRPTI_ERROR_INVALID_OPERATION;
  }
  *written = need;
  return ZRPTI_SUCCESS;
}

// Alternates two buffers: current is filled now, previous holds the last accepted read-out. The
// first read-out reports zeros, and later ones report differences, e.g. 130 over 100 gives 30.
ZRptiResult session::readSessionCounterToDataImage(int pass, unsigned long* size) {
  std::lock_guard<std::mutex> lock(mutex);
  Context* ctx = Context::getInstance();
  pbCounterDataImage image;
  pbRangeDataImage* range = image.add_rangedataimages();
  range->set_rangename("default");
  groupValues_t& current = readoutValues[readoutIndex];
  const groupValues_t& previous = readoutValues[1 - readoutIndex];
  const pbEventGroupSet* set = passSet(static_cast<uint32_t>(pass));
  if (set != nullptr) {
    for (const pbEventGroup& group : set->eventgroups()) {
      const auto hw = hardwareInfos.find(&group);
      const auto cur = current.find(&group);
      const auto prev = previous.find(&group);
      if (hw == hardwareInfos.end() || cur == current.end() || prev == previous.end()) continue;
      pbEventGroupDataImage* out = addGroupImage(*range, group, hw->second);
      // The group entry's event ids serve as the list, so counts and order match the buffer.
      ctx->readPerfCounter(group.domainid(), static_cast<uint64_t>(out->eventid_size()),
                           out->eventid().data(), hw->second.dpcNum, hw->second.dpcIds,
                           hw->second.instanceNum, cur->second.data());
      // The change since the previous read-out, wrapping like the counter.
      for (size_t k = 0; k < cur->second.size(); ++k)
        out->add_value(haveReadout ? cur->second[k] - prev->second[k] : 0);
    }
    // A failure is logged there and ends the enabling; the read-out goes on.
    enableSessionCounter(pass);
  }
  // Printed only when the image will fit, i.e. when it is about to be written.
  if (image.ByteSizeLong() <= counterDataImageSize && debugFlag) debugPrint(&image);
  uint64_t written = 0;
  const ZRptiResult rc =
      writeImage(image, kLineReadoutSizeSmall, kLineReadoutSerialiseFailed, &written);
  if (rc != ZRPTI_SUCCESS) return rc;
  // Committed only once written: a refused read-out leaves the previous
  // snapshot the base of the next one.
  haveReadout = true;
  readoutIndex = 1 - readoutIndex;
  // The largest write so far tells endProfilingSession how much old data may lie beyond its own
  // message.
  longestWrite_ = std::max(longestWrite_, written);
  *size = written;
  return ZRPTI_SUCCESS;
}

// Writes every collected range to the image: kernel ranges under their shown names in auto mode,
// closed user ranges by name otherwise.
ZRptiResult session::endProfilingSession() {
  std::lock_guard<std::mutex> lock(mutex);
  const bool automatic = rangeMode == ZRPTI_RANGE_AUTO;
  const rangeMap_t& source = automatic ? kernelRanges : closedRanges;
  pbCounterDataImage image;
  for (const auto& [key, groups] : source) {
    pbRangeDataImage* range = image.add_rangedataimages();
    range->set_rangename(automatic ? kernelRangeShownName(key) : key);
    for (const auto& [group, values] : groups) {
      const auto hw = hardwareInfos.find(group);
      if (hw == hardwareInfos.end()) continue;
      pbEventGroupDataImage* out = addGroupImage(*range, *group, hw->second);
      // Never more values than the group's layout holds.
      const uint64_t n = std::min<uint64_t>(valueCount(hw->second, *group), values.size());
      for (uint64_t k = 0; k < n; ++k) out->add_value(values[k]);
    }
  }
  uint64_t written = 0;
  const ZRptiResult rc = writeImage(image, kLineEndSizeSmall, kLineEndSerialiseFailed, &written);
  if (rc != ZRPTI_SUCCESS) return rc;
  // No length is reported: a reader stops at the first zero tag, so what a
  // longer read-out, or a longer header, left behind the message is cleared.
  // An empty message keeps a header that no read-out overwrote.
  const uint64_t dirty = written > 0 ? std::max(longestWrite_, headerLength_) : longestWrite_;
  if (dirty > written) std::memset(counterDataImage + written, 0, dirty - written);
  return ZRPTI_SUCCESS;
}

// Prints only the first range, which is where read-outs put their single "default" range.
void session::debugPrint(const pbCounterDataImage* image) const {
  if (image->rangedataimages_size() == 0) return;
  for (const pbEventGroupDataImage& g : image->rangedataimages(0).eventgroupdataimage()) {
    std::printf("domainId:%d dpcNum:%d instanceNum:%d: counterSize:%d\n", g.domainid(), g.dpcnum(),
                g.instancenum(), g.eventid_size());
    for (int e = 0; e < g.eventid_size(); ++e) std::printf(" eventId %d:%d", e, g.eventid(e));
    std::printf("\n");
    for (int v = 0; v < g.value_size(); ++v)
      std::printf(" value %d:%lu", v, static_cast<unsigned long>(g.value(v)));
    std::printf("\n");
  }
}

}  // namespace zrpti
