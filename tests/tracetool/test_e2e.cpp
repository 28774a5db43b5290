// The trace tool end to end: a program on the simulated device runs in a
// child process with the library loaded as a shared library, and the trace
// document it leaves behind is checked as a trace viewer would read it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "trace_checker.h"
#include "tracetool_test_util.h"
#include "zrplatform/zrsim.h"
#include "zrpti_testing.h"

namespace {

using zrpti::testing::EnvChanges;
using zrpti::testing::TempDir;
using zrpti::testing::TraceCheck;

// ---- the programs ---------------------------------------------------------------

constexpr uint32_t kZrDeviceSynchronize = 18;
constexpr uint32_t kZrLaunchKernel = 56;
constexpr uint32_t kZrMemcpyAsync = 119;
constexpr uint32_t kZrMemsetAsync = 147;
constexpr uint32_t kZrGraphLaunch = 333;

constexpr char kVecAdd[] = "_Z6vecAddPKfS0_Pfi";
constexpr char kVecAddName[] = "vecAdd(float const*, float const*, float*, int)";
constexpr char kScale[] = "_Z5scalePfif";
constexpr char kScaleName[] = "scale(float*, int, float)";

ZRctx_st* const kContext = reinterpret_cast<ZRctx_st*>(0x1000);

struct Work {
  uint32_t kind;
  uint32_t stream;
  const char* kernel;
  zrsim_completion how;
  uint64_t durationNs = 1000;
};

void submitWork(void* user) {
  const auto* work = static_cast<const Work*>(user);
  zrpti::async_activity_record_t event{};
  event.kind = work->kind;
  event.streamId = work->stream;
  event.contextId = 1;
  event.context = kContext;
  event.graphId = work->kind == 51 ? 3 : 0;
  event.kernelName = work->kernel;
  if (work->kind == 1) event.u.memcpy.bytes = 4096;
  if (work->kind == 2) event.u.memset.bytes = 1024;
  if (work->kind == 10) {
    const uint64_t now = zrsimNow();
    event.u.kernel.queued = now;
    event.u.kernel.submitted = now + 10;
    event.u.kernel.completed = now + 1000;
  }
  zrsimSubmit(&event, work->how, work->durationNs);
}

void call(uint32_t cbid, Work* work) {
  uint8_t params[zrpti::kApiParamBytes] = {};
  if (work != nullptr && work->kernel != nullptr)
    std::memcpy(params, &work->kernel, sizeof work->kernel);
  zrsimApiCall(cbid, kContext, params, 0, work != nullptr ? submitWork : nullptr, work);
}

constexpr int kIterations = 6;

// One host thread on its own stream: copies, sets, kernels, the kernels
// completing later on the device's thread.
void hostThread(uint32_t stream) {
  for (int i = 0; i < kIterations; ++i) {
    Work copy{1, stream, nullptr, ZRSIM_COMPLETE_AT_ONCE};
    call(kZrMemcpyAsync, &copy);
    Work set{2, stream, nullptr, ZRSIM_COMPLETE_AT_FIRST_REPORT};
    call(kZrMemsetAsync, &set);
    Work kernel{10, stream, i % 2 == 0 ? kVecAdd : kScale, ZRSIM_COMPLETE_AFTER_DURATION};
    call(kZrLaunchKernel, &kernel);
  }
}

void marker(uint32_t id) {
  zrpti::async_marker_record_t record{};
  record.markerId = id;
  record.name = "phase";
  record.domain = "test";
  record.context = kContext;
  zrsimSubmitMarker(&record);
}

void printPid() { std::printf("pid %d\n", static_cast<int>(getpid())); }

// Two threads, two streams, a graph, markers, then the tear-down.
void demoProgram() {
  marker(1);
  std::thread first(hostThread, 1u);
  std::thread second(hostThread, 2u);
  first.join();
  second.join();
  Work graph{51, 1, nullptr, ZRSIM_COMPLETE_AT_ONCE};
  call(kZrGraphLaunch, &graph);
  call(kZrDeviceSynchronize, nullptr);
  marker(2);
}

ZRPTI_CHILD(Demo) {
  printPid();
  demoProgram();
  zrsimTearDown();
  return 0;
}

constexpr int kManyCopies = 1000;  // 128 bytes of records each: several 32 KB buffers

ZRPTI_CHILD(ManyCopies) {
  printPid();
  for (int i = 0; i < kManyCopies; ++i) {
    Work copy{1, 1, nullptr, ZRSIM_COMPLETE_AT_FIRST_REPORT};
    call(kZrMemcpyAsync, &copy);
  }
  zrsimTearDown();
  return 0;
}

ZRPTI_CHILD(KernelStillRunningAtTearDown) {
  printPid();
  Work kernel{10, 1, kVecAdd, ZRSIM_COMPLETE_ON_CALL};  // nothing completes it but the tear-down
  call(kZrLaunchKernel, &kernel);
  zrsimTearDown();
  return 0;
}

ZRPTI_CHILD(TearDownTwice) {
  printPid();
  demoProgram();
  zrsimTearDown();
  zrsimTearDown();
  return 0;
}

ZRPTI_CHILD(ExitWithoutTearDown) {
  printPid();
  demoProgram();
  return 0;  // the runtime's exit handler tears down, after the library's destructors
}

// A bad lead byte before a quote, then an encoded surrogate.
constexpr char kInvalidName[] = "k\xC0\"\xED\xA0\x80z";
constexpr char kRepairedName[] = "k\xEF\xBF\xBD\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz";

ZRPTI_CHILD(KernelWithInvalidName) {
  printPid();
  Work kernel{10, 1, kInvalidName, ZRSIM_COMPLETE_AFTER_DURATION};
  call(kZrLaunchKernel, &kernel);
  call(kZrDeviceSynchronize, nullptr);
  zrsimTearDown();
  return 0;
}

// Two host threads on three streams: the first alternates between streams 0
// and 2, the second works on stream 1. Kernels last long enough that those of
// the three streams run at the same time. The graphs go first, from the main
// thread, so they overlap each other whatever the scheduler does with the
// host threads: the one on stream 0 holds that stream's work back while the
// longer one on stream 1 still runs under stream 0's first memory sets.
// Nothing waits for the device: the tear-down completes what is pending.
constexpr uint64_t kLongKernelNs = 1000000;
constexpr uint64_t kGraphNs = 3000000;

void streamWork(uint32_t stream, int i) {
  Work copy{1, stream, nullptr, ZRSIM_COMPLETE_AT_ONCE, 2000};
  call(kZrMemcpyAsync, &copy);
  Work set{2, stream, nullptr, ZRSIM_COMPLETE_AT_ONCE, 1000};
  call(kZrMemsetAsync, &set);
  Work kernel{10, stream, i % 2 == 0 ? kVecAdd : kScale, ZRSIM_COMPLETE_AFTER_DURATION,
              kLongKernelNs};
  call(kZrLaunchKernel, &kernel);
}

ZRPTI_CHILD(ThreeStreamsTwoThreads) {
  printPid();
  Work graph0{51, 0, nullptr, ZRSIM_COMPLETE_AT_ONCE, kGraphNs};
  call(kZrGraphLaunch, &graph0);
  Work graph1{51, 1, nullptr, ZRSIM_COMPLETE_AT_ONCE, 2 * kGraphNs};
  call(kZrGraphLaunch, &graph1);
  std::thread first([] {
    for (int i = 0; i < kIterations; ++i) {
      streamWork(0, i);
      streamWork(2, i);
    }
  });
  std::thread second([] {
    for (int i = 0; i < kIterations; ++i) streamWork(1, i);
  });
  first.join();
  second.join();
  call(kZrDeviceSynchronize, nullptr);
  zrsimTearDown();
  return 0;
}

// ---- a program started with a standard descriptor closed ----------------------------

constexpr char kProgramOutput[] = "the program's own output\n";

// A traced program whose descriptor $ZRPTI_TEST_CLOSED_FD was closed when it
// started writes to it, as one that does not know does: before and after its
// work and after the tear-down has closed the trace. Exits with 0 when the
// descriptor stayed closed and each write failed with EBADF, as untraced.
ZRPTI_CHILD(WriteToClosedDescriptor) {
  const int fd = std::atoi(std::getenv("ZRPTI_TEST_CLOSED_FD"));
  const auto failsAsUntraced = [fd] {
    const bool closed = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    const bool refused =
        write(fd, kProgramOutput, sizeof kProgramOutput - 1) == -1 && errno == EBADF;
    return closed && refused;
  };
  bool untraced = failsAsUntraced();
  demoProgram();
  untraced = failsAsUntraced() && untraced;
  zrsimTearDown();
  untraced = failsAsUntraced() && untraced;
  return untraced ? 0 : 1;
}

// Prints the pid, closes $ZRPTI_TEST_CLOSED_FD, switches the tool on and
// becomes WriteToClosedDescriptor (the same process): a program started with
// that descriptor closed, as `program >&-` starts it.
ZRPTI_CHILD(StartWithDescriptorClosed) {
  printPid();
  std::fflush(stdout);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 10;
  self[n] = '\0';
  close(std::atoi(std::getenv("ZRPTI_TEST_CLOSED_FD")));
  setenv("KQ_TRACER_ENABLED", "ON", 1);
  execl(self, self, "--zrpti-child=WriteToClosedDescriptor", static_cast<char*>(nullptr));
  return 11;
}

// ---- the checks -------------------------------------------------------------------

struct Traced {
  std::string text;
  TraceCheck check;
  std::vector<const Json::Value*> api;      // "pid" 1
  std::vector<const Json::Value*> device;   // copies, sets, kernels, graphs
  std::vector<const Json::Value*> markers;  // kernel markers, "pid" 5
};

class TraceToolEndToEnd : public ::testing::Test {
 protected:
  // Runs the child with the tool on; expects exactly one recording, named
  // after the child's process id, and reads it.
  Traced run(const char* child, EnvChanges env = {}) {
    env.push_back({"ZRANALYZER_RECORD_DIR", dir.path()});
    env.push_back({"KQ_TRACER_ENABLED", "ON"});
    const auto result = zrpti::testing::runChild(child, env);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.err;
    return readTrace(result);
  }

