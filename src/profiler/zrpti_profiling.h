// The range-profiling session: the counter-data image it fills, the modes and
// limits of begin-session, the configuration (set i is pass i), the per-group
// hardware description and snapshot buffers, and the collected ranges. The
// Context owns at most one (Context::session), made at begin-session and
// destroyed at end-session.
//
// Thread safety: every caller holds Context::sessionMutex for its whole call
// (the entry points and the runtime hooks alike), so at most one thread is in
// a session at a time. `mutex` is taken as well where the snapshots, the
// config buffers and the automatic ranges are touched; under it the session
// calls the perf-counter operations (perfMutex) and getXcoreAttribute
// (ctxMutex_), never the other way round (the counters' lock order:
// counters/zrpti_profiler.h). Before a fork the library's handler takes
// `mutex` after sessionMutex (zrpti_profiling_fork.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "profiler/zrpti_protobuf.pb.h"
#include "zrpti/zrpti_profiler.h"

namespace zrpti {

class session {
 public:
  // The DPCs and bound instances of a group's domain.
  struct hardwareInfo {
    uint8_t dpcNum = 0;
    uint8_t instanceNum = 0;
    uint8_t dpcIds[8] = {};
  };
  // dpcNum x instanceNum x counters values, (d x instanceNum + i) x counters + e.
  using values_t = std::vector<uint64_t>;
  using groupValues_t = std::unordered_map<const pbEventGroup*, values_t>;
  using rangeMap_t = std::unordered_map<std::string, groupValues_t>;
  // One pushed user range: its name and whether its push opened a measured
  // range (only such an entry's pop closes one).
  struct stackEntry_t {
    std::string name;
    bool measured = false;
  };

  session(ZRpti_ProfilerReplayMode replayMode, ZRpti_ProfilerRange range,
          unsigned long maxRangesPerPass, unsigned long maxLaunchesPerPass, unsigned char* image,
          unsigned long imageSize, const pbCounterDataImage* header);
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // ---- configuration ----
  // 1 for a config that does not parse (the previous one stays); 8 out of
  // memory. Replaced configs are kept until the session dies: ranges keyed by
  // their groups stay readable.
  ZRptiResult setConfigParams(ZRpti_Profiler_SetConfig_Params* params);
  ZRptiResult unsetConfigParams();
  // The control-record steps of enable and disable profiling.
  ZRptiResult enableProfiling();
  ZRptiResult disableProfiling();

  // ---- passes ----
  ZRptiResult endPass(ZRpti_Profiler_EndPass_Params* params);
  ZRptiResult isPassCollected(ZRpti_Profiler_IsPassCollected_Params* params) const;
  ZRptiResult endProfilingPass();

  // ---- hooks (pass >= the number of passes: 1) ----
  ZRptiResult enableHook(uint32_t pass);
  ZRptiResult readHook(uint32_t pass, bool isBegin);
  ZRptiResult configSessionCounter(int pass);
  ZRptiResult enableSessionCounter(int pass);
  ZRptiResult disableSessionCounter(int pass);
  ZRptiResult readSessionCounter(int pass, bool isBegin);
  ZRptiResult storeKernelCounter(void* kernelName);
  // Stores a launch's delta of `group` under an automatic range's key.
  ZRptiResult storeMapProcess(const pbEventGroup* group, const std::string& rangeKey);

  // ---- user ranges ----
  ZRptiResult pushSessionProfiling(std::string name);
  ZRptiResult popSessionProfiling();

  // ---- read-out and end ----
  ZRptiResult readSessionCounterToDataImage(int pass, unsigned long* size);
  ZRptiResult endProfilingSession();
  void debugPrint(const pbCounterDataImage* image) const;

  uint32_t passCount() const;

  // ---- members, in order ----
  // The current config, and every config it replaced (kept with their
  // hardware records for the ranges keyed by their groups).
  std::unique_ptr<pbEventGroupSets> eventGroupSets_;
  std::vector<std::unique_ptr<pbEventGroupSets>> replacedConfigs_;
  groupValues_t beginValues;
  groupValues_t endValues;
  groupValues_t readoutValues[2];
  bool haveReadout = false;
  uint32_t readoutIndex = 0;
  std::unordered_map<const pbEventGroup*, hardwareInfo> hardwareInfos;
  std::unordered_map<std::string, uint32_t> kernelOccurrences;
  rangeMap_t kernelRanges;
  rangeMap_t openRanges;
  rangeMap_t closedRanges;
  std::mutex mutex;
  std::deque<stackEntry_t> rangeStack;
  ZRpti_ProfilerRange rangeMode;
  ZRpti_ProfilerReplayMode replayMode;
  uint64_t maxRangesPerPass_;
  uint64_t maxLaunchesPerPass;
  uint32_t maxNumRanges_ = 0;
  uint32_t maxNumRangeTreeNodes_ = 0;
  uint32_t maxRangeNameLen_ = 0;
  uint16_t minNestingLevel = 0;
  uint16_t numNestingLevels = 0;
  uint64_t passIndex = 0;
  uint16_t targetNestingLevel = 0;
  std::atomic<uint32_t> currentPass{0};
  uint64_t counterDataImageSize;
  unsigned char* counterDataImage;
  uint32_t rangeCountAtPassEnd = 0;
  // A copy of ZRPTI_PROFILING_DEBUG_FLAG at construction; set turns on the
  // debug prints.
  std::optional<std::string> debugFlag;
  // Passes ended in the current cycle; the cycle's end keeps the count, the
  // next cycle's first end-pass restarts it.
  uint32_t passesEnded_ = 0;
  bool cycleEnded_ = false;
  // The longest message a read-out of this session wrote.
  uint64_t longestWrite_ = 0;
  // The header's bytes at begin-session: up to the first zero byte.
  uint64_t headerLength_ = 0;

 private:
  // An automatic range: the kernel's base name (cut to maxRangeNameLen_ - 1
  // bytes), its occurrence index and the two joined.
  // An automatic range: the kernel's name (cut to the name limit), the
  // launch's index among that name's launches, and the name the image shows,
  // base + index. `key` keeps base and index apart (a NUL between them, which
  // no kernel name holds): "k1" launch 0 and "k" launch 10 are both shown as
  // "k10", but are two ranges.
  struct kernelRange_t {
    std::string base;
    uint32_t index = 0;
    std::string name;
    std::string key;
  };
  // The name an automatic range's key shows in the image.
  static std::string kernelRangeShownName(const std::string& key);

  const pbEventGroupSet* passSet(uint32_t pass) const;
  kernelRange_t kernelRangeName(const char* kernelName) const;
  // The kernel-replay and user-replay halves of storeKernelCounter; `mutex`
  // held.
  ZRptiResult storeKernelReplay(const kernelRange_t& range);
  ZRptiResult storeUserReplay(const kernelRange_t& range);
  void freeSnapshots();
  // Writes `image` from the image's first byte; 1 too small, 7 refused.
  ZRptiResult writeImage(const pbCounterDataImage& image, int sizeLine, int serialiseLine,
                         uint64_t* written);
  void printRange(const pbEventGroup* group, const values_t& delta) const;
};

}  // namespace zrpti
