// The trace tool end to end: the cost per null runtime API call, through the
// shipped libzrpti.so on the simulated runtime, from the first call until
// every record is delivered (each iteration is a batch of calls and a forced
// flush, so the conversion and the recording are in the time), against
//   - a lean activity client: RUNTIME records into recycled 32 KB buffers,
//     delivered and dropped unread;
//   - the untraced call: the library loaded, no kind on.
// The trace tool switches itself on while the library loads, so each of the
// three runs in a process of its own: this program starts itself once per
// mode and run.
//
//   bench_tracetool_e2e [--runs=N] [--against=BUILD_DIR] [benchmark flags]
//
// runs the three modes N times (default 5), one after the other, and prints
// each run, then the median and the worst run of each mode and of the ratio
// trace tool / lean client, which is taken within each run. --against runs the
// same modes, interleaved run by run, on the libraries of another build tree
// (BUILD_DIR/src and BUILD_DIR/platform), for a before/after comparison taken
// in the same conditions. Other flags go to each mode's Google Benchmark.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/zrpti_bench.h"
#include "support/zrpti_bench_self.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"

namespace {

constexpr char kModeEnv[] = "ZRPTI_BENCH_E2E_MODE";
constexpr char kResultEnv[] = "ZRPTI_BENCH_E2E_RESULT";
constexpr const char* kModes[] = {"untraced", "lean_client", "trace_tool"};
constexpr int kBatch = 32768;  // calls per iteration: about 40 full 32 KB buffers
constexpr size_t kBufferSize = 32768;

// ---- the lean client ------------------------------------------------------------

std::mutex g_poolMutex;
std::vector<uint8_t*> g_pool;

void onRequest(uint8_t** buffer, size_t* size, size_t* maxRecords) {
  std::lock_guard<std::mutex> lock(g_poolMutex);
  if (g_pool.empty()) {
    *buffer = static_cast<uint8_t*>(std::malloc(kBufferSize));
  } else {
    *buffer = g_pool.back();
    g_pool.pop_back();
  }
  *size = kBufferSize;
  *maxRecords = 0;
}

void onComplete(ZRctx_st*, uint32_t, uint8_t* buffer, size_t, size_t) {
  std::lock_guard<std::mutex> lock(g_poolMutex);
  g_pool.push_back(buffer);
}

// ---- one mode, in its own process -----------------------------------------------------

std::string g_recording;  // the trace tool's recording, emptied between iterations

void BM_NullApiCall(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      benchmark::DoNotOptimize(zrsimApiCall(17, nullptr, nullptr, 0, nullptr, nullptr));
    zrptiActivityFlushAll(1);  // returns once every record reached the client
    if (!g_recording.empty()) {
      state.PauseTiming();
      if (truncate(g_recording.c_str(), 0) != 0) state.SkipWithError("cannot empty the recording");
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

int runMode(const std::string& mode, int argc, char** argv) {
  if (mode == "lean_client") {
    zrptiActivityRegisterCallbacks(&onRequest, &onComplete);
    zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME);
  } else if (mode == "trace_tool") {
    g_recording = std::string(std::getenv("ZRANALYZER_RECORD_DIR")) + "/kq_tracer_log." +
                  std::to_string(getpid()) + ".json";
  }
  benchmark::RegisterBenchmark(("BM_NullApiCall/" + mode).c_str(), &BM_NullApiCall)
      ->Unit(benchmark::kNanosecond)
      ->UseRealTime();  // the conversion runs on the processing thread
  static std::string resultFile = std::getenv(kResultEnv);
  static std::string name = "BM_NullApiCall/" + mode + "/real_time";
  const int status = zrpti::bench::runMain(argc, argv, [](const zrpti::bench::Results& r) {
    const double items = r.items(name);
    std::ofstream(resultFile) << (items > 0 ? 1e9 / items : 0.0) << " "
                              << zrpti::bench::loadedFrom(
                                     reinterpret_cast<const void*>(&zrptiActivityFlushAll))
                              << "\n";
  });
  zrsimTearDown();
  return status;
}

// ---- the driver ----------------------------------------------------------------------

// The libraries of one build tree, and the cost per call of each mode, one per run.
struct Build {
  std::string label;
  std::string libDir;  // empty: the libraries this binary was linked with
  std::map<std::string, std::vector<double>> ns;
  std::vector<double> ratios;  // trace tool / lean client, per run
  std::string library;         // the libzrpti.so the modes loaded
};

double runChild(const char* mode, Build& build, const std::string& dir, std::vector<char*>& argv) {
  const std::string result = dir + "/" + mode + ".ns";
  const std::string errors = dir + "/" + mode + ".err";
  std::filesystem::remove(result);
  std::vector<std::string> env = {std::string(kModeEnv) + "=" + mode,
                                  std::string(kResultEnv) + "=" + result};
  if (!build.libDir.empty())
    env.push_back("LD_LIBRARY_PATH=" + build.libDir + "/src:" + build.libDir + "/platform");
  if (std::strcmp(mode, "trace_tool") == 0) {
    env.push_back("KQ_TRACER_ENABLED=ON");
    env.push_back("ZRANALYZER_RECORD_DIR=" + dir);
  }
  // The child's console output is Google Benchmark's: shown only when it fails.
  if (!zrpti::bench::runSelf(argv.data(),
                             {"KQ_TRACER_", "ZRANALYZER_RECORD_DIR=", "LD_LIBRARY_PATH="}, env,
                             "/dev/null", errors)) {
    std::fprintf(stderr, "the %s run failed:\n%s\n", mode,
                 (std::stringstream() << std::ifstream(errors).rdbuf()).str().c_str());
    return 0;
  }
  double ns = 0;
  std::ifstream(result) >> ns >> build.library;
  return ns;
}

// Median and worst (highest) of the values that were measured.
void printSpread(const char* what, const std::vector<double>& values, const char* unit) {
  std::vector<double> kept;
  for (double v : values)
    if (v > 0) kept.push_back(v);
  const double worst = kept.empty() ? 0 : *std::max_element(kept.begin(), kept.end());
  std::printf("  %-26s median %8.2f%s, worst %8.2f%s\n", what, zrpti::bench::median(kept), unit,
              worst, unit);
}

int drive(int argc, char** argv) {
  int runs = 5;
  std::vector<Build> builds{{"this", "", {}, {}}};
  std::vector<char*> childArgv = {argv[0]};  // the flags that go to Google Benchmark
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--runs=")) {
      runs = std::max(1, std::atoi(arg.c_str() + 7));
    } else if (arg.starts_with("--against=")) {
      const std::string dir = std::filesystem::absolute(arg.substr(10)).string();
      if (!std::filesystem::exists(dir + "/src/libzrpti.so")) {
        std::fprintf(stderr, "no %s/src/libzrpti.so\n", dir.c_str());
        return 1;
      }
      builds.insert(builds.begin(), Build{"against", dir, {}, {}});
    } else {
      childArgv.push_back(argv[i]);
    }
  }
  childArgv.push_back(nullptr);