  // The trace of a child that printed its pid.
  Traced readTrace(const zrpti::testing::ProcessResult& result) {
    int pid = 0;
    EXPECT_EQ(std::sscanf(result.out.c_str(), "pid %d", &pid), 1) << result.out;

    Traced traced;
    const std::vector<std::string> files = recordings();
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return traced;
    EXPECT_EQ(std::filesystem::path(files[0]).filename().string(),
              "kq_tracer_log." + std::to_string(pid) + ".json");
    traced.text = zrpti::testing::readFile(files[0]);
    traced.check = zrpti::testing::checkTraceDocument(traced.text);
    EXPECT_TRUE(traced.check.ok()) << traced.check.describe();
    for (const Json::Value& event : traced.check.events()) {
      if (event["ph"].asString() != "X") continue;
      const int pid = event["pid"].asInt();
      (pid == 1 ? traced.api : pid == 5 ? traced.markers : traced.device).push_back(&event);
    }
    return traced;
  }

  std::vector<std::string> recordings() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      files.push_back(entry.path().string());
    return files;
  }

  TempDir dir;
};

size_t countNamed(const std::vector<const Json::Value*>& events, const std::string& name) {
  size_t n = 0;
  for (const Json::Value* e : events) n += (*e)["name"].asString() == name;
  return n;
}

