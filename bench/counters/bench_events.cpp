// Event groups: a read of one event on domain 2 (8 DPCs x 14 instances)
// against the same raw zrProfilerGet calls, a read of seven events, group
// sets for every catalogue event, and one three-pass replay launch.
//
// The stand-in keeps a deep copy of every profiler call; the fixtures clear
// it every kResetEvery iterations (outside the timing) so memory stays flat.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/zrpti_loader.h"
#include "counters/zrpti_conversion.h"
#include "zrplatform/zr_profiler_abi.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_events.h"

namespace {

using namespace zrpti;

constexpr int kResetEvery = 256;
// One read of a domain-2 event makes a profiler call for each instance on each DPC: 14 × 8 = 112
// calls, the count the baseline repeats.
constexpr int kInstances = 14;
constexpr int kDpcs = 8;

// map::at throws std::out_of_range for a name missing from the catalogue, so a misspelled event
// stops the run instead of reading some other id.
uint32_t Id(const char* name) { return gpti2ZrptiEventMap.at(name).id; }

// Distinct multiples of 0x1000 give each benchmark a context of its own: Ctx(1) for the reads,
// Ctx(2) for the sets and Ctx(3) for the replay.
ZRctx_st* Ctx(uintptr_t n) { return reinterpret_cast<ZRctx_st*>(0x1000 * n); }

// The return codes are not checked; if creation fails, g stays nullptr.
ZRpti_EventGroup Group(const std::vector<const char*>& events, ZRctx_st* ctx = Ctx(1)) {
  ZRpti_EventGroup g = nullptr;
  zrptiEventGroupCreate(ctx, &g, 0);
  for (const char* e : events) zrptiEventGroupAddEvent(g, Id(e));
  return g;
}

// Clears the stand-in's call copies and programs the group's block again.
void Refresh(benchmark::State& state, ZRpti_EventGroup g, int& n) {
  // n counts the calls, so the refresh runs at calls 256, 512, and so on, with the timer paused
  // around it.
  if (++n % kResetEvery != 0) return;
  state.PauseTiming();
  zrsimReset();
  // The journal is switched off again after the reset, as each benchmark does at setup.
  zrsimJournalEnable(0);
  // Disabling and enabling again programs the block once more, and advancing the counters by 1
  // gives the reads values, as at setup.
  zrptiEventGroupDisable(g);
  zrptiEventGroupEnable(g);
  zrsimAdvanceCounters(1);
  state.ResumeTiming();
}

void BM_ReadEventDomain2(benchmark::State& state) {
  zrsimJournalEnable(0);
  ZRpti_EventGroup g = Group({"active_warps"});
  zrptiEventGroupEnable(g);
  zrsimAdvanceCounters(1);
  uint64_t values[kInstances];
  int n = 0;
  for (auto _ : state) {
    // The size goes to the read by pointer, so it is set to 14 × 8 = 112 bytes before every call.
    size_t size = sizeof values;
    benchmark::DoNotOptimize(
        zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, Id("active_warps"), &size, values));
    Refresh(state, g, n);
  }
  zrptiEventGroupDisable(g);
  zrptiEventGroupDestroy(g);
}
BENCHMARK(BM_ReadEventDomain2);

// The baseline: the 112 zrProfilerGet calls that read makes, with nothing
// around them.
void BM_RawProfilerGetDomain2(benchmark::State& state) {
  zrsimJournalEnable(0);
  ZRpti_EventGroup g = Group({"active_warps"});  // programs the same counters
  zrptiEventGroupEnable(g);
  zrsimAdvanceCounters(1);
  // This is the counter and block that enabling "active_warps" programmed, so the calls read what
  // the timed read reads.
  const uint32_t counter = zrEventMap.at("AP_PERF_WAVES").counterId;
  const uint32_t block = domainIdToBlockMap.at(2).blockId;
  uint64_t value = 0;
  int n = 0;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (int i = 0; i < kInstances; ++i) {
      for (int d = 0; d < kDpcs; ++d) {
        _zrProfilerGetProp p{};
        p.dpc = static_cast<uint8_t>(d);
        p.instance = static_cast<uint8_t>(i);
        p.counterIds = &counter;
        p.counterCount = 1;
        p.values = &value;
        p.blockType = block;
        runtime().zrProfilerGet(p);
        // Summing the values and passing the sum to DoNotOptimize keeps the 112 calls from being
        // optimized away.
        sum += value;
      }
    }
    benchmark::DoNotOptimize(sum);
    Refresh(state, g, n);
  }
  zrptiEventGroupDisable(g);
  zrptiEventGroupDestroy(g);
}
BENCHMARK(BM_RawProfilerGetDomain2);

