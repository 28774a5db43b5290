// Calculate-size over a counter-data prefix of 64 groups, against parsing the
// same prefix alone in the same run: the parse is the floor of the call, the
// rest is the per-group topology lookups and the checks.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "profiler/zrpti_protobuf.pb.h"
#include "support/zrpti_bench.h"
#include "zrpti/zrpti_profiler.h"

namespace {

constexpr int kGroups = 64;

struct fixture_t {
  std::vector<uint8_t> prefix;
  ZRpti_Profiler_CounterDataImageOptions options{};

  fixture_t() {
    zrpti::pbCounterDataPrefix message;
    for (int g = 0; g < kGroups; ++g) {
      auto* entry = message.add_eventgroupdataprefixs();
      entry->set_domainid(g % 9);  // every domain of the topology
      entry->set_dpcidmask(0xFF);
      entry->set_eventnum(1 + g % 8);
    }
    prefix.resize(message.ByteSizeLong());
    message.SerializeToArray(prefix.data(), static_cast<int>(prefix.size()));
    options.structSize = ZRPTI_PROFILER_COUNTER_DATA_IMAGE_OPTIONS_SIZE;
    options.counterDataPrefix = prefix.data();
    options.counterDataPrefixSize = prefix.size();
    options.maxNumRanges = 100;
    options.maxNumRangeTreeNodes = 100;
    options.maxRangeNameLength = 64;
  }
};

fixture_t const& Fixture() {
  static fixture_t const f;
  return f;
}

void BM_CalculateSize(benchmark::State& state) {
  auto const& f = Fixture();
  ZRpti_Profiler_CounterDataImage_CalculateSize_Params params{};
  params.structSize = ZRPTI_PROFILER_COUNTER_DATA_IMAGE_CALCULATE_SIZE_PARAMS_SIZE;
  params.options = &f.options;
  // The first call makes the counter context; it is not measured.
  if (zrptiProfilerCounterDataImageCalculateSize(&params) != ZRPTI_SUCCESS)
    state.SkipWithError("calculate-size failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(zrptiProfilerCounterDataImageCalculateSize(&params));
    benchmark::DoNotOptimize(params.counterDataImageSize);
  }
}
BENCHMARK(BM_CalculateSize);

// The floor: the same prefix parsed.
void BM_ParsePrefix(benchmark::State& state) {
  auto const& f = Fixture();
  for (auto _ : state) {
    zrpti::pbCounterDataPrefix message;
    bool const ok = message.ParseFromArray(f.prefix.data(), static_cast<int>(f.prefix.size()));
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ParsePrefix);

void summary(zrpti::bench::Results const& r) {
  double const parse = r.time("BM_ParsePrefix");
  double const size = r.time("BM_CalculateSize");
  if (parse <= 0 || size <= 0) return;
  std::printf("prefix of %d groups (%zu bytes):\n", kGroups, Fixture().prefix.size());
  std::printf("  calculate-size / parse: %.1fx\n", size / parse);
}

}  // namespace

int main(int argc, char** argv) { return zrpti::bench::runMain(argc, argv, summary); }