void expectWellFormed(const Traced& t) {
  ASSERT_TRUE(t.check.ok());
  const Json::Value& first = t.check.events()[0];
  EXPECT_EQ(first["ph"].asString(), "M");
  EXPECT_EQ(first["name"].asString(), "process_name");
  EXPECT_TRUE(t.text.ends_with("\t]\n}")) << "the closing piece ends the document";
  EXPECT_EQ(zrpti::testing::countOccurrences(t.text, "\t]\n}"), 1u);
  EXPECT_EQ(zrpti::testing::unnamedLanes(t.check.events()), std::vector<std::string>());
}

TEST_F(TraceToolEndToEnd, DemoProgramGivesOneCompleteDocument) {
  const Traced t = run("Demo");
  expectWellFormed(t);

  // Every device event belongs to a runtime API call in the same document.
  std::set<uint32_t> apiIds;
  std::set<uint32_t> threads;
  for (const Json::Value* e : t.api) {
    apiIds.insert((*e)["args"]["co_id"].asUInt());
    threads.insert((*e)["tid"].asUInt());
  }
  for (const Json::Value* e : t.device)
    EXPECT_TRUE(apiIds.count((*e)["args"]["co_id"].asUInt()))
        << "device event without its API call: " << (*e)["name"].asString();
  EXPECT_EQ(threads.size(), 3u) << "two host threads and the main thread";

  // Nothing lost: the default configuration traces copies, sets, kernels, graphs, API calls.
  const size_t perThread = kIterations;
  EXPECT_EQ(t.api.size(), 2 * 3 * perThread + 2);
  EXPECT_EQ(countNamed(t.api, "zrLaunchKernel"), 2 * perThread);
  EXPECT_EQ(countNamed(t.device, "memcpy"), 2 * perThread);
  EXPECT_EQ(countNamed(t.device, "memset"), 2 * perThread);
  EXPECT_EQ(countNamed(t.device, kVecAddName), perThread);
  EXPECT_EQ(countNamed(t.device, kScaleName), perThread);
  EXPECT_EQ(countNamed(t.device, "Graph 3"), 1u);
  EXPECT_EQ(t.markers.size(), 3 * 2 * perThread);
  EXPECT_EQ(countNamed(t.markers, std::string("completed ") + kVecAddName), perThread);
}

