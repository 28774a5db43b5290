// Per-call latency of a small GPU program's runtime API calls, as the program
// sees it, through the shipped libzrpti.so on the simulated runtime:
//
//   4 host threads on 2 devices, 2 streams each; every thread loops 12 times
//   over an async copy in, a memset, two kernel launches (20-45 us), a copy
//   out, a graph launch every fourth time, and a 40 us sleep. All device work
//   completes after its duration, from the device's own thread.
//
// Each call is timed by the program (steady clock around zrsimApiCall); a
// thread's first 3 calls are left out of the percentiles (the first one is
// reported on its own). Two more columns set the same call apart by where it
// stands: the copy in that follows each sleep, against the copy out in the
// middle of the loop (medians). Rows, each in a process of its own (the trace
// tool switches itself on while the library loads):
//   - untraced: the library loaded, nothing enabled (the baseline);
//   - lean_client: kinds 1, 2, 5, 10, 51 into 32 KB buffers that the client
//     recycles at once and never reads;
//   - trace_tool: KQ_TRACER_ENABLED=ON with the same kinds.
//
//   bench_call_latency [--runs=N] [--against=BUILD_DIR] [--rounds=R] [--busy-wait]
//
// runs every row N times (default 10) and prints each run and then the median
// of every column over the runs. --against runs the same rows, interleaved
// run by run, on the libraries of another build tree (BUILD_DIR/src and
// BUILD_DIR/platform), for a before/after table taken in the same conditions.
// --rounds repeats the program R times in each process (fresh threads each
// time) and pools the calls; the default, 1, is one program start per run.
// --busy-wait makes the threads spin through their 40 us instead of sleeping,
// so that no CPU of theirs goes idle: what the copy after a sleep costs beyond
// the one mid-loop then shows what waking from an idle CPU costs a call.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/zrpti_bench.h"
#include "support/zrpti_bench_self.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kModeEnv[] = "ZRPTI_BENCH_LATENCY_MODE";
constexpr char kResultEnv[] = "ZRPTI_BENCH_LATENCY_RESULT";
constexpr char kRoundsEnv[] = "ZRPTI_BENCH_LATENCY_ROUNDS";
constexpr char kBusyWaitEnv[] = "ZRPTI_BENCH_LATENCY_BUSY_WAIT";
constexpr const char* kModes[] = {"untraced", "lean_client", "trace_tool"};
constexpr ZRpti_ActivityKind kKinds[] = {
    ZRPTI_ACTIVITY_KIND_MEMCPY, ZRPTI_ACTIVITY_KIND_MEMSET, ZRPTI_ACTIVITY_KIND_RUNTIME,
    ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, ZRPTI_ACTIVITY_KIND_GRAPH_TRACE};
constexpr char kToolConfig[] = R"({"activity": [{"action": "ENABLE", "kind": [1, 2, 5, 10, 51]}]})";

// ---- the program ----------------------------------------------------------------

constexpr int kThreads = 4;
constexpr int kLoops = 12;
constexpr int kLeftOut = 3;  // first calls of each thread, not in the percentiles
constexpr auto kSleep = std::chrono::microseconds(40);

constexpr uint32_t kZrLaunchKernel = 56;
constexpr uint32_t kZrMemcpyAsync = 119;
constexpr uint32_t kZrMemsetAsync = 147;
constexpr uint32_t kZrGraphLaunch = 333;

ZRctx_st* contextOf(uint32_t device) {
  return reinterpret_cast<ZRctx_st*>(uintptr_t{0x1000} * (device + 1));
}

struct Work {
  zrpti::async_activity_record_t event;
  uint64_t durationNs;
};

void submit(void* user) {
  auto* work = static_cast<Work*>(user);
  zrsimSubmit(&work->event, ZRSIM_COMPLETE_AFTER_DURATION, work->durationNs);
}

Work deviceWork(uint32_t kind, uint32_t device, uint32_t stream, uint64_t durationNs) {
  Work work{};
  work.event.kind = kind;
  work.event.deviceId = device;
  work.event.contextId = device + 1;
  work.event.streamId = stream;
  work.event.context = contextOf(device);
  work.durationNs = durationNs;
  return work;
}

// One timed call: microseconds, and where it stands in the loop.
enum class Place : uint8_t { kOther, kAfterSleep, kMidLoopCopy };
struct CallTime {
  double us;
  Place place;
};

