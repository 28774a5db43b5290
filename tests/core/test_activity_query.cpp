// Activity queries: argument checks, the runtime's answers and how they map to
// result codes, external correlation stacks, the thread-id type and the
// timestamp source. Each test runs in a process of its own (ctest); the
// simulated runtime supplies the answers and journals what it was passed.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <barrier>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/zrpti_activity.h"
#include "core/zrpti_activity_query.h"
#include "core/zrpti_loader.h"
#include "core/zrpti_tracer.h"
#include "core/zrpti_tracer_testing.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"
#include "zrpti_private_counters.h"
#include "zrpti_testing.h"

namespace {

using zrpti::testing::LogCapture;

// Handles the library only passes on; never dereferenced.
ZRctx_st* const kCtx = reinterpret_cast<ZRctx_st*>(0x1000);
// Like kCtx, these addresses are only compared with what the simulated runtime journals. Distinct
// values let each position in call.args be told apart.
ZRstream_st* const kStream = reinterpret_cast<ZRstream_st*>(0x2000);
ZRgraph_st* const kGraph = reinterpret_cast<ZRgraph_st*>(0x3000);
ZRgraphNode_st* const kNode = reinterpret_cast<ZRgraphNode_st*>(0x4000);

// Casts any int to the enum, including values outside it such as 6, -1 or INT_MIN, so the argument
// checks can be fed kinds the enum does not name.
ZRpti_ExternalCorrelationKind externalKind(int value) {
  return static_cast<ZRpti_ExternalCorrelationKind>(value);
}

// Wall-clock nanoseconds from CLOCK_REALTIME, used to bracket the library's default timestamp. For
// example, 2 s and 5 ns give 2000000005.
uint64_t realtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// Two distinct constant clocks, so a test can tell which registered generator answered and that
// the second one replaced the first.
uint64_t fixedClock() { return 123456789; }
uint64_t otherFixedClock() { return 987654321; }

// An activity handler that drops every record. The tests register it and then assert that the
// tracer's processing thread is running.
void* ignoreRecord(const void*) { return nullptr; }

// An export and, when it has one, its gpti twin, each called with the same
// arguments. BOTH(GetTimestamp(&ts)) pastes the prefixes onto the name.
using Call = std::function<ZRptiResult()>;
// Each macro expands to two comma-separated lambdas, which fill both the zr and twin fields of a
// case. The lambdas capture by reference, so the sentinels they pass are the very locals checked
// after the loop.
#define BOTH(call) [&] { return zrpti##call; }, [&] { return gpti##call; }
// An empty Call marks an export without a gpti name; expectBoth then skips the twin.
#define ZRPTI_ONLY(call) [&] { return zrpti##call; }, Call()

// Runs both names of an export and checks result and last error of each.
void expectBoth(const Call& zr, const Call& twin, ZRptiResult expected, ZRptiResult lastError) {
  zrptiGetLastError();
  EXPECT_EQ(zr(), expected);
  EXPECT_EQ(zrptiGetLastError(), lastError);
  if (twin) {
    SCOPED_TRACE("gpti twin");
    EXPECT_EQ(twin(), expected);
    EXPECT_EQ(zrptiGetLastError(), lastError);
  }
}

// ---- argument checks --------------------------------------------------------------------

TEST(ActivityQueryArguments, ResultAndLastErrorWithoutTouchingOutputsOrRuntime) {
  // Outputs the library may not write: each case passes them, and they must
  // keep their sentinels (the check-only family writes nothing on success).
  uint64_t u64 = 0xabababababababab;
  // Sentinel values: the expected results at the end are these same values, so any write by a
  // rejected or check-only call shows up.
  uint32_t u32 = 0xabababab;
  int support = -7;
  size_t size = 77;
  char block[16] = "untouched";
  // 2 lies outside the two types the tests accept, PTHREAD and KERNEL_TID, so setting it must be
  // refused. FORCE_INT is refused the same way.
  const auto kNotSupported = static_cast<ZRpti_ActivityThreadIdType>(2);
  const auto kForceInt = ZRPTI_ACTIVITY_THREAD_ID_TYPE_FORCE_INT;

  struct Case {
    const char* what;
    Call zr;
    Call twin;
    ZRptiResult expected;
    ZRptiResult lastError;  // 0: none is set
  };
  // The cases only hold lambdas. Nothing runs until the loop below, which starts after the journal
  // has been cleared.
  const Case cases[] = {
      {"GetTimestamp null", BOTH(GetTimestamp(nullptr)), ZRPTI_ERROR_INVALID_PARAMETER,
       ZRPTI_ERROR_INVALID_PARAMETER},
      {"RegisterTimestampCallback null", BOTH(ActivityRegisterTimestampCallback(nullptr)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"GetThreadIdType null", BOTH(GetThreadIdType(nullptr)), ZRPTI_ERROR_INVALID_PARAMETER,
       ZRPTI_ERROR_INVALID_PARAMETER},
      {"SetThreadIdType 2", BOTH(SetThreadIdType(kNotSupported)), ZRPTI_ERROR_NOT_SUPPORTED,
       ZRPTI_ERROR_NOT_SUPPORTED},
      {"SetThreadIdType FORCE_INT", BOTH(SetThreadIdType(kForceInt)), ZRPTI_ERROR_NOT_SUPPORTED,
       ZRPTI_ERROR_NOT_SUPPORTED},
      {"GetStreamId null id", BOTH(GetStreamId(kCtx, kStream, nullptr)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"GetDeviceId null id", BOTH(GetDeviceId(kCtx, nullptr)), ZRPTI_ERROR_INVALID_PARAMETER,
       ZRPTI_ERROR_INVALID_PARAMETER},
      {"GetCurDeviceId null", ZRPTI_ONLY(GetCurDeviceId(nullptr)), ZRPTI_ERROR_INVALID_PARAMETER,
       ZRPTI_ERROR_INVALID_PARAMETER},
      {"GetGraphNodeId null node", BOTH(GetGraphNodeId(nullptr, &u64)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"GetGraphNodeId null id", BOTH(GetGraphNodeId(kNode, nullptr)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"GetGraphId null graph", BOTH(GetGraphId(nullptr, &u32)), ZRPTI_ERROR_INVALID_PARAMETER,
       ZRPTI_ERROR_INVALID_PARAMETER},
      {"GetGraphId null id", BOTH(GetGraphId(kGraph, nullptr)), ZRPTI_ERROR_INVALID_PARAMETER,
       ZRPTI_ERROR_INVALID_PARAMETER},
      // The one failure of this family that leaves the last error alone.
      {"GetCallbackName null", BOTH(GetCallbackName(ZRPTI_CB_DOMAIN_RUNTIME_API, 1, nullptr)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_SUCCESS},
      {"ActivityGetApiName null",
       ZRPTI_ONLY(ActivityGetApiName(ZRPTI_ACTIVITY_KIND_RUNTIME, 1, nullptr)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"Push kind 6", BOTH(ActivityPushExternalCorrelationId(externalKind(6), 1)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"Push kind -1", BOTH(ActivityPushExternalCorrelationId(externalKind(-1), 1)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"Push kind INT_MIN", BOTH(ActivityPushExternalCorrelationId(externalKind(INT_MIN), 1)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"Pop kind 6", BOTH(ActivityPopExternalCorrelationId(externalKind(6), &u64)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"Pop kind -1", BOTH(ActivityPopExternalCorrelationId(externalKind(-1), &u64)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      // Argument checks only.
      {"EnableAndDump 53", BOTH(ActivityEnableAndDump(static_cast<ZRpti_ActivityKind>(53))),
       ZRPTI_SUCCESS, ZRPTI_SUCCESS},
      {"EnableAndDump 54", BOTH(ActivityEnableAndDump(static_cast<ZRpti_ActivityKind>(54))),
       ZRPTI_ERROR_INVALID_KIND, ZRPTI_ERROR_INVALID_KIND},
      {"EnableAndDump 55", BOTH(ActivityEnableAndDump(ZRPTI_ACTIVITY_KIND_EXTRA_MARKER)),
       ZRPTI_ERROR_INVALID_KIND, ZRPTI_ERROR_INVALID_KIND},
      // The bound is compared signed: a negative kind passes.
      {"EnableAndDump -1", BOTH(ActivityEnableAndDump(static_cast<ZRpti_ActivityKind>(-1))),
       ZRPTI_SUCCESS, ZRPTI_SUCCESS},
      {"GetAttribute 8", BOTH(ActivityGetAttribute(8, &size, block)), ZRPTI_SUCCESS, ZRPTI_SUCCESS},
      {"GetAttribute 9", BOTH(ActivityGetAttribute(9, &size, block)), ZRPTI_ERROR_INVALID_PARAMETER,
       ZRPTI_ERROR_INVALID_PARAMETER},
      {"GetAttribute -1", BOTH(ActivityGetAttribute(-1, &size, block)), ZRPTI_SUCCESS,
       ZRPTI_SUCCESS},
      {"GetAttribute null size", BOTH(ActivityGetAttribute(0, nullptr, block)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"GetAttribute null value", BOTH(ActivityGetAttribute(0, &size, nullptr)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"SetAttribute 8", BOTH(ActivitySetAttribute(8, &size, block)), ZRPTI_SUCCESS, ZRPTI_SUCCESS},
      {"SetAttribute 9", BOTH(ActivitySetAttribute(9, &size, block)), ZRPTI_ERROR_INVALID_PARAMETER,
       ZRPTI_ERROR_INVALID_PARAMETER},
      {"SetAttribute null size", BOTH(ActivitySetAttribute(0, nullptr, block)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"SetAttribute null value", BOTH(ActivitySetAttribute(0, &size, nullptr)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"UnifiedMemoryCounter", BOTH(ActivityConfigureUnifiedMemoryCounter(block, 3)), ZRPTI_SUCCESS,
       ZRPTI_SUCCESS},
      {"UnifiedMemoryCounter null", BOTH(ActivityConfigureUnifiedMemoryCounter(nullptr, 3)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"AutoBoostState", BOTH(GetAutoBoostState(kCtx, block)), ZRPTI_SUCCESS, ZRPTI_SUCCESS},
      {"AutoBoostState null ctx", BOTH(GetAutoBoostState(nullptr, block)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"AutoBoostState null state", BOTH(GetAutoBoostState(kCtx, nullptr)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      // The context is not checked here.
      {"PCSampling null ctx", BOTH(ActivityConfigurePCSampling(nullptr, block)), ZRPTI_SUCCESS,
       ZRPTI_SUCCESS},
      {"PCSampling null config", BOTH(ActivityConfigurePCSampling(kCtx, nullptr)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"ComputeCapability", BOTH(ComputeCapabilitySupported(7, 5, &support)), ZRPTI_SUCCESS,
       ZRPTI_SUCCESS},
      {"ComputeCapability null", BOTH(ComputeCapabilitySupported(7, 5, nullptr)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"DeviceSupported", BOTH(DeviceSupported(0, &support)), ZRPTI_SUCCESS, ZRPTI_SUCCESS},
      {"DeviceSupported null", BOTH(DeviceSupported(0, nullptr)), ZRPTI_ERROR_INVALID_PARAMETER,
       ZRPTI_ERROR_INVALID_PARAMETER},
      {"VirtualizationMode", BOTH(DeviceVirtualizationMode(0, block)), ZRPTI_SUCCESS,
       ZRPTI_SUCCESS},
      {"VirtualizationMode null", BOTH(DeviceVirtualizationMode(0, nullptr)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      // The context is tested before the output.
      {"GetContextId null, null", BOTH(GetContextId(nullptr, nullptr)), ZRPTI_ERROR_INVALID_CONTEXT,
       ZRPTI_ERROR_INVALID_CONTEXT},
      {"GetContextId null ctx", BOTH(GetContextId(nullptr, &u32)), ZRPTI_ERROR_INVALID_CONTEXT,
       ZRPTI_ERROR_INVALID_CONTEXT},
      {"GetContextId null id", BOTH(GetContextId(kCtx, nullptr)), ZRPTI_ERROR_INVALID_PARAMETER,
       ZRPTI_ERROR_INVALID_PARAMETER},
      {"GetContextId", BOTH(GetContextId(kCtx, &u32)), ZRPTI_SUCCESS, ZRPTI_SUCCESS},
      // The stream is tested before the output; the context is not checked.
      {"GetStreamIdEx null, null", BOTH(GetStreamIdEx(kCtx, nullptr, 0, nullptr)),
       ZRPTI_ERROR_INVALID_STREAM, ZRPTI_ERROR_INVALID_STREAM},
      {"GetStreamIdEx null id", BOTH(GetStreamIdEx(kCtx, kStream, 1, nullptr)),
       ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      {"GetStreamIdEx null ctx", BOTH(GetStreamIdEx(nullptr, kStream, 0, &u32)), ZRPTI_SUCCESS,
       ZRPTI_SUCCESS},
      {"LatencyTimestamps", BOTH(ActivityEnableLatencyTimestamps(1)), ZRPTI_SUCCESS, ZRPTI_SUCCESS},
      {"LaunchAttributes", BOTH(ActivityEnableLaunchAttributes(0)), ZRPTI_SUCCESS, ZRPTI_SUCCESS},
  };

  // Cleared first so that the final journal count covers only these cases. Any argument that
  // slipped through to the runtime would leave an entry here.
  zrsimJournalClear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectBoth(c.zr, c.twin, c.expected, c.lastError);
  }
  // The check-only successes (GetAttribute 8, ComputeCapability, DeviceSupported and others) got
  // these same outputs. Unchanged sentinels therefore show that success writes nothing either.
  EXPECT_EQ(u64, 0xababababababababull);
  EXPECT_EQ(u32, 0xababababu);
  EXPECT_EQ(support, -7);
  EXPECT_EQ(size, 77u);
  EXPECT_STREQ(block, "untouched");
  EXPECT_EQ(zrsimJournalCount(), 0u) << "a rejected call never reaches the runtime";

  // A refused thread-id type leaves the stored one alone.
  ZRpti_ActivityThreadIdType type = ZRPTI_ACTIVITY_THREAD_ID_TYPE_FORCE_INT;
  // Both refused SetThreadIdType cases have already run. The stored type must still be the
  // default, PTHREAD.
  ASSERT_EQ(zrptiGetThreadIdType(&type), ZRPTI_SUCCESS);
  EXPECT_EQ(type, ZRPTI_ACTIVITY_THREAD_ID_TYPE_PTHREAD);
}

// ---- answers of the runtime ----------------------------------------------------------------

class RuntimeQueries : public ::testing::Test {
 protected:
  // Each test sets its own runtime answers. Resetting the simulator first keeps one test's results
  // and journal from reaching the next.
  void SetUp() override { zrsimReset(); }

  // The arguments of the only journalled call of `slot`.
  static zrsim_call onlyCall(zrpti::ZrrSlot slot) {
    // The count is expected to be exactly one, and the loop returns the first entry of that slot.
    // If there is none, the count check has already failed, and a zeroed call is returned so the
    // argument checks fail instead of reading garbage.
    EXPECT_EQ(zrsimJournalCountSlot(slot), 1u);
    zrsim_call call{};
    for (size_t i = 0; zrsimJournalGet(i, &call); ++i)
      if (call.slot == static_cast<uint32_t>(slot)) return call;
    return zrsim_call{};
  }
};

// The runtime's 64-bit answer maps as follows: 0 to success, 1 to invalid parameter, and anything
// else to invalid device. The whole 64 bits are compared, so 0x100000000 is not mistaken for 0.
TEST_F(RuntimeQueries, StreamIdResultMapping) {
  struct Case {
    uint64_t runtimeResult;
    ZRptiResult expected;
  };
  const Case cases[] = {
      {0, ZRPTI_SUCCESS},
      {1, ZRPTI_ERROR_INVALID_PARAMETER},
      {2, ZRPTI_ERROR_INVALID_DEVICE},
      {7, ZRPTI_ERROR_INVALID_DEVICE},
      {0x100000000ull, ZRPTI_ERROR_INVALID_DEVICE},  // not cut to 32 bits (that would be 0)
  };
  // Both names run the same cases. The journal is cleared per case so onlyCall sees just this
  // call.
  for (bool twin : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(twin ? "gpti" : "zrpti") + " result " +
                   std::to_string(c.runtimeResult));
      zrsimJournalClear();
      zrsimSetResult(zrpti::kZrGetContextStreamId, c.runtimeResult);
      // The simulator writes 42 through the id pointer even when it reports failure. That is why
      // the id is expected to be 42 in every case, failing ones included.
      zrsimSetOutput(zrpti::kZrGetContextStreamId, 42);
      uint32_t id = 0;
      const ZRptiResult result =
          twin ? gptiGetStreamId(kCtx, kStream, &id) : zrptiGetStreamId(kCtx, kStream, &id);
      EXPECT_EQ(result, c.expected);
      EXPECT_EQ(id, 42u) << "the runtime fills the id";
      EXPECT_EQ(zrptiGetLastError(), ZRPTI_SUCCESS) << "the runtime's failures set no last error";
      const zrsim_call call = onlyCall(zrpti::kZrGetContextStreamId);
      EXPECT_EQ(call.args[0], reinterpret_cast<uint64_t>(kCtx));
      EXPECT_EQ(call.args[1], reinterpret_cast<uint64_t>(kStream));
      // The library passes on the caller's own pointer, not a copy, so the runtime writes straight
      // into id.
      EXPECT_EQ(call.args[2], reinterpret_cast<uint64_t>(&id));
    }
  }
}

// The runtime's answer is read as a signed 32-bit value. Any negative value means no current
// device: the result is NOT_INITIALIZED, the output keeps 0xdeadbeef, and no last error is set.
TEST_F(RuntimeQueries, CurrentDeviceIdNegativeMeansNone) {
  struct Case {
    uint64_t runtimeResult;  // read back as a signed 32-bit value
    ZRptiResult expected;
    uint32_t id;  // expected output
  };
  const uint32_t untouched = 0xdeadbeef;
  const Case cases[] = {
      {0, ZRPTI_SUCCESS, 0},
      {3, ZRPTI_SUCCESS, 3},
      {0x7fffffff, ZRPTI_SUCCESS, 0x7fffffff},
      {0xffffffffffffffffull, ZRPTI_ERROR_NOT_INITIALIZED, untouched},  // -1
      {0x80000000, ZRPTI_ERROR_NOT_INITIALIZED, untouched},             // INT_MIN
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtimeResult);
    // 0xffffffffffffffff keeps its low 32 bits, 0xffffffff, which is -1. 0x80000000 is INT_MIN.
    // Both are negative, while 0x7fffffff is the largest id still written.
    zrsimSetResult(zrpti::kZrGetProfilingDeviceId, c.runtimeResult);
    uint32_t id = untouched;
    EXPECT_EQ(zrptiGetCurDeviceId(&id), c.expected);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(zrptiGetLastError(), ZRPTI_SUCCESS);
  }
}

TEST_F(RuntimeQueries, IdsPassHandlesAndWriteTheAnswer) {
  // 0xfffffffe is negative as a signed 32-bit value. Widening to the 64-bit node output must
  // zero-extend it to 0x00000000fffffffe, not sign-extend it.
  zrsimSetResult(zrpti::kZrGetContextDeviceId, 5);
  zrsimSetResult(zrpti::kZrGetGraphNodeId, 0xfffffffe);
  zrsimSetResult(zrpti::kZrGetGraphId, 9);
  for (bool twin : {false, true}) {
    SCOPED_TRACE(twin ? "gpti" : "zrpti");
    zrsimJournalClear();

    uint32_t device = 0;
    EXPECT_EQ(twin ? gptiGetDeviceId(kCtx, &device) : zrptiGetDeviceId(kCtx, &device),
              ZRPTI_SUCCESS);
    EXPECT_EQ(device, 5u);
    EXPECT_EQ(onlyCall(zrpti::kZrGetContextDeviceId).args[0], reinterpret_cast<uint64_t>(kCtx));

    // A null context is the runtime's to judge: passed on unchanged.
    zrsimJournalClear();
    // Reset so the 5 checked next comes from this call, not the previous one.
    device = 0;
    EXPECT_EQ(twin ? gptiGetDeviceId(nullptr, &device) : zrptiGetDeviceId(nullptr, &device),
              ZRPTI_SUCCESS);
    EXPECT_EQ(device, 5u);
    EXPECT_EQ(onlyCall(zrpti::kZrGetContextDeviceId).args[0], 0u);

    // The 32-bit node id is zero-extended: no stale or sign-extended high half.
    uint64_t node = ~0ull;
    // node starts all ones, so a high half left untouched would show up as 0xfffffffffffffffe.
    EXPECT_EQ(twin ? gptiGetGraphNodeId(kNode, &node) : zrptiGetGraphNodeId(kNode, &node),
              ZRPTI_SUCCESS);
    EXPECT_EQ(node, 0x00000000fffffffeull);
    EXPECT_EQ(onlyCall(zrpti::kZrGetGraphNodeId).args[0], reinterpret_cast<uint64_t>(kNode));

    uint32_t graph = 0;
    EXPECT_EQ(twin ? gptiGetGraphId(kGraph, &graph) : zrptiGetGraphId(kGraph, &graph),
              ZRPTI_SUCCESS);
    EXPECT_EQ(graph, 9u);
    EXPECT_EQ(onlyCall(zrpti::kZrGetGraphId).args[0], reinterpret_cast<uint64_t>(kGraph));
    EXPECT_EQ(zrptiGetLastError(), ZRPTI_SUCCESS);
  }
}

TEST_F(RuntimeQueries, CallbackNameIsTheRuntimesWhateverTheDomain) {
  const uint32_t cbid = 3;
  // The expected value is the runtime's own pointer, so the checks below compare pointers, not
  // text.
  const char* expected = zrpti::runtime().zrApiName(cbid);
  ASSERT_NE(expected, nullptr);
  // The domain is not consulted: 0, the runtime domain, 13, 99 and -1 all get the runtime's name
  // for cbid 3.
  const int domains[] = {0, ZRPTI_CB_DOMAIN_RUNTIME_API, 13, 99, -1};
  for (int domain : domains) {
    SCOPED_TRACE(domain);
    const char* name = nullptr;
    EXPECT_EQ(zrptiGetCallbackName(static_cast<ZRpti_CallbackDomain>(domain), cbid, &name),
              ZRPTI_SUCCESS);
    EXPECT_EQ(name, expected);
    name = nullptr;
    EXPECT_EQ(gptiGetCallbackName(static_cast<ZRpti_CallbackDomain>(domain), cbid, &name),
              ZRPTI_SUCCESS);
    EXPECT_EQ(name, expected);
  }
}

// Only the runtime kind resolves a name. Every other kind, neighbouring or far out of range,
// clears the output to null, sets INVALID_PARAMETER and logs exactly one line at level 3.
TEST_F(RuntimeQueries, ApiNameOnlyForTheRuntimeKind) {
  const uint32_t cbid = 3;
  LogCapture log;
  struct Case {
    uint32_t kind;
    bool found;
  };
  const Case cases[] = {
      {ZRPTI_ACTIVITY_KIND_RUNTIME, true},
      {ZRPTI_ACTIVITY_KIND_COMPUTE, false},  // 4: the neighbour of RUNTIME
      {ZRPTI_ACTIVITY_KIND_INVALID, false},
      {ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, false},
      {1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Cleared per case, so the count of 1 belongs to this kind's lookup.
    log.clear();
    const char* name = "untouched";
    if (c.found) {
      EXPECT_EQ(zrptiActivityGetApiName(c.kind, cbid, &name), ZRPTI_SUCCESS);
      EXPECT_EQ(name, zrpti::runtime().zrApiName(cbid));
      EXPECT_EQ(zrptiGetLastError(), ZRPTI_SUCCESS);
    } else {
      EXPECT_EQ(zrptiActivityGetApiName(c.kind, cbid, &name), ZRPTI_ERROR_INVALID_PARAMETER);
      EXPECT_EQ(name, nullptr) << "the name is cleared";
      EXPECT_EQ(zrptiGetLastError(), ZRPTI_ERROR_INVALID_PARAMETER);
      // The kind is printed as a signed int, so 1000 appears in the line as 1000.
      const std::string line =
          "API name not found for kind " + std::to_string(static_cast<int>(c.kind)) + " cbid 3";
      EXPECT_EQ(log.count(line, 3u), 1u);
    }
  }
}

// ---- external correlation stacks -------------------------------------------------------

void expectAllEmpty() {
  // Walks every kind the library keeps a stack for. Reading the top does not pop, so this check
  // leaves the stacks as they are.
  for (uint32_t kind = 0; kind < zrpti::kExternalCorrelationKinds; ++kind) {
    uint64_t id = 0;
    EXPECT_FALSE(zrpti::externalCorrelationTop(kind, &id)) << "kind " << kind;
  }
}

TEST(ExternalCorrelation, LastInFirstOutThenQueueEmpty) {
  const auto kind = ZRPTI_EXTERNAL_CORRELATION_KIND_TOOL0;  // 2
  ASSERT_EQ(zrptiActivityPushExternalCorrelationId(kind, 7), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityPushExternalCorrelationId(kind, 9), ZRPTI_SUCCESS);

  uint64_t id = 0;
  EXPECT_EQ(zrptiActivityPopExternalCorrelationId(kind, &id), ZRPTI_SUCCESS);
  EXPECT_EQ(id, 9u);
  EXPECT_EQ(zrptiActivityPopExternalCorrelationId(kind, &id), ZRPTI_SUCCESS);
  EXPECT_EQ(id, 7u);
  id = 55;
  // An empty stack is not an argument error. The result is QUEUE_EMPTY, and both the output and
  // the last error stay as they were.
  EXPECT_EQ(zrptiActivityPopExternalCorrelationId(kind, &id), ZRPTI_ERROR_QUEUE_EMPTY);
  EXPECT_EQ(id, 55u) << "an empty stack leaves the output alone";
  EXPECT_EQ(zrptiGetLastError(), ZRPTI_SUCCESS) << "an empty stack sets no last error";
}

// Kinds 0 to 5 are all accepted, and each starts empty. The gpti call passes a null output and
// still gets QUEUE_EMPTY, not INVALID_PARAMETER, so a null output is not refused on pop.
TEST(ExternalCorrelation, PopBeforeAnyPushIsEmpty) {
  for (int kind = 0; kind < 6; ++kind) {
    SCOPED_TRACE(kind);
    uint64_t id = 55;
    EXPECT_EQ(zrptiActivityPopExternalCorrelationId(externalKind(kind), &id),
              ZRPTI_ERROR_QUEUE_EMPTY);
    EXPECT_EQ(gptiActivityPopExternalCorrelationId(externalKind(kind), nullptr),
              ZRPTI_ERROR_QUEUE_EMPTY);
    EXPECT_EQ(id, 55u);
  }
  expectAllEmpty();
}

TEST(ExternalCorrelation, PopWithNullOutputStillRemovesTheTop) {
  const auto kind = ZRPTI_EXTERNAL_CORRELATION_KIND_GENERAL;
  ASSERT_EQ(zrptiActivityPushExternalCorrelationId(kind, 1), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityPushExternalCorrelationId(kind, 2), ZRPTI_SUCCESS);
  // The null output is accepted and 2 is still removed, so the next pop sees 1.
  EXPECT_EQ(zrptiActivityPopExternalCorrelationId(kind, nullptr), ZRPTI_SUCCESS);
  uint64_t id = 0;
  EXPECT_EQ(zrptiActivityPopExternalCorrelationId(kind, &id), ZRPTI_SUCCESS);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(zrptiActivityPopExternalCorrelationId(kind, nullptr), ZRPTI_ERROR_QUEUE_EMPTY);
}

TEST(ExternalCorrelation, KindsAreSeparateAndTopDoesNotRemove) {
  // Every kind, 0 included, has its own stack; the twins share them.
  for (int kind = 0; kind < 6; ++kind)
    ASSERT_EQ(gptiActivityPushExternalCorrelationId(externalKind(kind), 100 + kind), ZRPTI_SUCCESS);
  // Each kind reads back its own 100 + kind, so no two kinds share a stack, even though the ids
  // were pushed through the gpti name.
  for (uint32_t kind = 0; kind < 6; ++kind) {
    SCOPED_TRACE(kind);
    uint64_t id = 0;
    ASSERT_TRUE(zrpti::externalCorrelationTop(kind, &id));
    EXPECT_EQ(id, 100 + kind);
    id = 0;
    ASSERT_TRUE(zrpti::externalCorrelationTop(kind, &id)) << "reading the top keeps it";
    EXPECT_EQ(id, 100 + kind);
  }
  uint64_t id = 77;
  // 6 and UINT32_MAX are past the last stack: top answers false and leaves id at 77.
  EXPECT_FALSE(zrpti::externalCorrelationTop(6, &id));
  EXPECT_FALSE(zrpti::externalCorrelationTop(UINT32_MAX, &id));
  EXPECT_EQ(id, 77u);
  // Pops in any kind order empty every stack; here each kind's single id comes back once.
  for (int kind = 5; kind >= 0; --kind) {
    ASSERT_EQ(zrptiActivityPopExternalCorrelationId(externalKind(kind), &id), ZRPTI_SUCCESS);
    EXPECT_EQ(id, 100u + kind);
  }
  expectAllEmpty();
}

TEST(ExternalCorrelation, RefusedKindsChangeNothing) {
  // Kind 5 (TOOL3) holds 5 throughout. Every refused push and pop must leave it alone and create
  // no other stack.
  ASSERT_EQ(zrptiActivityPushExternalCorrelationId(ZRPTI_EXTERNAL_CORRELATION_KIND_TOOL3, 5),
            ZRPTI_SUCCESS);
  for (int kind : {6, -1, 7, INT_MAX}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(zrptiActivityPushExternalCorrelationId(externalKind(kind), 1),
              ZRPTI_ERROR_INVALID_PARAMETER);
    uint64_t id = 0;
    EXPECT_EQ(zrptiActivityPopExternalCorrelationId(externalKind(kind), &id),
              ZRPTI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(id, 0u);
  }
  // Clears the last error the refused calls set.
  zrptiGetLastError();
  // Kinds 0 to 4 stay empty; kind 5 is checked by popping its 5 below.
  for (uint32_t kind = 0; kind < 5; ++kind) {
    uint64_t id = 0;
    EXPECT_FALSE(zrpti::externalCorrelationTop(kind, &id)) << kind;
  }
  uint64_t id = 0;
  EXPECT_EQ(zrptiActivityPopExternalCorrelationId(ZRPTI_EXTERNAL_CORRELATION_KIND_TOOL3, &id),
            ZRPTI_SUCCESS);
  EXPECT_EQ(id, 5u);
  expectAllEmpty();
}

// The main thread's 1000 sits on TOOL1 while four threads push and pop on the same kind. It must
// still be there, alone, afterwards.
TEST(ExternalCorrelation, StacksArePerThread) {
  const auto kind = ZRPTI_EXTERNAL_CORRELATION_KIND_TOOL1;
  ASSERT_EQ(zrptiActivityPushExternalCorrelationId(kind, 1000), ZRPTI_SUCCESS);

  constexpr int kThreads = 4;
  constexpr uint64_t kDepth = 200;
  // Every thread has pushed before any pops, so a shared stack would show up
  // as foreign ids.
  std::barrier pushed(kThreads);
  std::vector<std::thread> threads;
  // One counter per thread, so the workers never write the same slot.
  std::vector<int> errors(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t tags its ids with t + 1 in the upper 32 bits. Thread 1, for example, pushes
      // 0x200000000 to 0x2000000C7, so an id from another thread, or the main thread's 1000, can
      // never match.
      const uint64_t base = static_cast<uint64_t>(t + 1) << 32;
      for (uint64_t i = 0; i < kDepth; ++i)
        if (zrptiActivityPushExternalCorrelationId(kind, base + i) != ZRPTI_SUCCESS) ++errors[t];
      // No thread pops until all have pushed. A shared stack would then hand out another thread's
      // ids.
      pushed.arrive_and_wait();
      // Pops i = 199 down to 100, the top half, expecting exactly the reverse of push order. The
      // 100 ids below stay pushed.
      for (uint64_t i = kDepth; i-- > kDepth / 2;) {
        uint64_t id = 0;
        if (zrptiActivityPopExternalCorrelationId(kind, &id) != ZRPTI_SUCCESS || id != base + i)
          ++errors[t];
      }
      // The rest stays on the stack: freed when the thread ends.
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], 0) << "thread " << t;

  // A thread that pushed nothing sees nothing, and the main thread's stack is as it was.
  bool otherSawSomething = true;
  std::thread fresh([&] {
    uint64_t id = 0;
    // Either a visible top or any pop answer other than QUEUE_EMPTY counts as seeing another
    // thread's stack.
    otherSawSomething = zrpti::externalCorrelationTop(kind, &id) ||
                        zrptiActivityPopExternalCorrelationId(kind, &id) != ZRPTI_ERROR_QUEUE_EMPTY;
  });
  fresh.join();
  EXPECT_FALSE(otherSawSomething);
  uint64_t id = 0;
  EXPECT_EQ(zrptiActivityPopExternalCorrelationId(kind, &id), ZRPTI_SUCCESS);
  EXPECT_EQ(id, 1000u);
  // Only 1000 was ever on this thread's stack.
  EXPECT_EQ(zrptiActivityPopExternalCorrelationId(kind, &id), ZRPTI_ERROR_QUEUE_EMPTY);
}

// ---- thread-id type --------------------------------------------------------------------------

void customBlock(uint8_t*, void**, size_t, void*) {}

// A negative kind is refused like the other argument errors, before anything
// changes: the kinds set before stay.
TEST(CustomInfo, NegativeKindRefusedAndNothingChanged) {
  const int32_t before[] = {1, 10};
  // Kinds 1 and 10 are stored; the check at the end reads them back as MEMCPY and
  // CONCURRENT_KERNEL.
  ASSERT_EQ(zrptiActivitySetCustomInfo(customBlock, 1, before, 2), ZRPTI_SUCCESS);
  LogCapture log;
  const int32_t kinds[] = {2, -1};
  zrptiGetLastError();
  // The refused call still answers SUCCESS. Only the last error and one level-3 log line show the
  // refusal, and kind 2, valid on its own, is not stored either: the list stays {1, 10}.
  EXPECT_EQ(zrptiActivitySetCustomInfo(customBlock, 1, kinds, 2), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiGetLastError(), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(log.count("activity custom kind -1 is invalid!", 3), 1u);
  const auto& stored = zrpti::activity::get()->customKinds;
  EXPECT_EQ(std::vector<ZRpti_ActivityKind>(stored.begin(), stored.end()),
            (std::vector<ZRpti_ActivityKind>{ZRPTI_ACTIVITY_KIND_MEMCPY,
                                             ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL}));
}

TEST(ThreadIdType, SelectsWhatTheTracerReports) {
  LogCapture log;
  ZRpti_ActivityThreadIdType type = ZRPTI_ACTIVITY_THREAD_ID_TYPE_FORCE_INT;
  ASSERT_EQ(zrptiGetThreadIdType(&type), ZRPTI_SUCCESS);
  EXPECT_EQ(type, ZRPTI_ACTIVITY_THREAD_ID_TYPE_PTHREAD);
  // With PTHREAD the tracer reports pthread_self(); after switching to KERNEL_TID it reports the
  // gettid syscall's value.
  EXPECT_EQ(zrpti::tracer::instance()->getThreadId(), static_cast<uint64_t>(pthread_self()));

  ASSERT_EQ(zrptiSetThreadIdType(ZRPTI_ACTIVITY_THREAD_ID_TYPE_KERNEL_TID), ZRPTI_SUCCESS);
  // The setter logs its name once at level 2. The change warning needs a running processing
  // thread, and there is none yet.
  EXPECT_EQ(log.count("setThreadIdType", 2u), 1u);
  EXPECT_EQ(log.count("thread ID type changed while tracer running"), 0u)
      << "no processing thread yet";
  ASSERT_EQ(gptiGetThreadIdType(&type), ZRPTI_SUCCESS);
  EXPECT_EQ(type, ZRPTI_ACTIVITY_THREAD_ID_TYPE_KERNEL_TID);
  EXPECT_EQ(zrpti::tracer::instance()->getThreadId(), static_cast<uint64_t>(syscall(SYS_gettid)));

  ASSERT_EQ(gptiSetThreadIdType(ZRPTI_ACTIVITY_THREAD_ID_TYPE_PTHREAD), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiGetThreadIdType(&type), ZRPTI_SUCCESS);
  EXPECT_EQ(type, ZRPTI_ACTIVITY_THREAD_ID_TYPE_PTHREAD);
}

TEST(ThreadIdType, ChangeWhileTheProcessingThreadRunsIsLoggedAndStored) {
  zrpti::tracer* t = zrpti::tracer::instance();
  // Registering a handler is followed by the check that the processing thread runs. The setter's
  // warning depends on that thread.
  ASSERT_EQ(t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, &ignoreRecord), ZRPTI_SUCCESS);
  ASSERT_TRUE(t->processThreadRunning());

  LogCapture log;
  ASSERT_EQ(zrptiSetThreadIdType(ZRPTI_ACTIVITY_THREAD_ID_TYPE_KERNEL_TID), ZRPTI_SUCCESS);
  // The warning carries old and new type as numbers, PTHREAD as 0 and KERNEL_TID as 1, and the new
  // type is stored anyway.
  EXPECT_EQ(log.count("thread ID type changed while tracer running: 0->1", 3u), 1u);
  ZRpti_ActivityThreadIdType type = ZRPTI_ACTIVITY_THREAD_ID_TYPE_PTHREAD;
  ASSERT_EQ(zrptiGetThreadIdType(&type), ZRPTI_SUCCESS);
  EXPECT_EQ(type, ZRPTI_ACTIVITY_THREAD_ID_TYPE_KERNEL_TID);

  // A refused type is not a change.
  log.clear();
  // Refused before any change, so no warning is logged and KERNEL_TID stays.
  EXPECT_EQ(zrptiSetThreadIdType(static_cast<ZRpti_ActivityThreadIdType>(2)),
            ZRPTI_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(log.count("thread ID type changed"), 0u);
  ASSERT_EQ(zrptiGetThreadIdType(&type), ZRPTI_SUCCESS);
  EXPECT_EQ(type, ZRPTI_ACTIVITY_THREAD_ID_TYPE_KERNEL_TID);

  // Finalize stops the processing thread started above.
  EXPECT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
}

// ---- timestamps ------------------------------------------------------------------------------

TEST(Timestamp, DefaultIsTheRealTimeClock) {
  for (bool twin : {false, true}) {
    SCOPED_TRACE(twin ? "gpti" : "zrpti");
    const uint64_t before = realtimeNs();
    uint64_t ts = 0;
    ASSERT_EQ(twin ? gptiGetTimestamp(&ts) : zrptiGetTimestamp(&ts), ZRPTI_SUCCESS);
    const uint64_t after = realtimeNs();
    // The default clock is the wall clock, so its answer falls between the two readings taken
    // around the call.
    EXPECT_LE(before, ts);
    EXPECT_LE(ts, after);
  }
}

TEST(Timestamp, RegisteredGeneratorReachesTracerAndRuntime) {
  LogCapture log;
  zrsimJournalClear();
  ASSERT_EQ(zrptiActivityRegisterTimestampCallback(&fixedClock), ZRPTI_SUCCESS);

  uint64_t ts = 0;
  ASSERT_EQ(zrptiGetTimestamp(&ts), ZRPTI_SUCCESS);
  EXPECT_EQ(ts, 123456789u);
  EXPECT_EQ(zrpti::tracer::instance()->getTimestampGenerator(), &fixedClock);
  // Registration also hands the generator to the runtime through its own slot, once per
  // registration.
  ASSERT_EQ(zrsimJournalCountSlot(zrpti::kRegisterPtiTimestampGenerator), 1u);
  EXPECT_EQ(zrsimTimestampGenerator(), &fixedClock);
  // The simulated device clock now answers with the client's generator too.
  EXPECT_EQ(zrsimNow(), 123456789u) << "the device clock runs on the client's source too";
  EXPECT_EQ(log.count("timestamp chaos"), 0u) << "nothing is enabled";

  // The twin replaces it the same way.
  ASSERT_EQ(gptiActivityRegisterTimestampCallback(&otherFixedClock), ZRPTI_SUCCESS);
  ASSERT_EQ(gptiGetTimestamp(&ts), ZRPTI_SUCCESS);
  EXPECT_EQ(ts, 987654321u);
  EXPECT_EQ(zrsimTimestampGenerator(), &otherFixedClock);
  EXPECT_EQ(zrsimJournalCountSlot(zrpti::kRegisterPtiTimestampGenerator), 2u);
}

// finalize deletes the tracer: the next one starts with the real-time clock
// and thread-id type 0.
TEST(Timestamp, FinalizeRestoresTheDefaults) {
  zrpti::tracer* t = zrpti::tracer::instance();
  ASSERT_EQ(t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, &ignoreRecord), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityRegisterTimestampCallback(&fixedClock), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiSetThreadIdType(ZRPTI_ACTIVITY_THREAD_ID_TYPE_KERNEL_TID), ZRPTI_SUCCESS);

  // Finalize deletes the tracer along with its clock, thread-id type and processing thread.
  ASSERT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
  ASSERT_EQ(zrpti::testing::PeekTracerForTesting(), nullptr);

  const uint64_t before = realtimeNs();
  uint64_t ts = 0;
  // The next query works on a new tracer with default settings.
  ASSERT_EQ(zrptiGetTimestamp(&ts), ZRPTI_SUCCESS);
  // Only a lower bound: fixedClock's 123456789 ns is far below any present wall-clock reading, so
  // ts >= before shows that the real-time clock is back.
  EXPECT_GE(ts, before);
  ZRpti_ActivityThreadIdType type = ZRPTI_ACTIVITY_THREAD_ID_TYPE_KERNEL_TID;
  ASSERT_EQ(zrptiGetThreadIdType(&type), ZRPTI_SUCCESS);
  EXPECT_EQ(type, ZRPTI_ACTIVITY_THREAD_ID_TYPE_PTHREAD);
}

TEST(Timestamp, ReplacingTheSourceWhileKindsAreEnabledWarns) {
  const char* kWarning =
      "Update timestamp callback when some activities enabled, may result in timestamp chaos!";
  LogCapture log;
  struct Step {
    const char* what;
    std::function<ZRptiResult()> change;
    size_t warnings;  // lines from the registration that follows
  };
  // The steps run in order, each changing the enabled state from the previous one. The expected
  // warnings follow it: 1 while some kind is enabled, globally or for one context, and 0 once
  // disabled.
  const Step steps[] = {
      {"nothing enabled", [] { return ZRPTI_SUCCESS; }, 0},
      {"a global kind", [] { return zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_MEMCPY); }, 1},
      {"disabled again", [] { return zrptiActivityDisable(ZRPTI_ACTIVITY_KIND_MEMCPY); }, 0},
      {"a kind of one context",
       [] { return zrptiActivityEnableContext(kCtx, ZRPTI_ACTIVITY_KIND_MEMSET); }, 1},
      {"context disabled",
       [] { return zrptiActivityDisableContext(kCtx, ZRPTI_ACTIVITY_KIND_MEMSET); }, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(step.change(), ZRPTI_SUCCESS);
    // Cleared after the change, so only lines from the registration below are counted.
    log.clear();
    // The call goes on after the warning: the new source is in place.
    ASSERT_EQ(zrptiActivityRegisterTimestampCallback(&fixedClock), ZRPTI_SUCCESS);
    // The warning does not stop the call: the new generator is installed and answers.
    EXPECT_EQ(log.count(kWarning, 3u), step.warnings);
    EXPECT_EQ(zrsimTimestampGenerator(), &fixedClock);
    uint64_t ts = 0;
    ASSERT_EQ(zrptiGetTimestamp(&ts), ZRPTI_SUCCESS);
    EXPECT_EQ(ts, 123456789u);
  }
  zrptiFinalize();
}

// ---- external correlation records, end to end --------------------------------------------

struct ExternalRecord {
  // The three record fields this test compares; defaulted == lets a whole vector be checked at
  // once.
  uint32_t externalKind;
  uint64_t externalId;
  uint32_t correlationId;
  bool operator==(const ExternalRecord&) const = default;
};

std::mutex g_recordsMutex;
std::vector<ExternalRecord> g_records;  // guarded by g_recordsMutex

// 64 KiB, 8-aligned. The library keeps the buffer until completeBuffer frees it.
void requestBuffer(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
  constexpr size_t kSize = 64 * 1024;
  *buffer = static_cast<uint8_t*>(std::aligned_alloc(8, kSize));
  *size = kSize;
  *maxNumRecords = 0;
}

// The mutex guards g_records between delivery here and the test's read after the flush.
void completeBuffer(ZRctx_st*, uint32_t, uint8_t* buffer, size_t, size_t validSize) {
  ZRpti_Activity* record = nullptr;
  std::lock_guard<std::mutex> lock(g_recordsMutex);
  while (zrptiActivityGetNextRecord(buffer, validSize, &record) == ZRPTI_SUCCESS) {
    if (record->kind != ZRPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION) continue;
    ZRpti_ActivityExternalCorrelation external;
    // The record is copied out field by field into a struct rather than read through a cast
    // pointer.
    std::memcpy(&external, record, sizeof external);
    g_records.push_back({external.externalKind, external.externalId, external.correlationId});
  }
  // Freed only after the walk, since the records point into the buffer.
  std::free(buffer);
}

TEST(ExternalCorrelationRecords, OnePerNonEmptyStackAtApiEntryPerThread) {
  ASSERT_EQ(zrptiActivityRegisterCallbacks(&requestBuffer, &completeBuffer), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION), ZRPTI_SUCCESS);

  // This thread: kinds 0 (never reported), 3 and 1, with an older id under 3's top.
  ASSERT_EQ(zrptiActivityPushExternalCorrelationId(ZRPTI_EXTERNAL_CORRELATION_KIND_INVALID, 50),
            ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityPushExternalCorrelationId(ZRPTI_EXTERNAL_CORRELATION_KIND_TOOL1, 30),
            ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityPushExternalCorrelationId(ZRPTI_EXTERNAL_CORRELATION_KIND_TOOL1, 33),
            ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityPushExternalCorrelationId(ZRPTI_EXTERNAL_CORRELATION_KIND_GENERAL, 11),
            ZRPTI_SUCCESS);
  // The library snapshots the stacks at API entry. GENERAL (1) shows 11, TOOL1 (3) shows its top
  // 33, and INVALID (0) is never reported. Records come in ascending kind order.
  const uint32_t first = zrsimApiCall(1, kCtx, nullptr, 0, nullptr, nullptr);
  ASSERT_NE(first, 0u);

  // Another thread with a stack of its own, and one with none.
  uint32_t other = 0;
  uint32_t bare = 0;
  std::thread([&] {
    zrptiActivityPushExternalCorrelationId(ZRPTI_EXTERNAL_CORRELATION_KIND_TOOL3, 500);
    // This thread has only TOOL3 (5) with 500, so exactly one record is expected.
    other = zrsimApiCall(2, kCtx, nullptr, 0, nullptr, nullptr);
  }).join();
  // A thread that pushed nothing gets an id for its call but no external correlation record.
  std::thread([&] { bare = zrsimApiCall(2, kCtx, nullptr, 0, nullptr, nullptr); }).join();
  ASSERT_NE(other, 0u);
  ASSERT_NE(bare, 0u);

  // Popping after the call shows the records did not consume the ids.
  uint64_t id = 0;
  ASSERT_EQ(zrptiActivityPopExternalCorrelationId(ZRPTI_EXTERNAL_CORRELATION_KIND_TOOL1, &id),
            ZRPTI_SUCCESS);
  EXPECT_EQ(id, 33u);
  // After popping 33, TOOL1's top is the older 30, while GENERAL still holds 11.
  const uint32_t second = zrsimApiCall(3, kCtx, nullptr, 0, nullptr, nullptr);

  // A forced flush delivers every buffer, so g_records is complete when read below.
  ASSERT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);
  const std::vector<ExternalRecord> expected = {
      {1, 11, first},  {3, 33, first},  // kind 1 first
      {5, 500, other}, {1, 11, second}, {3, 30, second},
  };
  {
    std::lock_guard<std::mutex> lock(g_recordsMutex);
    EXPECT_EQ(g_records, expected);
  }
  // Finalize ends the activity collection this test enabled.
  EXPECT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
}

}  // namespace