// Viewers read "ts" and "dur" as microseconds: the checker holds every one
// below 2^53; here they are doubles and the whole run spans what a short
// program takes, from microseconds to seconds, not a nanosecond count read
// as microseconds (1000 times longer).
TEST_F(TraceToolEndToEnd, DemoTimesAreMicrosecondsOverAPlausibleSpan) {
  const Traced t = run("Demo");
  expectWellFormed(t);
  double first = 0;
  double last = 0;
  bool any = false;
  for (const auto* group : {&t.api, &t.device, &t.markers}) {
    for (const Json::Value* e : *group) {
      ASSERT_EQ((*e)["ts"].type(), Json::realValue);
      ASSERT_EQ((*e)["dur"].type(), Json::realValue);
      const double start = (*e)["ts"].asDouble();
      const double end = start + (*e)["dur"].asDouble();
      first = any ? std::min(first, start) : start;
      last = any ? std::max(last, end) : end;
      any = true;
    }
  }
  ASSERT_TRUE(any);
  EXPECT_GT(last - first, 1.0) << "microseconds";
  EXPECT_LT(last - first, 10e6) << "microseconds";
  // Kernel args keep the device's nanoseconds.
  for (const Json::Value* e : t.device) {
    if ((*e)["args"].isMember("queue_ts")) {
      EXPECT_NE((*e)["args"]["queue_ts"].type(), Json::realValue) << "an integer";
      EXPECT_NEAR((*e)["args"]["complete_ts"].asDouble() / 1000.0, (*e)["ts"].asDouble(), 10e6);
    }
  }
}

bool overlapInTime(const Json::Value& a, const Json::Value& b) {
  return a["ts"].asDouble() < b["ts"].asDouble() + b["dur"].asDouble() &&
         b["ts"].asDouble() < a["ts"].asDouble() + a["dur"].asDouble();
}