// One thread of the program; its call times go to `times` in call order.
void hostThread(int index, std::latch& start, bool busyWait, std::vector<CallTime>& times) {
  static constexpr const char* kKernels[] = {"_Z6vecAddPKfS0_Pfi", "_Z9transposeILi32EEvPfPKfii"};
  const auto device = static_cast<uint32_t>(index % 2);
  const auto streamA = static_cast<uint32_t>(2 * index + 1);
  const uint32_t streamB = streamA + 1;
  auto call = [&](uint32_t cbid, Work& work, Place place = Place::kOther) {
    uint8_t params[zrpti::kApiParamBytes] = {};
    const Clock::time_point before = Clock::now();
    zrsimApiCall(cbid, contextOf(device), params, 0, &submit, &work);
    const Clock::time_point after = Clock::now();
    times.push_back({std::chrono::duration<double, std::micro>(after - before).count(), place});
  };
  start.arrive_and_wait();
  for (int loop = 0; loop < kLoops; ++loop) {
    Work copyIn = deviceWork(ZRPTI_ACTIVITY_KIND_MEMCPY, device, streamA, 8000);
    copyIn.event.u.memcpy.copyKind = 1;
    copyIn.event.u.memcpy.bytes = 1 << 17;
    call(kZrMemcpyAsync, copyIn, loop > 0 ? Place::kAfterSleep : Place::kOther);
    Work set = deviceWork(ZRPTI_ACTIVITY_KIND_MEMSET, device, streamA, 3000);
    set.event.u.memset.bytes = 1 << 16;
    call(kZrMemsetAsync, set);
    for (uint32_t k = 0; k < 2; ++k) {
      Work kernel =
          deviceWork(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, device, k == 0 ? streamA : streamB,
                     20000 + 25000 * ((loop + index + k) % 4) / 3);
      kernel.event.kernelName = kKernels[k];
      kernel.event.u.kernel.grid[0] = 64;
      kernel.event.u.kernel.block[0] = 256;
      call(kZrLaunchKernel, kernel);
    }
    Work copyOut = deviceWork(ZRPTI_ACTIVITY_KIND_MEMCPY, device, streamB, 6000);
    copyOut.event.u.memcpy.copyKind = 2;
    copyOut.event.u.memcpy.bytes = 1 << 16;
    call(kZrMemcpyAsync, copyOut, Place::kMidLoopCopy);
    if (loop % 4 == 3) {
      Work graph = deviceWork(ZRPTI_ACTIVITY_KIND_GRAPH_TRACE, device, streamA, 30000);
      graph.event.graphId = static_cast<uint32_t>(loop + 1);
      call(kZrGraphLaunch, graph);
    }
    if (busyWait) {
      for (const Clock::time_point until = Clock::now() + kSleep; Clock::now() < until;) {
      }
    } else {
      std::this_thread::sleep_for(kSleep);
    }
  }
}

// ---- one row, in its own process ------------------------------------------------------

// Columns of a row: microseconds per call.
struct Stats {
  double first = 0;  // a thread's first call, median over the threads
  double p50 = 0, p99 = 0, p999 = 0, max = 0;
  double afterSleep = 0, midLoop = 0;  // medians of the two copies
  size_t calls = 0;
};
constexpr const char* kColumns[] = {"first", "p50", "p99", "p99.9", "max", "slept", "mid"};
constexpr size_t kColumnCount = std::size(kColumns);

std::array<double, kColumnCount> columns(const Stats& s) {
  return {s.first, s.p50, s.p99, s.p999, s.max, s.afterSleep, s.midLoop};
}

using zrpti::bench::percentile;

std::vector<double> g_kept;        // every call after the first kLeftOut of its thread
std::vector<double> g_firstCalls;  // each thread's first call
std::vector<double> g_afterSleep;  // the copies in that follow a sleep
std::vector<double> g_midLoop;     // the copies out

