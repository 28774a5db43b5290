// The trace tool end to end: the cost per null runtime API call, through the
// shipped libzrpti.so on the simulated runtime, from the first call until
// every record is delivered (each iteration is a batch of calls and a forced
// flush, so the conversion and the recording are in the time), against
//   - a lean activity client: RUNTIME records into recycled 32 KB buffers,
//     delivered and dropped unread;
//   - the untraced call: the library loaded, no kind on.
// The trace tool switches itself on while the library loads, so each of the
// three runs in a process of its own: this program starts itself once per
// mode, and prints the ratios once all three have run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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
    std::ofstream(resultFile) << (items > 0 ? 1e9 / items : 0.0) << "\n";
  });
  zrsimTearDown();
  return status;
}

// ---- the driver ----------------------------------------------------------------------

double runChild(const char* mode, const std::string& dir, char** argv) {
  const std::string result = dir + "/" + mode + ".ns";
  std::vector<std::string> env = {std::string(kModeEnv) + "=" + mode,
                                  std::string(kResultEnv) + "=" + result};
  if (std::strcmp(mode, "trace_tool") == 0) {
    env.push_back("KQ_TRACER_ENABLED=ON");
    env.push_back("ZRANALYZER_RECORD_DIR=" + dir);
  }
  if (!zrpti::bench::runSelf(argv, {"KQ_TRACER_", "ZRANALYZER_RECORD_DIR="}, env)) {
    std::fprintf(stderr, "the %s run failed\n", mode);
    return 0;
  }
  double ns = 0;
  std::ifstream(result) >> ns;
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* mode = std::getenv(kModeEnv)) return runMode(mode, argc, argv);

  char pattern[] = "/tmp/bench_tracetool_e2e.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  std::map<std::string, double> ns;
  for (const char* mode : kModes) ns[mode] = runChild(mode, dir, argv);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  const double untraced = ns["untraced"], lean = ns["lean_client"], tool = ns["trace_tool"];
  std::printf(
      "\nper null API call, first call to last record delivered: untraced %.1f ns, lean client "
      "%.1f ns, "
      "trace tool %.1f ns\n",
      untraced, lean, tool);
  if (lean > 0 && untraced > 0 && tool > 0)
    std::printf("trace tool / lean client: %.2fx; trace tool / untraced: %.0fx\n", tool / lean,
                tool / untraced);
  return 0;
}
