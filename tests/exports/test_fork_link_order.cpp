// fork beside a runtime with fork handlers of its own, in a program linked
// against libzrpti.so and libzrruntime.so in one of the two orders (built
// twice: ZRPTI_RUNTIME_LINKED_FIRST says which). Linked runtime first, the
// loader initialises the library first; the other way round, the runtime
// first. Either way a fork made while other threads are inside counter,
// perf-counter and range-profiler calls, which reach the runtime holding the
// library's locks, returns in the parent, and the child can use the family.
// So does a fork made while one thread finalizes and the processing thread
// makes a counter call from the client's buffer-completed callback.
//
// Each case runs under an alarm: a parent that hangs ends with a message and
// fails the case, and a child that hangs dies of its own alarm
// (tests/core/fork_test_util.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fork_test_util.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"
#include "zrpti/zrpti_perf_counters.h"
#include "zrpti_testing.h"

namespace {

using zrpti::testing::eventually;
using zrpti::testing::ForkResult;
using zrpti::testing::ParentAlarm;
using zrpti::testing::runForkedUnderAlarm;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kForks = 100;  // a fork of a sanitized process takes milliseconds
#else
constexpr int kForks = 300;
#endif
constexpr unsigned kCaseSeconds = 100;  // far beyond a passing case, even sanitized
constexpr unsigned kChildSeconds = 10;
// One block of one instance on one DPC: each read is one runtime call.
constexpr uint32_t kPerfDomain = 0;
constexpr uint32_t kZrMemcpyAsync = 119;

// Forks kForks children one after the other while `busy` runs on `threads`
// threads; each child runs `child`. Stops after three failed children.
void forkWhileBusy(int threads, const std::function<void(int)>& busy,
                   const std::function<int()>& child) {
  const ParentAlarm alarm(kCaseSeconds);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        busy(t);
        rounds.fetch_add(1, std::memory_order_relaxed);
        // The stand-in journals every profiler call for good: a pause keeps
        // the process, and so each fork, small.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  EXPECT_TRUE(eventually([&] { return rounds.load() >= threads; }));
  int failures = 0;
  for (int i = 0; i < kForks && failures < 3; ++i) {
    const ForkResult r = runForkedUnderAlarm(child, kChildSeconds);
    if (!r.ok()) {
      ADD_FAILURE() << "child " << i << ": " << r.describe();
      ++failures;
    }
  }
  stop.store(true);
  for (std::thread& t : workers) t.join();
}

// ---- the families ----------------------------------------------------------------------

ZRctx_st* fakeContext(uintptr_t n) { return reinterpret_cast<ZRctx_st*>(0x1000 * n); }

uint32_t eventId(const char* name) {
  uint32_t id = 0;
  EXPECT_EQ(zrptiEventGetIdFromName(0, name, &id), ZRPTI_SUCCESS) << name;
  return id;
}

ZRpti_EventGroup makeGroup(ZRctx_st* ctx, const char* event) {
  ZRpti_EventGroup g = nullptr;
  EXPECT_EQ(zrptiEventGroupCreate(ctx, &g, 0), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiEventGroupAddEvent(g, eventId(event)), ZRPTI_SUCCESS);
  return g;
}

// Each enable and disable programs the block through the runtime, under the
// groups lock. A child may find the group enabled: it disables it first.
int enableAndDisable(ZRpti_EventGroup g) {
  if (zrptiEventGroupEnable(g) != ZRPTI_SUCCESS) return 1;
  return zrptiEventGroupDisable(g) == ZRPTI_SUCCESS ? 0 : 2;
}
int disableEnableAndDisable(ZRpti_EventGroup g) {
  return zrptiEventGroupDisable(g) == ZRPTI_SUCCESS ? enableAndDisable(g) : 3;
}

void setUpPerfCounters() {
  uint32_t domains[] = {kPerfDomain};
  uint64_t counts[] = {2};
  uint32_t ids[] = {1, 2};
  uint32_t* lists[] = {ids};
  ASSERT_EQ(zrptiConfigsPerfCounter(domains, counts, lists, 1), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEnablePerfCounter(kPerfDomain), ZRPTI_SUCCESS);
  zrpti::profiler_config_t config = {{"x", {0, kPerfDomain, {1, 2}}}};
  ASSERT_EQ(zrptiProfilerConfigLoad(&config), ZRPTI_SUCCESS);
}

// A read of one counter on DPC 0 and a read-out of the loaded configuration,
// each reaching the runtime under the perf-counter lock (the read-out under
// the configuration lock too).
int readPerfCountersOut() {
  uint32_t id = 1;
  uint8_t dpc = 0;
  uint64_t value = 0;
  if (zrptiReadPerfCounter(kPerfDomain, 1, &id, 1, &dpc, 1, &value) != ZRPTI_SUCCESS) return 1;
  if (zrptiAllProfilerGet() != ZRPTI_SUCCESS) return 2;
  zrpti::profiler_records_t records;
  return zrptiProfilerProcessGet(&records) == ZRPTI_SUCCESS ? 0 : 3;
}

// A parameter block with its size set and everything else zero.
template <typename Block>
Block block(uint64_t size) {
  Block b;
  std::memset(&b, 0, sizeof b);
  b.structSize = size;
  return b;
}

std::vector<uint8_t>& sessionImage() {
  static std::vector<uint8_t> image(1 << 16);  // zero: a zero byte follows the header
  return image;
}

// pbEventGroupSets, encoded by hand: one set (one pass) of one group of the
// perf-counter domain on every DPC, counting counter 1 ("c1").
// clang-format off
constexpr uint8_t kOnePassConfig[] = {
    0x0A, 15,                    // eventGroupSets[0], 15 bytes
    0x0A, 13,                    //   eventGroups[0], 13 bytes
    0x08, 0xFF, 0x01,            //     dpcIdMask 255
    0x20, kPerfDomain,           //     domainId
    0x2A, 6,                     //     counters[0], 6 bytes
    0x0A, 2, 'c', '1', 0x10, 1,  //       eventName "c1", eventId 1
};
// clang-format on

// A session of user ranges and user replay over that configuration.
void beginSession() {
  auto options =
      block<ZRpti_Profiler_CounterDataImageOptions>(ZRPTI_PROFILER_COUNTER_DATA_IMAGE_OPTIONS_SIZE);
  options.maxNumRanges = 10000;
  options.maxNumRangeTreeNodes = 10000;
  options.maxRangeNameLength = 256;
  auto init = block<ZRpti_Profiler_CounterDataImage_Initialize_Params>(
      ZRPTI_PROFILER_COUNTER_DATA_IMAGE_INITIALIZE_PARAMS_SIZE);
  init.options = &options;
  init.counterDataImageSize = sessionImage().size();
  init.counterDataImage = sessionImage().data();
  ASSERT_EQ(zrptiProfilerCounterDataImageInitialize(&init), ZRPTI_SUCCESS);
  auto begin = block<ZRpti_Profiler_BeginSession_Params>(ZRPTI_PROFILER_BEGIN_SESSION_PARAMS_SIZE);
  begin.counterDataImageSize = sessionImage().size();
  begin.counterDataImage = sessionImage().data();
  begin.range = ZRPTI_RANGE_USER;
  begin.replayMode = ZRPTI_REPLAY_USER;
  begin.maxRangesPerPass = 10000;
  begin.maxLaunchesPerPass = 10000;
  ASSERT_EQ(zrptiProfilerBeginSession(&begin), ZRPTI_SUCCESS);
  auto config = block<ZRpti_Profiler_SetConfig_Params>(ZRPTI_PROFILER_SET_CONFIG_PARAMS_SIZE);
  config.config = kOnePassConfig;
  config.configSize = sizeof kOnePassConfig;
  config.minNestingLevel = 1;
  config.numNestingLevels = 1;
  ASSERT_EQ(zrptiProfilerSetConfig(&config), ZRPTI_SUCCESS);
}

int passCollected() {
  auto b =
      block<ZRpti_Profiler_IsPassCollected_Params>(ZRPTI_PROFILER_IS_PASS_COLLECTED_PARAMS_SIZE);
  return zrptiProfilerIsPassCollected(&b) == ZRPTI_SUCCESS ? 0 : 1;
}

// One pass with one range, and the immediate read-out: enabling programs the
// block, and the range and the read-out read it, each through the runtime
// under the session's locks.
int runPass() {
  auto begin = block<ZRpti_Profiler_BeginPass_Params>(ZRPTI_PROFILER_BEGIN_PASS_PARAMS_SIZE);
  if (zrptiProfilerBeginPass(&begin) != ZRPTI_SUCCESS) return 1;
  auto enable =
      block<ZRpti_Profiler_EnableProfiling_Params>(ZRPTI_PROFILER_ENABLE_PROFILING_PARAMS_SIZE);
  if (zrptiProfilerEnableProfiling(&enable) != ZRPTI_SUCCESS) return 2;
  auto push = block<ZRpti_Profiler_PushRange_Params>(ZRPTI_PROFILER_PUSH_RANGE_PARAMS_SIZE);
  push.rangeName = "forked";
  if (zrptiProfilerPushRange(&push) != ZRPTI_SUCCESS) return 3;
  auto pop = block<ZRpti_Profiler_PopRange_Params>(ZRPTI_PROFILER_POP_RANGE_PARAMS_SIZE);
  if (zrptiProfilerPopRange(&pop) != ZRPTI_SUCCESS) return 4;
  auto end = block<ZRpti_Profiler_EndPass_Params>(ZRPTI_PROFILER_END_PASS_PARAMS_SIZE);
  if (zrptiProfilerEndPass(&end) != ZRPTI_SUCCESS) return 5;
  uint64_t size = 0;
  auto get = block<ZRpti_Profiler_GetProfiling_Params>(ZRPTI_PROFILER_GET_PROFILING_PARAMS_SIZE);
  get.counterDataSizeOut = &size;
  return zrptiProfilerProfilingGet(&get) == ZRPTI_SUCCESS ? 0 : 6;
}

// ---- the load order ----------------------------------------------------------------------

// Where the loader's report (LD_DEBUG=files) says it initialises `library`.
size_t initReport(const std::string& log, const std::string& library) {
  static const std::string kInit = "calling init: ";
  for (size_t at = log.find(kInit); at != std::string::npos; at = log.find(kInit, at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    if (line.find("/" + library) != std::string::npos) return at;
  }
  return std::string::npos;
}

ZRPTI_CHILD(InitOrder) { return 0; }

TEST(LinkOrder, TheLoaderInitialisesTheLibrariesInTheOrderOfThisBuild) {
  const zrpti::testing::ProcessResult r =
      zrpti::testing::runChild("InitOrder", {{"LD_DEBUG", "files"}});
  ASSERT_TRUE(r.exited && r.exitCode == 0) << r.err;
  const size_t library = initReport(r.err, "libzrpti.so");
  const size_t runtime = initReport(r.err, "libzrruntime.so");
  ASSERT_NE(library, std::string::npos) << r.err;
  ASSERT_NE(runtime, std::string::npos) << r.err;
#if ZRPTI_RUNTIME_LINKED_FIRST
  EXPECT_LT(library, runtime) << "linked -lzrruntime -lzrpti: the library is initialised first";
#else
  EXPECT_LT(runtime, library) << "linked -lzrpti -lzrruntime: the runtime is initialised first";
#endif
}

// ---- forks while threads are inside calls that reach the runtime ---------------------------

TEST(ForkBesideTheRuntime, WhileAThreadEnablesAndDisablesAGroup) {
  const ZRpti_EventGroup g = makeGroup(fakeContext(1), "active_warps");
  forkWhileBusy(
      1, [&](int) { EXPECT_EQ(enableAndDisable(g), 0); },
      [&] { return disableEnableAndDisable(g); });
}

TEST(ForkBesideTheRuntime, WhileAThreadReadsPerfCountersOut) {
  ASSERT_NO_FATAL_FAILURE(setUpPerfCounters());
  forkWhileBusy(
      1, [](int) { EXPECT_EQ(readPerfCountersOut(), 0); }, [] { return readPerfCountersOut(); });
}

TEST(ForkBesideTheRuntime, WhileAThreadRunsRangeProfilerPasses) {
  ASSERT_NO_FATAL_FAILURE(beginSession());
  forkWhileBusy(
      1, [](int) { EXPECT_EQ(runPass(), 0); }, [] { return runPass(); });
}

// A buffer client whose buffers come from a fixed pool of atomics (a child
// never finds a lock of it held).
class PoolClient {
 public:
  static constexpr size_t kBufferBytes = 4096;
  static constexpr size_t kSlots = 256;

  static void onRequest(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
    *maxNumRecords = 0;
    for (size_t probe = 0; probe < kSlots; ++probe) {
      const size_t slot = cursor.fetch_add(1) % kSlots;
      if (inUse[slot].exchange(true)) continue;
      *buffer = pool[slot];
      *size = offered.load();
      return;
    }
  }
  static void onComplete(ZRctx_st*, uint32_t, uint8_t* buffer, size_t, size_t) {
    if (std::function<void()>* call = inCallback.load()) (*call)();
    inUse[static_cast<size_t>(buffer - pool[0]) / kBufferBytes].store(false);
  }

  // The bytes of each buffer handed out (at most kBufferBytes).
  static inline std::atomic<size_t> offered{kBufferBytes};
  // What the buffer-completed callback calls, on the processing thread.
  static inline std::atomic<std::function<void()>*> inCallback{nullptr};

 private:
  alignas(64) static inline uint8_t pool[kSlots][kBufferBytes];
  static inline std::atomic<bool> inUse[kSlots];
  static inline std::atomic<size_t> cursor{0};
};

void traceSomeCalls(int calls = 8) {
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME), ZRPTI_SUCCESS);
  for (int i = 0; i < calls; ++i)
    zrsimApiCall(kZrMemcpyAsync, nullptr, nullptr, 0, nullptr, nullptr);
}