void BM_Program(benchmark::State& state) {
  const bool busyWait = std::getenv(kBusyWaitEnv) != nullptr;
  for (auto _ : state) {
    std::vector<std::vector<CallTime>> times(kThreads);
    for (auto& t : times) t.reserve(kLoops * 6);
    std::latch start(kThreads);
    const Clock::time_point began = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back(hostThread, i, std::ref(start), busyWait, std::ref(times[i]));
    for (auto& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    for (const auto& t : times) {
      if (!t.empty()) g_firstCalls.push_back(t.front().us);
      for (size_t i = kLeftOut; i < t.size(); ++i) {
        g_kept.push_back(t[i].us);
        if (t[i].place == Place::kAfterSleep) g_afterSleep.push_back(t[i].us);
        if (t[i].place == Place::kMidLoopCopy) g_midLoop.push_back(t[i].us);
      }
    }
    zrsimCompleteAll();  // the next round starts on an idle device
  }
  std::vector<double> sorted = g_kept;
  std::sort(sorted.begin(), sorted.end());
  state.counters["p50_us"] = percentile(sorted, 0.50);
  state.counters["p99_us"] = percentile(sorted, 0.99);
  state.counters["max_us"] = sorted.empty() ? 0 : sorted.back();
}

// The lean client's buffers: made and written before the program starts, and
// recycled through slots that change only by exchange, so the client itself
// never makes a traced call wait (its request callback runs under the
// library's buffer lock, where a lock of its own or a page fault on fresh
// memory would hold every traced thread up).
constexpr size_t kLeanBufferSize = 32768;
std::atomic<uint8_t*> g_leanBuffers[16];

void onRequest(uint8_t** buffer, size_t* size, size_t* maxRecords) {
  uint8_t* block = nullptr;
  for (auto& slot : g_leanBuffers)
    if (slot.load(std::memory_order_relaxed) != nullptr &&
        (block = slot.exchange(nullptr, std::memory_order_acquire)) != nullptr)
      break;
  *buffer = block != nullptr ? block : static_cast<uint8_t*>(std::malloc(kLeanBufferSize));
  *size = kLeanBufferSize;
  *maxRecords = 0;
}

void onComplete(ZRctx_st*, uint32_t, uint8_t* buffer, size_t, size_t) {
  for (auto& slot : g_leanBuffers) {
    uint8_t* empty = nullptr;
    if (slot.compare_exchange_strong(empty, buffer, std::memory_order_release,
                                     std::memory_order_relaxed))
      return;
  }
  std::free(buffer);
}

int runRow(const std::string& mode, int argc, char** argv) {
  if (mode == "lean_client") {
    for (auto& slot : g_leanBuffers) {
      auto* block = static_cast<uint8_t*>(std::malloc(kLeanBufferSize));
      std::memset(block, 0xA5, kLeanBufferSize);  // not zero: that could be left to the allocator
      slot.store(block, std::memory_order_relaxed);
    }
    zrptiActivityRegisterCallbacks(&onRequest, &onComplete);
    for (ZRpti_ActivityKind kind : kKinds) zrptiActivityEnable(kind);
  }
  const int rounds = std::max(1, std::atoi(std::getenv(kRoundsEnv)));
  benchmark::RegisterBenchmark(("BM_Program/" + mode).c_str(), &BM_Program)
      ->Iterations(rounds)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::sort(g_kept.begin(), g_kept.end());
  Stats s;
  s.first = zrpti::bench::median(g_firstCalls);
  s.p50 = percentile(g_kept, 0.50);
  s.p99 = percentile(g_kept, 0.99);
  s.p999 = percentile(g_kept, 0.999);
  s.max = g_kept.empty() ? 0 : g_kept.back();
  s.afterSleep = zrpti::bench::median(g_afterSleep);
  s.midLoop = zrpti::bench::median(g_midLoop);
  s.calls = g_kept.size();
  std::ofstream out(std::getenv(kResultEnv));
  for (double v : columns(s)) out << v << "\n";
  // The file the library was loaded from, so every row says what it ran against.
  out << s.calls << "\n"
      << zrpti::bench::loadedFrom(reinterpret_cast<const void*>(&zrptiActivityEnable)) << "\n";
  // The trace tool writes its document here; the runtime would do it at exit.
  zrsimTearDown();
  return 0;
}

// ---- the driver ---------------------------------------------------------------------------

struct RowResult {
  Stats stats;
  std::string library;
  bool ok = false;
};

RowResult runChild(const char* mode, const std::string& libDir, const std::string& dir, int rounds,
                   bool busyWait, char** argv) {
  const std::string result = dir + "/" + mode + ".txt";
  const std::string errors = dir + "/" + mode + ".err";
  std::vector<std::string> env = {std::string(kModeEnv) + "=" + mode,
                                  std::string(kResultEnv) + "=" + result,
                                  std::string(kRoundsEnv) + "=" + std::to_string(rounds)};
  if (!libDir.empty()) env.push_back("LD_LIBRARY_PATH=" + libDir + "/src:" + libDir + "/platform");
  if (busyWait) env.push_back(std::string(kBusyWaitEnv) + "=1");
  if (std::strcmp(mode, "trace_tool") == 0) {
    std::ofstream(dir + "/config.json") << kToolConfig << "\n";
    env.push_back("KQ_TRACER_ENABLED=ON");
    env.push_back("KQ_TRACER_CONFIG_FILE=" + dir + "/config.json");
    env.push_back("ZRANALYZER_RECORD_DIR=" + dir);
  }
  RowResult row;
  // The child's console output is Google Benchmark's; keep the table readable
  // and show it only when the row fails.
  if (!zrpti::bench::runSelf(
          argv, {"KQ_TRACER_", "ZRANALYZER_RECORD_DIR=", "LD_LIBRARY_PATH=", kBusyWaitEnv}, env,
          "/dev/null", errors)) {
    std::fprintf(stderr, "the %s run failed:\n%s\n", mode,
                 (std::stringstream() << std::ifstream(errors).rdbuf()).str().c_str());
    return row;
  }
  std::ifstream in(result);
  for (double* v : {&row.stats.first, &row.stats.p50, &row.stats.p99, &row.stats.p999,
                    &row.stats.max, &row.stats.afterSleep, &row.stats.midLoop})
    in >> *v;
  in >> row.stats.calls >> row.library;
  row.ok = static_cast<bool>(in);
  // The trace itself is not kept.
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().starts_with("kq_tracer_log."))
      std::filesystem::remove(entry.path());
  return row;
}