  char pattern[] = "/tmp/bench_tracetool_e2e.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  std::printf("ns per null API call, first call to last record delivered\n");
  std::printf("%-7s %-4s %10s %12s %11s %8s\n", "build", "run", "untraced", "lean client",
              "trace tool", "ratio");
  for (int run = 1; run <= runs; ++run) {
    for (Build& build : builds) {
      std::map<std::string, double> ns;
      for (const char* mode : kModes) {
        ns[mode] = runChild(mode, build, dir, childArgv);
        build.ns[mode].push_back(ns[mode]);
      }
      const double lean = ns["lean_client"], tool = ns["trace_tool"];
      const double ratio = lean > 0 && tool > 0 ? tool / lean : 0;
      build.ratios.push_back(ratio);
      std::printf("%-7s %-4d %10.1f %12.1f %11.1f %7.2fx\n", build.label.c_str(), run,
                  ns["untraced"], lean, tool, ratio);
      std::fflush(stdout);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  for (const Build& build : builds) {
    std::printf("\n%s (%s), %d runs:\n", build.label.c_str(), build.library.c_str(), runs);
    printSpread("untraced", build.ns.at("untraced"), " ns");
    printSpread("lean client", build.ns.at("lean_client"), " ns");
    printSpread("trace tool", build.ns.at("trace_tool"), " ns");
    printSpread("trace tool / lean client", build.ratios, "x");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* mode = std::getenv(kModeEnv)) return runMode(mode, argc, argv);
  return drive(argc, argv);
}
