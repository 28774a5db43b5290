// One kernel-replay launch of a single live group after N groups were
// enabled for replay (all alive at once) and destroyed on the same context: a launch's cost must
// follow the live groups, not the history. N = 0 is the baseline of the same
// run; the summary gives each N's median and p99 launch against it.
//
// Each launch is timed on its own (manual time): the figures per N are the
// median, p99 and max over its launches. The stand-in's hook-call copies are
// cleared after every launch, outside the timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "counters/zrpti_conversion.h"
#include "support/zrpti_bench.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_events.h"

namespace {

using namespace zrpti;

constexpr int kLaunches = 300;

ZRctx_st* const kCtx = reinterpret_cast<ZRctx_st*>(0x4000);

ZRpti_EventGroup EnabledGroup(const char* event) {
  ZRpti_EventGroup g = nullptr;
  zrptiEventGroupCreate(kCtx, &g, 0);
  zrptiEventGroupAddEvent(g, gpti2ZrptiEventMap.at(event).id);
  zrptiEventGroupEnable(g);
  return g;
}

struct launch_stats_t {
  double p50 = 0, p99 = 0, max = 0;
};
std::map<int64_t, launch_stats_t> g_stats;  // per N, the last repetition's

void BM_ReplayLaunchAfterDestroyed(benchmark::State& state) {
  const int64_t destroyed = state.range(0);
  zrsimReset();
  zrsimJournalEnable(0);
  zrptiEnableKernelReplayMode(kCtx);
  ZRpti_EventGroup live = EnabledGroup("fb_subp0_read_sectors");
  // All alive at once before any is destroyed: each at an address of its own.
  std::vector<ZRpti_EventGroup> history;
  for (int64_t i = 0; i < destroyed; ++i) history.push_back(EnabledGroup("shared_load"));
  for (ZRpti_EventGroup g : history) zrptiEventGroupDestroy(g);
  std::vector<double> us;
  us.reserve(kLaunches);
  uint32_t passes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    passes = zrsimLaunchKernel(kCtx, "kernel", 1);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    us.push_back(took.count() * 1e6);
    zrsimHookCallClear();
  }
  std::sort(us.begin(), us.end());
  launch_stats_t& s = g_stats[destroyed];
  s = {bench::percentile(us, 0.50), bench::percentile(us, 0.99), us.empty() ? 0 : us.back()};
  state.counters["passes"] = passes;
  state.counters["p50_us"] = s.p50;
  state.counters["p99_us"] = s.p99;
  state.counters["max_us"] = s.max;
  zrptiDisableKernelReplayMode(kCtx);
  zrptiEventGroupDestroy(live);
}
BENCHMARK(BM_ReplayLaunchAfterDestroyed)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(kLaunches)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void Summary(const bench::Results&) {
  const auto base = g_stats.find(0);
  if (base == g_stats.end() || base->second.p50 <= 0) return;
  std::printf("\nlaunch cost against 0 destroyed groups (median, p99):\n");
  for (const auto& [n, s] : g_stats)
    std::printf("  %7lld destroyed: %.2fx, %.2fx\n", static_cast<long long>(n),
                s.p50 / base->second.p50, s.p99 / base->second.p99);
}

}  // namespace

int main(int argc, char** argv) { return zrpti::bench::runMain(argc, argv, Summary); }