// Read as a viewer reads it, no lane of the trace holds two events that
// overlap: each stream's kernels have a lane of their own, graphs do not share
// the memory sets' lanes, and one thread's API calls lie side by side.
TEST_F(TraceToolEndToEnd, ConcurrentStreamsAndThreadsNeverShareALane) {
  const Traced t = run("ThreeStreamsTwoThreads");
  expectWellFormed(t);
  const size_t perStream = kIterations;
  ASSERT_EQ(countNamed(t.device, "memcpy"), 3 * perStream);
  ASSERT_EQ(countNamed(t.device, "memset"), 3 * perStream);

  std::map<uint32_t, std::set<uint64_t>> kernelLanes;  // by stream
  std::vector<const Json::Value*> kernels;
  for (const Json::Value* e : t.device) {
    if (!(*e)["args"].isMember("queue_id")) continue;
    kernels.push_back(e);
    kernelLanes[(*e)["args"]["queue_id"].asUInt()].insert((*e)["tid"].asUInt64());
    EXPECT_EQ((*e)["cat"].asString(), std::to_string((*e)["args"]["queue_id"].asUInt()));
  }
  ASSERT_EQ(kernels.size(), 3 * perStream);
  ASSERT_EQ(kernelLanes.size(), 3u);
  for (const auto& [stream, lanes] : kernelLanes)
    EXPECT_EQ(lanes, std::set<uint64_t>{1025u + stream}) << "stream " << stream;

  // The workload does what it is for: kernels of different streams overlap in
  // time, and so do the two graphs.
  bool concurrent = false;
  for (const Json::Value* a : kernels)
    for (const Json::Value* b : kernels)
      concurrent |= (*a)["cat"] != (*b)["cat"] && overlapInTime(*a, *b);
  EXPECT_TRUE(concurrent);
  std::vector<const Json::Value*> graphs;
  for (const Json::Value* e : t.device)
    if ((*e)["name"] == "Graph 3") graphs.push_back(e);
  ASSERT_EQ(graphs.size(), 2u);
  EXPECT_TRUE(overlapInTime(*graphs[0], *graphs[1]));

  const std::vector<std::string> overlaps = zrpti::testing::overlapsInLanes(t.check.events());
  std::string listed;
  for (const std::string& line : overlaps) listed += line + "\n";
  EXPECT_TRUE(overlaps.empty()) << overlaps.size() << " overlapping pairs:\n" << listed;
}

TEST_F(TraceToolEndToEnd, RecordsBeyondOneBufferComeInSeveralPiecesInOrder) {
  const Traced t = run("ManyCopies");
  expectWellFormed(t);
  // Each buffer piece starts a line with the comma that continues the array.
  EXPECT_GE(zrpti::testing::countOccurrences(t.text, " ,\n   {"), 3u);
  ASSERT_EQ(t.api.size(), static_cast<size_t>(kManyCopies));
  ASSERT_EQ(t.device.size(), static_cast<size_t>(kManyCopies));
  for (size_t i = 1; i < t.api.size(); ++i)
    ASSERT_LT((*t.api[i - 1])["args"]["co_id"].asUInt(), (*t.api[i])["args"]["co_id"].asUInt())
        << "API calls out of order at " << i;
  for (size_t i = 1; i < t.device.size(); ++i)
    ASSERT_LT((*t.device[i - 1])["args"]["co_id"].asUInt(),
              (*t.device[i])["args"]["co_id"].asUInt())
        << "copies out of order at " << i;
}

TEST_F(TraceToolEndToEnd, ToolOffWritesNothing) {
  const auto result = zrpti::testing::runChild(
      "Demo", {{"ZRANALYZER_RECORD_DIR", dir.path()}, {"KQ_TRACER_ENABLED", "on"}});
  EXPECT_TRUE(result.exited && result.exitCode == 0) << result.err;
  EXPECT_TRUE(recordings().empty());
}

TEST_F(TraceToolEndToEnd, InvalidConfigurationGivesTheMetadataOnly) {
  TempDir config;
  const Traced t = run("Demo", {{"KQ_TRACER_CONFIG_FILE", config.write("config.json", "{ no")}});
  expectWellFormed(t);
  EXPECT_EQ(t.check.events().size(), 1u);
}