void BM_ReadAllSevenEvents(benchmark::State& state) {
  zrsimJournalEnable(0);
  const std::vector<const char*> names = {
      "active_warps",          "global_atom_cas", "inst_executed_fp16_pipe_s0",
      "inst_executed_control", "shared_load",     "shared_store",
      "generic_load"};
  ZRpti_EventGroup g = Group(names);
  zrptiEventGroupEnable(g);
  zrsimAdvanceCounters(1);
  std::vector<uint32_t> ids;
  for (const char* e : names) ids.push_back(Id(e));
  std::vector<uint64_t> values(ids.size() * kInstances);
  int n = 0;
  for (auto _ : state) {
    // For 7 events this is 7 × 14 × 8 = 784 bytes of values and 7 × 4 = 28 bytes of ids.
    size_t size = values.size() * 8;
    size_t idsSize = ids.size() * 4;
    size_t numRead = 0;
    benchmark::DoNotOptimize(zrptiEventGroupReadAllEvents(
        g, ZRPTI_EVENT_READ_FLAG_NONE, &size, values.data(), &idsSize, ids.data(), &numRead));
    Refresh(state, g, n);
  }
  zrptiEventGroupDisable(g);
  zrptiEventGroupDestroy(g);
}
BENCHMARK(BM_ReadAllSevenEvents);

void BM_SetsForAllEvents(benchmark::State& state) {
  zrsimJournalEnable(0);
  std::vector<uint32_t> ids;
  for (const auto& [name, e] : gpti2ZrptiEventMap) ids.push_back(e.id);
  uint32_t passes = 0;
  for (auto _ : state) {
    ZRpti_EventGroupSets* sets = nullptr;
    zrptiEventGroupSetsCreate(Ctx(2), ids.size() * 4, ids.data(), &sets);
    // The pass count of the last iteration is kept for the "passes" counter.
    passes = sets->numSets;
    zrptiEventGroupSetsDestroy(sets);
  }
  state.counters["events"] = static_cast<double>(ids.size());
  state.counters["passes"] = passes;
}
BENCHMARK(BM_SetsForAllEvents);

void BM_ReplayLaunchThreePasses(benchmark::State& state) {
  zrsimJournalEnable(0);
  ZRctx_st* ctx = Ctx(3);
  std::vector<ZRpti_EventGroup> groups = {Group({"active_warps"}, ctx), Group({"shared_load"}, ctx),
                                          Group({"global_load"}, ctx)};
  const auto registerAll = [&] {
    zrptiEnableKernelReplayMode(ctx);
    for (ZRpti_EventGroup g : groups) zrptiEventGroupEnable(g);
  };
  registerAll();
  uint32_t passes = 0;
  int n = 0;
  for (auto _ : state) {
    // Each launch returns the number of passes it ran, which goes to the "passes" counter.
    passes = zrsimLaunchKernel(ctx, "kernel", 1);
    if (++n % kResetEvery == 0) {
      state.PauseTiming();
      zrsimReset();
      zrsimJournalEnable(0);
      // Replay mode and the three groups are registered again after the reset, so the next
      // launches run as the first ones did.
      registerAll();
      state.ResumeTiming();
    }
  }
  state.counters["passes"] = passes;
  zrptiDisableKernelReplayMode(ctx);
  for (ZRpti_EventGroup g : groups) zrptiEventGroupDestroy(g);
}
BENCHMARK(BM_ReplayLaunchThreePasses);

}  // namespace

// This file has the library's plain main, with no summary printed.
BENCHMARK_MAIN();