struct Build {
  std::string label;
  std::string libDir;  // empty: the libraries this binary was linked with
  std::map<std::string, std::vector<RowResult>> rows;
};

void printRun(const Build& build, const char* mode, const RowResult& r, int run) {
  std::printf("%-7s run %2d %-12s", build.label.c_str(), run, mode);
  for (double v : columns(r.stats)) std::printf(" %9.2f", v);
  std::printf("  (%zu calls)\n", r.stats.calls);
}

// Median of every column over the runs of one row.
std::array<double, kColumnCount> medians(const std::vector<RowResult>& runs) {
  std::array<double, kColumnCount> out{};
  for (size_t c = 0; c < kColumnCount; ++c) {
    std::vector<double> values;
    for (const RowResult& r : runs)
      if (r.ok) values.push_back(columns(r.stats)[c]);
    out[c] = zrpti::bench::median(values);
  }
  return out;
}

void printTable(const Build& build, int runs) {
  const auto& any = build.rows.begin()->second;
  std::printf(
      "\n%s: %s, medians of %d runs, microseconds per call (first: a thread's first call;\n"
      "the percentiles over every call after a thread's first %d; slept and mid: the copy in\n"
      "after each sleep and the copy out mid-loop, medians)\n",
      build.label.c_str(), any.empty() ? "?" : any.front().library.c_str(), runs, kLeftOut);
  std::printf(
      "| row | first | p50 | p99 | p99.9 | max | slept | mid |\n"
      "|---|---|---|---|---|---|---|---|\n");
  for (const char* mode : kModes) {
    const auto m = medians(build.rows.at(mode));
    std::printf("| %s |", mode);
    for (double v : m) std::printf(" %.2f |", v);
    std::printf("\n");
  }
  const auto lean = medians(build.rows.at("lean_client"));
  const auto tool = medians(build.rows.at("trace_tool"));
  if (lean[1] > 0)
    std::printf("trace tool / lean client: p50 %.2fx, p99 %.2fx, max %.2fx\n", tool[1] / lean[1],
                tool[2] / lean[2], tool[4] / lean[4]);
}

int drive(int argc, char** argv) {
  int runs = 10;
  int rounds = 1;
  bool busyWait = false;
  std::vector<Build> builds{{"this", "", {}}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--runs=")) {
      runs = std::max(1, std::atoi(arg.c_str() + 7));
    } else if (arg.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(arg.c_str() + 9));
    } else if (arg == "--busy-wait") {
      busyWait = true;
    } else if (arg.starts_with("--against=")) {
      const std::string dir = std::filesystem::absolute(arg.substr(10)).string();
      if (!std::filesystem::exists(dir + "/src/libzrpti.so")) {
        std::fprintf(stderr, "no %s/src/libzrpti.so\n", dir.c_str());
        return 1;
      }
      builds.insert(builds.begin(), Build{"against", dir, {}});
    } else {
      std::fprintf(stderr,
                   "usage: %s [--runs=N] [--against=BUILD_DIR] [--rounds=R] [--busy-wait]\n",
                   argv[0]);
      return 1;
    }
  }
  char pattern[] = "/tmp/bench_call_latency.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  char* childArgv[] = {argv[0], nullptr};

  std::printf("%-7s %-6s %-12s", "build", "run", "row");
  for (const char* column : kColumns) std::printf(" %9s", column);
  std::printf("\n");
  for (int run = 1; run <= runs; ++run) {
    for (Build& build : builds) {
      for (const char* mode : kModes) {
        RowResult r = runChild(mode, build.libDir, dir, rounds, busyWait, childArgv);
        printRun(build, mode, r, run);
        build.rows[mode].push_back(std::move(r));
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  for (const Build& build : builds) printTable(build, runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* mode = std::getenv(kModeEnv)) return runRow(mode, argc, argv);
  return drive(argc, argv);
}