TEST_F(TraceToolEndToEnd, FilterFileApplies) {
  TempDir config;
  const std::string filter = config.write(
      "filter.json",
      std::string(R"({"mode":"blacklist","runtime_api":["zrMemcpyAsync"],"kernel":[")") +
          kVecAddName + "\"]}");
  const Traced t = run("Demo", {{"KQ_TRACER_FILTER_FILE", filter}});
  expectWellFormed(t);
  EXPECT_EQ(countNamed(t.api, "zrMemcpyAsync"), 0u);
  EXPECT_EQ(countNamed(t.api, "zrMemsetAsync"), 2u * kIterations);
  EXPECT_EQ(countNamed(t.device, kVecAddName), 0u);
  EXPECT_EQ(countNamed(t.markers, std::string("enqueue ") + kVecAddName), 0u);
  EXPECT_EQ(countNamed(t.device, kScaleName), static_cast<size_t>(kIterations));
  EXPECT_EQ(countNamed(t.device, "memcpy"), 2u * kIterations) << "the filter names API calls only";
}

TEST_F(TraceToolEndToEnd, KernelStillRunningAtTearDownIsDelivered) {
  const Traced t = run("KernelStillRunningAtTearDown");
  expectWellFormed(t);
  EXPECT_EQ(countNamed(t.device, kVecAddName), 1u);
  EXPECT_EQ(countNamed(t.markers, std::string("completed ") + kVecAddName), 1u);
  EXPECT_EQ(countNamed(t.api, "zrLaunchKernel"), 1u);
}

TEST_F(TraceToolEndToEnd, TearDownTwiceClosesOnce) { expectWellFormed(run("TearDownTwice")); }

TEST_F(TraceToolEndToEnd, TearDownAtExitStillClosesTheDocument) {
  const Traced t = run("ExitWithoutTearDown");
  expectWellFormed(t);
  EXPECT_EQ(countNamed(t.device, "Graph 3"), 1u);
}

TEST_F(TraceToolEndToEnd, KernelNameThatIsNotUtf8IsRepairedAndTheDocumentParses) {
  const Traced t = run("KernelWithInvalidName");
  expectWellFormed(t);
  EXPECT_EQ(countNamed(t.device, kRepairedName), 1u) << t.text;
  EXPECT_EQ(countNamed(t.markers, std::string("completed ") + kRepairedName), 1u);
}

// A program started with standard input, output or error closed: the trace
// never takes the closed descriptor, so neither the program's own writes nor
// the library's log lines (every level is shown here) reach it, and the program's
// writes fail as they would untraced.
class TraceToolWithADescriptorClosed : public TraceToolEndToEnd,
                                       public ::testing::WithParamInterface<int> {};

TEST_P(TraceToolWithADescriptorClosed, NothingButTheTraceReachesTheTrace) {
  const int closed = GetParam();
  const auto result = zrpti::testing::runChild(
      "StartWithDescriptorClosed", {{"ZRANALYZER_RECORD_DIR", dir.path()},
                                    {"KQ_TRACER_ENABLED", std::nullopt},  // for the second image
                                    {"ZRANALYZER_LOG_LEVEL", "0"},
                                    {"ZRPTI_TEST_CLOSED_FD", std::to_string(closed)}});
  ASSERT_TRUE(result.exited) << "signal " << result.termSignal << "\n" << result.err;
  EXPECT_EQ(result.exitCode, 0) << "a write to the closed descriptor did not fail with EBADF\n"
                                << result.err;
  const Traced t = readTrace(result);
  expectWellFormed(t);
  EXPECT_EQ(countNamed(t.device, "Graph 3"), 1u);
  EXPECT_EQ(t.text.find(kProgramOutput), std::string::npos);
  EXPECT_EQ(t.text.find("[PTI]"), std::string::npos);
  if (closed != STDERR_FILENO) {  // the log lines the trace must not hold were written
    EXPECT_NE(result.err.find("[PTI][TRACE]"), std::string::npos) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(StandardDescriptors, TraceToolWithADescriptorClosed,
                         ::testing::Values(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == STDIN_FILENO    ? "Input"
                                              : info.param == STDOUT_FILENO ? "Output"
                                                                            : "Error");
                         });

}  // namespace
