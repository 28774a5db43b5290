// The counter context and metric values, each against a baseline of
// bench_formula.cpp measured in the same run (both files make one binary):
//   BuildContext / BuildMetricDictionary  -> what a tool's first counter call
//       costs beyond the dictionary (catalogue snapshot, module information,
//       event dictionary; goal: at most 3x);
//   MetricGetValueAll / EvalAllMetrics    -> metricGetValue for all 166
//       metrics over the tree walks alone (goal: at most 1.5x);
//   GetNumMetrics and MetricGetValue at 1 and 8 threads -> every call takes
//       the creation mutex: items per second at 8 threads over 1.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "counters/zrpti_conversion.h"
#include "counters/zrpti_metrics.h"
#include "counters/zrpti_profiler.h"
#include "counters/zrpti_profiler_testing.h"
#include "support/zrpti_bench.h"
#include "zrplatform/zrsim.h"

namespace {

using namespace zrpti;

// The stand-in's call journal is test tooling, not part of the runtime's
// cost: off for every figure here.
const bool kJournalOff = (zrsimJournalEnable(0), true);

void BM_BuildContext(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<Context> ctx = makeContextForTesting();
    benchmark::DoNotOptimize(ctx.get());
  }
}
BENCHMARK(BM_BuildContext)->Unit(benchmark::kMicrosecond);

// Per metric: its events' ids and values, as a tool would pass them.
struct metric_input_t {
  uint32_t metric;
  std::vector<uint32_t> ids;
  std::vector<uint64_t> values;
};

const std::vector<metric_input_t>& Inputs() {
  static const std::vector<metric_input_t> inputs = [] {
    std::vector<metric_input_t> all;
    for (const auto& [name, m] : gpti2ZrptiMetricMap) {
      metric_input_t in{m.id, std::vector<uint32_t>(32), {}};
      size_t size = in.ids.size() * 4;
      if (zrptiMetricEnumEvents(m.id, &size, in.ids.data()) != ZRPTI_SUCCESS) continue;
      in.ids.resize(size / 4);
      uint64_t v = 1000;
      for (size_t i = 0; i < in.ids.size(); ++i) in.values.push_back(v += 37);
      all.push_back(std::move(in));
    }
    return all;
  }();
  return inputs;
}

void BM_MetricGetValueAll(benchmark::State& state) {
  const auto& inputs = Inputs();
  Context* ctx = Context::getInstance();
  for (auto _ : state) {
    for (const auto& in : inputs) {
      ZRpti_MetricValue v;
      benchmark::DoNotOptimize(ctx->metricGetValue(0, in.metric, in.ids.size() * 4, in.ids.data(),
                                                   in.values.size() * 8, in.values.data(), 1000000,
                                                   &v));
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs.size()));
  state.SetLabel("items = metric evaluations");
}
BENCHMARK(BM_MetricGetValueAll);

// Through the entry-point body: the creation mutex on every call.
void BM_GetNumMetrics(benchmark::State& state) {
  Context::getInstance();
  for (auto _ : state) {
    uint32_t n = 0;
    benchmark::DoNotOptimize(zrptiGetNumMetrics(&n));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetNumMetrics)->Threads(1)->Threads(8)->UseRealTime();

void BM_MetricGetValue(benchmark::State& state) {
  const metric_input_t& in = Inputs()[9];  // dram_read_throughput in name order
  for (auto _ : state) {
    ZRpti_MetricValue v;
    benchmark::DoNotOptimize(zrptiMetricGetValue(
        0, in.metric, in.ids.size() * 4, const_cast<uint32_t*>(in.ids.data()), in.values.size() * 8,
        const_cast<uint64_t*>(in.values.data()), 1000000, &v));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricGetValue)->Threads(1)->Threads(8)->UseRealTime();

void summary(const bench::Results& r) {
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("ratio BuildContext / BuildMetricDictionary: %.2f (goal <= 3)\n",
              ratio(r.time("BM_BuildContext"), r.time("BM_BuildMetricDictionary")));
  std::printf("ratio MetricGetValueAll / EvalAllMetrics: %.2f (goal <= 1.5)\n",
              ratio(r.time("BM_MetricGetValueAll"), r.time("BM_EvalAllMetrics")));
  std::printf("scaling GetNumMetrics 8 threads / 1 thread (items/s): %.2f\n",
              ratio(r.items("BM_GetNumMetrics/real_time/threads:8"),
                    r.items("BM_GetNumMetrics/real_time/threads:1")));
  std::printf("scaling MetricGetValue 8 threads / 1 thread (items/s): %.2f\n",
              ratio(r.items("BM_MetricGetValue/real_time/threads:8"),
                    r.items("BM_MetricGetValue/real_time/threads:1")));
}

}  // namespace

int main(int argc, char** argv) { return zrpti::bench::runMain(argc, argv, summary); }
