// Perf-counter reads and the JSON read-out, each beside its baseline in the
// same run:
//   ReadPerfCounter / RawProfilerGetLoop -> a read of domain 2 on 8 DPCs x 14
//       instances x 4 counters against the same 112 runtime reads made
//       directly (goal: at most 1.5x);
//   Readout5Blocks / Read5Blocks         -> one read-out of 5 blocks (records
//       taken every time) against the reads alone: read-outs per second and
//       what the records add;
//   LogToJson / BuildJsonDirect          -> the record of one such block
//       against the same value built with plain jsoncpp calls.
//
// The stand-in journals every profiler call; the journal is emptied (timing
// paused) every kRefreshEvery iterations so that its growth does not count.

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/zrpti_loader.h"
#include "counters/zrpti_profiler.h"
#include "counters/zrpti_readout.h"
#include "support/zrpti_bench.h"
#include "zrplatform/zr_profiler_abi.h"
#include "zrplatform/zrsim.h"

namespace {

using namespace zrpti;

constexpr uint32_t kDomain = 2;
constexpr uint32_t kBlock = 3;
constexpr uint8_t kDpcs = 8;
constexpr uint8_t kInstances = 14;
constexpr uint64_t kCount = 4;
constexpr int kRefreshEvery = 256;

const uint32_t kIds[kCount] = {10, 11, 12, 13};
const uint8_t kDpcIds[kDpcs] = {0, 1, 2, 3, 4, 5, 6, 7};
// Five blocks of different domains, four counters each.
const uint32_t kFiveDomains[5] = {2, 3, 4, 6, 7};

// Empties the stand-in (journal and counters) and programs the blocks again.
void Refresh() {
  zrsimReset();
  zrsimJournalEnable(0);
  Context* ctx = Context::getInstance();
  for (uint32_t domain : kFiveDomains) {
    const uint32_t* lists[] = {kIds};
    const uint64_t count = kCount;
    ctx->configsPerfCounter(&domain, &count, lists, 1);
  }
  ctx->enablePerfCounter(kDomain);
  zrsimAdvanceCounters(3);
}

// Pauses the clock to refresh the stand-in every kRefreshEvery iterations.
class refresher_t {
 public:
  explicit refresher_t(benchmark::State& state) : state_(state) { Refresh(); }
  void tick() {
    if (++n_ % kRefreshEvery != 0) return;
    state_.PauseTiming();
    Refresh();
    state_.ResumeTiming();
  }

 private:
  benchmark::State& state_;
  int n_ = 0;
};

void BM_ReadPerfCounter(benchmark::State& state) {
  refresher_t refresher(state);
  Context* ctx = Context::getInstance();
  std::vector<uint64_t> out(kDpcs * kInstances * kCount);
  for (auto _ : state) {
    ctx->readPerfCounter(kDomain, kCount, kIds, kDpcs, kDpcIds, kInstances, out.data());
    benchmark::DoNotOptimize(out.data());
    refresher.tick();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadPerfCounter)->Unit(benchmark::kMicrosecond);

void BM_RawProfilerGetLoop(benchmark::State& state) {
  refresher_t refresher(state);
  std::vector<uint64_t> out(kDpcs * kInstances * kCount);
  const ZrrApi& api = runtime();
  for (auto _ : state) {
    for (uint8_t d = 0; d < kDpcs; ++d) {
      for (uint8_t i = 0; i < kInstances; ++i) {
        _zrProfilerGetProp p{};
        p.dpc = kDpcIds[d];
        p.instance = i;
        p.counterIds = kIds;
        p.counterCount = kCount;
        p.values = out.data() + (d * kInstances + i) * kCount;
        p.blockType = kBlock;
        api.zrProfilerGet(p);
      }
    }
    benchmark::DoNotOptimize(out.data());
    refresher.tick();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawProfilerGetLoop)->Unit(benchmark::kMicrosecond);

profiler_config_t FiveBlocks() {
  profiler_config_t config;
  for (uint32_t domain : kFiveDomains)
    config["block" + std::to_string(domain)] = {0, domain, {kIds, kIds + kCount}};
  return config;
}

void BM_Readout5Blocks(benchmark::State& state) {
  refresher_t refresher(state);
  Context* ctx = Context::getInstance();
  const profiler_config_t config = FiveBlocks();
  ctx->loadConfig(&config, false);
  for (auto _ : state) {
    zrptiAllProfilerGetImpl(1, nullptr);
    Json::Value records;
    ctx->profilerProcessGet(&records);
    benchmark::DoNotOptimize(records);
    refresher.tick();
  }
  state.SetItemsProcessed(state.iterations());  // read-outs per second
}
BENCHMARK(BM_Readout5Blocks)->Unit(benchmark::kMicrosecond);

void BM_Read5Blocks(benchmark::State& state) {
  refresher_t refresher(state);
  Context* ctx = Context::getInstance();
  std::vector<uint64_t> out;
  for (auto _ : state) {
    for (uint32_t domain : kFiveDomains) {
      uint8_t dpcCount = 8;
      uint8_t dpcIds[8] = {};
      uint8_t instances = 0;
      getDpcIdGlobal(domain, &dpcCount, dpcIds);
      getBloundInstanceCountGlobal(domain, true, &instances);
      out.assign(dpcCount * instances * kCount, 0);
      ctx->readPerfCounter(domain, kCount, kIds, dpcCount, dpcIds, instances, out.data());
      benchmark::DoNotOptimize(out.data());
    }
    refresher.tick();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Read5Blocks)->Unit(benchmark::kMicrosecond);

std::vector<uint64_t> BlockValues() {
  std::vector<uint64_t> values(kDpcs * kInstances * kCount);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 1000003 * i;
  return values;
}

void BM_LogToJson(benchmark::State& state) {
  Context* ctx = Context::getInstance();
  const std::vector<uint64_t> values = BlockValues();
  for (auto _ : state) {
    Json::Value record;
    ctx->logToJson(values.data(), kCount, kCount, kDpcs, kInstances, kIds, "block", record);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_LogToJson)->Unit(benchmark::kMicrosecond);

void BM_BuildJsonDirect(benchmark::State& state) {
  const std::vector<uint64_t> values = BlockValues();
  for (auto _ : state) {
    Json::Value record;
    Json::Value& block = record["block"];
    for (uint64_t e = 0; e < kCount; ++e) {
      Json::Value& event = block[std::to_string(kIds[e])];
      for (uint64_t d = 0; d < kDpcs; ++d) {
        Json::Value& list = event["dpcId" + std::to_string(d)];
        for (uint64_t i = 0; i < kInstances; ++i)
          list.append(
              Json::Value(static_cast<Json::UInt64>(values[(d * kInstances + i) * kCount + e])));
      }
    }
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_BuildJsonDirect)->Unit(benchmark::kMicrosecond);

void summary(const bench::Results& r) {
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("ratio ReadPerfCounter / RawProfilerGetLoop: %.2f (goal <= 1.5)\n",
              ratio(r.time("BM_ReadPerfCounter"), r.time("BM_RawProfilerGetLoop")));
  std::printf("read-outs of 5 blocks per second: %.0f\n", r.items("BM_Readout5Blocks"));
  std::printf("ratio Readout5Blocks / Read5Blocks: %.2f\n",
              ratio(r.time("BM_Readout5Blocks"), r.time("BM_Read5Blocks")));
  std::printf("ratio LogToJson / BuildJsonDirect: %.2f\n",
              ratio(r.time("BM_LogToJson"), r.time("BM_BuildJsonDirect")));
}

}  // namespace

int main(int argc, char** argv) { return zrpti::bench::runMain(argc, argv, summary); }
