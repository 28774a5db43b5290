// Range-profiling session costs, each against a baseline of the same run:
//   a measured push+pop (two snapshot reads) against an unmeasured one;
//   a kernel launch whose hooks store a range against a launch without hooks;
//   end-session's write of the collected ranges against a memcpy of as many
//   bytes.
// The runtime stand-in supplies the counters.

#include <benchmark/benchmark.h>
#include <google/protobuf/io/coded_stream.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "profiler/zrpti_protobuf.pb.h"
#include "support/zrpti_bench.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_profiler.h"

namespace {

constexpr uint64_t kImageSize = uint64_t{1} << 26;
constexpr int kEndRanges = 200;

std::vector<uint8_t>& Image() {
  static std::vector<uint8_t> image(kImageSize);
  return image;
}

template <typename Block>
Block Sized(uint64_t size) {
  Block b{};
  b.structSize = size;
  return b;
}

void EndAnySession() {
  auto end = Sized<ZRpti_Profiler_EndSession_Params>(ZRPTI_PROFILER_END_SESSION_PARAMS_SIZE);
  auto disable =
      Sized<ZRpti_Profiler_DisableProfiling_Params>(ZRPTI_PROFILER_DISABLE_PROFILING_PARAMS_SIZE);
  zrptiProfilerDisableProfiling(&disable);
  zrptiProfilerEndSession(&end);
}

// A fresh session over one pass of one group (domain 0, two counters),
// profiling enabled; false when a step failed.
bool StartSession(ZRpti_ProfilerRange range, ZRpti_ProfilerReplayMode replay, uint16_t minLevel,
                  uint16_t numLevels) {
  EndAnySession();
  std::vector<uint8_t>& image = Image();
  std::memset(image.data(), 0, 64);
  zrpti::pbCounterDataImage header;
  header.set_maxnumranges(0xFFFFFFFFu);
  header.set_maxnumrangetreenodes(0xFFFFFFFFu);
  header.set_maxrangenamelength(64);
  header.SerializeToArray(image.data(), 64);
  auto begin = Sized<ZRpti_Profiler_BeginSession_Params>(ZRPTI_PROFILER_BEGIN_SESSION_PARAMS_SIZE);
  begin.counterDataImageSize = image.size();
  begin.counterDataImage = image.data();
  begin.range = range;
  begin.replayMode = replay;
  begin.maxRangesPerPass = 10000;
  begin.maxLaunchesPerPass = 10000;
  if (zrptiProfilerBeginSession(&begin) != ZRPTI_SUCCESS) return false;

  zrpti::pbEventGroupSets sets;
  zrpti::pbEventGroup* group = sets.add_eventgroupsets()->add_eventgroups();
  group->set_domainid(0);
  group->add_counters()->set_eventid(1);
  group->add_counters()->set_eventid(2);
  const std::string bytes = sets.SerializeAsString();
  auto config = Sized<ZRpti_Profiler_SetConfig_Params>(ZRPTI_PROFILER_SET_CONFIG_PARAMS_SIZE);
  config.config = reinterpret_cast<const uint8_t*>(bytes.data());
  config.configSize = bytes.size();
  config.minNestingLevel = minLevel;
  config.numNestingLevels = numLevels;
  if (zrptiProfilerSetConfig(&config) != ZRPTI_SUCCESS) return false;
  auto enable =
      Sized<ZRpti_Profiler_EnableProfiling_Params>(ZRPTI_PROFILER_ENABLE_PROFILING_PARAMS_SIZE);
  return zrptiProfilerEnableProfiling(&enable) == ZRPTI_SUCCESS;
}

// One push and one pop at depth 1 (measured) or, with an outer range held,
// at depth 2 outside the window (unmeasured).
void PushPop(benchmark::State& state, bool measured) {
  if (!StartSession(ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER, 1, 1)) {
    state.SkipWithError("session");
    return;
  }
  auto push = Sized<ZRpti_Profiler_PushRange_Params>(ZRPTI_PROFILER_PUSH_RANGE_PARAMS_SIZE);
  auto pop = Sized<ZRpti_Profiler_PopRange_Params>(ZRPTI_PROFILER_POP_RANGE_PARAMS_SIZE);
  push.rangeName = "outer";
  if (!measured) zrptiProfilerPushRange(&push);
  push.rangeName = "range";
  for (auto _ : state) {
    zrptiProfilerPushRange(&push);
    zrptiProfilerPopRange(&pop);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_PushPopMeasured(benchmark::State& state) { PushPop(state, true); }
void BM_PushPopUnmeasured(benchmark::State& state) { PushPop(state, false); }
BENCHMARK(BM_PushPopMeasured);
BENCHMARK(BM_PushPopUnmeasured);

// A launch with no hooks registered: the work alone.
void BM_LaunchNoHooks(benchmark::State& state) {
  EndAnySession();
  for (auto _ : state) zrsimLaunchKernel(nullptr, "k", 1);
  state.SetItemsProcessed(state.iterations());
}
// A kernel-replay launch of one pass: enable, two reads, disable and the
// store of a new range.
void BM_LaunchStoring(benchmark::State& state) {
  if (!StartSession(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL, 1, 1)) {
    state.SkipWithError("session");
    return;
  }
  for (auto _ : state) zrsimLaunchKernel(nullptr, "k", 1);
  state.SetItemsProcessed(state.iterations());
  EndAnySession();
}
BENCHMARK(BM_LaunchNoHooks)->Iterations(20000);
BENCHMARK(BM_LaunchStoring)->Iterations(20000);

// End-session after kEndRanges launches; the launches are not timed.
uint64_t g_endBytes = 0;
void BM_EndSessionWrite(benchmark::State& state) {
  auto end = Sized<ZRpti_Profiler_EndSession_Params>(ZRPTI_PROFILER_END_SESSION_PARAMS_SIZE);
  for (auto _ : state) {
    state.PauseTiming();
    if (!StartSession(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL, 1, 1)) {
      state.SkipWithError("session");
      break;
    }
    for (int i = 0; i < kEndRanges; ++i) zrsimLaunchKernel(nullptr, "kernel", 1 + i);
    // Zeroed, so that the message read back below ends at its zero tag.
    std::memset(Image().data(), 0, 1 << 20);
    state.ResumeTiming();
    zrptiProfilerEndSession(&end);
  }
  // What the last one wrote, for the baseline.
  zrpti::pbCounterDataImage out;
  google::protobuf::io::CodedInputStream in(Image().data(), static_cast<int>(Image().size()));
  out.MergePartialFromCodedStream(&in);
  g_endBytes = out.ByteSizeLong();
}
BENCHMARK(BM_EndSessionWrite)->Unit(benchmark::kMicrosecond);

void BM_EndSessionMemcpy(benchmark::State& state) {
  const size_t n = g_endBytes != 0 ? g_endBytes : 1;
  std::vector<uint8_t> from(n, 0x5A);
  std::vector<uint8_t> to(n);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), n);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EndSessionMemcpy)->Unit(benchmark::kMicrosecond);

void summary(zrpti::bench::Results const& r) {
  const auto ratio = [&](const char* what, const char* a, const char* b) {
    const double x = r.time(a);
    const double y = r.time(b);
    if (x > 0 && y > 0) std::printf("  %-34s %.1fx\n", what, x / y);
  };
  std::printf("range-profiling session:\n");
  ratio("measured / unmeasured push+pop:", "BM_PushPopMeasured", "BM_PushPopUnmeasured");
  ratio("storing launch / launch, no hooks:", "BM_LaunchStoring/iterations:20000",
        "BM_LaunchNoHooks/iterations:20000");
  std::printf("  end-session image: %llu bytes, %d ranges\n",
              static_cast<unsigned long long>(g_endBytes), kEndRanges);
  ratio("end-session write / memcpy:", "BM_EndSessionWrite", "BM_EndSessionMemcpy");
}

}  // namespace

int main(int argc, char** argv) { return zrpti::bench::runMain(argc, argv, summary); }
