// Shared main() of the benchmark binaries: Google Benchmark's console output,
// then a few summary lines of ratios against a baseline measured in the same
// run, which is how every figure here is meant to be read.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace zrpti::bench {

// Per benchmark name (as printed, e.g. "BM_Floor" or "BM_X/real_time/threads:4").
struct Results {
  std::map<std::string, double> realTime;  // adjusted real time per iteration
  std::map<std::string, double> itemsPerSecond;

  double time(const std::string& name) const { return lookup(realTime, name); }
  double items(const std::string& name) const { return lookup(itemsPerSecond, name); }

 private:
  static double lookup(const std::map<std::string, double>& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? 0.0 : it->second;
  }
};

using Summary = void (*)(const Results& results);

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(Summary summary) : summary_(summary) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0) continue;
      results_.realTime[run.benchmark_name()] = run.GetAdjustedRealTime();
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end())
        results_.itemsPerSecond[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (summary_ != nullptr) summary_(results_);
  }

 private:
  Summary summary_;
  Results results_;
};

// The median of `values` (the mean of the middle two for an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Nearest rank over sorted values; 0 for none.
inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// Runs the benchmarks the command line selects, then prints the summary.
inline int runMain(int argc, char** argv, Summary summary) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter(summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace zrpti::bench