// The mixed workload: the three families above, a kernel-replay group whose
// hooks the runtime calls around each launch, and tracing with flushes, each
// on its own thread. (The launches run on the calling thread: a thread made
// now and then in the parent may leave one of ThreadSanitizer's own locks
// held in a child.)
TEST(ForkBesideTheRuntime, WhileThreadsMixEveryFamily) {
  ASSERT_EQ(zrptiActivityRegisterCallbacks(&PoolClient::onRequest, &PoolClient::onComplete),
            ZRPTI_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(setUpPerfCounters());
  ASSERT_NO_FATAL_FAILURE(beginSession());
  const ZRpti_EventGroup g = makeGroup(fakeContext(1), "active_warps");
  ZRctx_st* replayContext = fakeContext(2);
  // Another domain: the runtime enables it around each launch.
  const ZRpti_EventGroup replayed = makeGroup(replayContext, "active_cycles");
  ASSERT_EQ(zrptiEnableKernelReplayMode(replayContext), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEventGroupEnable(replayed), ZRPTI_SUCCESS);
  forkWhileBusy(
      5,
      [&](int t) {
        switch (t) {
          case 0:
            EXPECT_EQ(enableAndDisable(g), 0);
            break;
          case 1:
            EXPECT_EQ(readPerfCountersOut(), 0);
            break;
          case 2:
            EXPECT_EQ(runPass(), 0);
            break;
          case 3:
            zrsimLaunchKernel(replayContext, "replayed", 4);
            break;
          default:
            traceSomeCalls();
            EXPECT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);
            break;
        }
      },
      [&] { return disableEnableAndDisable(g) + readPerfCountersOut() + passCollected(); });
}

// ---- finalize, fork and a counter call from the buffer-completed callback -----------------

struct CounterCall {
  const char* name;
  int (*call)();
};

const CounterCall kCounterCalls[] = {
    {"zrptiDeviceGetNumEventDomains",
     [] {
       uint32_t n = 0;
       return zrptiDeviceGetNumEventDomains(0, &n) == ZRPTI_SUCCESS ? 0 : 1;
     }},
    {"zrptiAllProfilerGet", [] { return zrptiAllProfilerGet() == ZRPTI_SUCCESS ? 0 : 1; }},
    // Without a session: refused, after the context and its session lock.
    {"zrptiProfilerIsPassCollected",
     [] {
       passCollected();
       return 0;
     }},
};

void PrintTo(const CounterCall& c, std::ostream* out) { *out << c.name; }

class FinalizeForkAndCallback : public ::testing::TestWithParam<CounterCall> {};

// One thread enables, records calls that fill small buffers and finalizes at
// once, over and over: finalize waits for the processing thread, which is
// still handing buffers to the callback, which makes the counter call. The
// main thread forks meanwhile.
TEST_P(FinalizeForkAndCallback, ForkReturnsWhileFinalizeWaitsForTheCallback) {
  const CounterCall counterCall = GetParam();
  ASSERT_EQ(counterCall.call(), 0);  // the context exists before the first fork
  std::function<void()> call = [&] { counterCall.call(); };
  PoolClient::inCallback.store(&call);
  PoolClient::offered.store(256);  // a few records each
  ASSERT_EQ(zrptiActivityRegisterCallbacks(&PoolClient::onRequest, &PoolClient::onComplete),
            ZRPTI_SUCCESS);
  forkWhileBusy(
      1,
      [](int) {
        traceSomeCalls(64);
        EXPECT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
      },
      [&] { return counterCall.call(); });
  PoolClient::inCallback.store(nullptr);
}

INSTANTIATE_TEST_SUITE_P(EachCounterCall, FinalizeForkAndCallback,
                         ::testing::ValuesIn(kCounterCalls),
                         [](const ::testing::TestParamInfo<CounterCall>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
