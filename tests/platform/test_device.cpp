// The simulated device of the runtime stand-in, driven by a fake "library":
// callbacks registered through the runtime's own entry points that log what
// the runtime hands them and answer the way the library does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zrplatform/zrsim.h"
#include "zrpti_testing.h"

namespace {

using zrpti::async_activity_record_t;
using zrpti::async_marker_data_record_t;
using zrpti::async_marker_payload_t;
using zrpti::async_marker_record_t;
using zrpti::zr_runtime_api_data_s;
using zrpti::testing::eventually;

template <typename F>
F entry(const char* name) {
  void* handle = dlopen("libzrruntime.so", RTLD_NOW | RTLD_NOLOAD);
  return handle ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
}

// The runtime's entry points, as the library binds them.
struct Runtime {
  zrpti::zrr::zrRegisterTracerCallback_t registerApi =
      entry<zrpti::zrr::zrRegisterTracerCallback_t>("zrRegisterTracerCallback");
  zrpti::zrr::zrEnableTracer_t enable = entry<zrpti::zrr::zrEnableTracer_t>("zrEnableTracer");
  zrpti::zrr::zrRegisterTracerEventCallback_t registerEvents =
      entry<zrpti::zrr::zrRegisterTracerEventCallback_t>("zrRegisterTracerEventCallback");
  zrpti::zrr::zrTracerSynchronize_t synchronize =
      entry<zrpti::zrr::zrTracerSynchronize_t>("zrTracerSynchronize");
  zrpti::zrr::zrRegisterTearDownHook_t registerTearDown =
      entry<zrpti::zrr::zrRegisterTearDownHook_t>("zrRegisterTearDownHook");
  zrpti::zrr::zrApiName_t apiName = entry<zrpti::zrr::zrApiName_t>("zrApiName");

  bool complete() const {
    return registerApi && enable && registerEvents && synchronize && registerTearDown && apiName;
  }
};

const Runtime& rt() {
  static const Runtime runtime;
  return runtime;
}

// ---- the fake library ------------------------------------------------------------

// What the runtime handed the API callback, copied at the time of the call.
struct ApiStep {
  char what;  // 'a' allocation, 'e' entry, 'x' exit, 'w' the call's device work
  int seq;
  unsigned long cbid;
  const void* record;
  zr_runtime_api_data_s data;  // copy at entry and exit
};

// One report of a device event, copied at the time of the report.
struct Report {
  int seq;
  void* record;
  async_activity_record_t data;  // the first 176 bytes as reported
  std::string kernelName;
  std::thread::id thread;
  int policy;  // the reporting thread's scheduling policy
};

constexpr uint8_t kPoison = 0xAB;
constexpr uint32_t kPoisonCbid = 0xC0DE;
constexpr char kPooledName[] = "pooled-by-the-library";

struct FakeLibrary {
  std::mutex mutex;
  int seq = 0;
  std::vector<ApiStep> steps;
  std::vector<Report> reports;
  uint32_t nextCorrelationId = 100;
  bool emptyRecords = false;         // the allocation call hands back nothing
  std::function<void()> onAllocate;  // runs inside the allocation call
  int clientRecords = 0;

  void step(char what, unsigned long cbid, const void* record) {
    std::lock_guard<std::mutex> lock(mutex);
    ApiStep s{what, seq++, cbid, record, {}};
    if (record != nullptr) std::memcpy(&s.data, record, sizeof s.data);
    steps.push_back(s);
  }

  std::vector<Report> reportsOf(uint32_t correlationId) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Report> out;
    for (const Report& r : reports)
      if (r.data.correlationId == correlationId) out.push_back(r);
    return out;
  }

  size_t completingReports() {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const Report& r : reports) n += r.data.state == zrpti::RECORD_STATE_COMPLETE;
    return n;
  }
};

FakeLibrary* g_lib = nullptr;
thread_local uint32_t t_currentCorrelationId = 0;

std::shared_ptr<void> fakeApiCallback(unsigned long cbid, std::shared_ptr<void> record) {
  if (record == nullptr) {
    g_lib->step('a', cbid, nullptr);
    if (g_lib->onAllocate) g_lib->onAllocate();
    if (g_lib->emptyRecords) return nullptr;
    auto* data = static_cast<zr_runtime_api_data_s*>(std::malloc(sizeof(zr_runtime_api_data_s)));
    std::memset(data, kPoison, sizeof *data);  // what the runtime must write shows through
    {
      std::lock_guard<std::mutex> lock(g_lib->mutex);
      data->correlationId = g_lib->nextCorrelationId++;
    }
    data->cbid = kPoisonCbid;
    data->site = zrpti::kApiSiteEnter;
    return std::shared_ptr<void>(data, std::free);
  }
  auto* data = static_cast<zr_runtime_api_data_s*>(record.get());
  g_lib->step(data->site == zrpti::kApiSiteEnter ? 'e' : 'x', cbid, data);
  if (data->site == zrpti::kApiSiteEnter) t_currentCorrelationId = data->correlationId;
  return nullptr;
}

void fakeIdCallback(uint32_t* correlationId) {
  if (*correlationId == 0) *correlationId = t_currentCorrelationId;
}

void fakeReportCallback(void* record, void* second) {
  auto* event = static_cast<async_activity_record_t*>(record);
  Report r{};
  r.record = record;
  r.thread = std::this_thread::get_id();
  r.policy = sched_getscheduler(0);
  // Markers are 72 bytes: copy only what every record has.
  const bool marker = event->kind == 12 || event->kind == 13;
  std::memcpy(&r.data, record, marker ? sizeof(async_marker_record_t) : sizeof r.data);
  if (!marker && event->kernelName != nullptr) r.kernelName = event->kernelName;
  std::lock_guard<std::mutex> lock(g_lib->mutex);
  r.seq = g_lib->seq++;
  EXPECT_EQ(second, nullptr);
  g_lib->reports.push_back(r);
  // As the library does: a first report gets a client record (and, for
  // kernels, the pooled name); the next report clears the slot.
  void** slot = &event->clientRecord;
  if (*slot == nullptr) {
    *slot = reinterpret_cast<void*>(uintptr_t{0x5000} +
                                    8 * static_cast<uintptr_t>(++g_lib->clientRecords));
    if (event->kind == 10 || event->kind == 3) event->kernelName = kPooledName;
  } else {
    *slot = nullptr;
  }
}

void noWork(void*) {}

void logWork(void*) { g_lib->step('w', 0, nullptr); }

async_activity_record_t kernelTemplate(uint32_t correlationId) {
  async_activity_record_t event{};
  event.kind = 10;
  event.correlationId = correlationId;
  event.commandId = 3;
  event.deviceId = 1;
  event.streamId = 9;
  event.u.kernel.grid[0] = 64;
  event.custom160 = 0x1122334455667788ull;
  event.clientRecord = reinterpret_cast<void*>(0xBAD);  // never reaches the library
  return event;
}

class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rt().complete());
    zrsimReset();
    g_lib = &lib_;
    rt().registerApi(fakeApiCallback);
    rt().enable(1);
    rt().registerEvents(fakeIdCallback, fakeReportCallback, nullptr);
    zrsimSetClock(1000);
  }
  void TearDown() override {
    zrsimReset();
    g_lib = nullptr;
  }

  FakeLibrary lib_;
};

// ---- runtime API calls --------------------------------------------------------------

TEST_F(Device, ApiCallFollowsTheProtocol) {
  auto* ctx = reinterpret_cast<ZRctx_st*>(0x7000);
  uint8_t params[zrpti::kApiParamBytes];
  for (size_t i = 0; i < sizeof params; ++i) params[i] = static_cast<uint8_t>(i);

  uint32_t id = zrsimApiCall(56, ctx, params, 42, logWork, nullptr);

  ASSERT_EQ(lib_.steps.size(), 4u);
  const ApiStep& alloc = lib_.steps[0];
  const ApiStep& enter = lib_.steps[1];
  const ApiStep& exit = lib_.steps[3];
  EXPECT_EQ(alloc.what, 'a');
  EXPECT_EQ(alloc.record, nullptr);
  EXPECT_EQ(enter.what, 'e');
  EXPECT_EQ(lib_.steps[2].what, 'w');  // the work runs between entry and exit
  EXPECT_EQ(exit.what, 'x');
  EXPECT_EQ(enter.record, exit.record);
  for (const ApiStep* s : {&alloc, &enter, &exit}) EXPECT_EQ(s->cbid, 56u);

  // Context and parameters are written before entry, return value and site at exit.
  EXPECT_EQ(enter.data.context, ctx);
  EXPECT_EQ(enter.data.site, zrpti::kApiSiteEnter);
  EXPECT_EQ(std::memcmp(enter.data.params, params, sizeof params), 0);
  EXPECT_EQ(enter.data.returnValue, kPoison * 0x01010101u);
  EXPECT_EQ(exit.data.site, zrpti::kApiSiteExit);
  EXPECT_EQ(exit.data.returnValue, 42u);
  EXPECT_EQ(exit.data.context, ctx);
  // The library's own fields are left alone.
  EXPECT_EQ(exit.data.cbid, kPoisonCbid);
  EXPECT_EQ(exit.data.end, kPoison * 0x0101010101010101ull);
  EXPECT_EQ(id, enter.data.correlationId);
  EXPECT_EQ(id, 100u);
}

TEST_F(Device, ApiCallWithoutParametersPassesZeroBytes) {
  zrsimApiCall(18, nullptr, nullptr, 0, nullptr, nullptr);
  ASSERT_EQ(lib_.steps.size(), 3u);
  const uint8_t zeros[zrpti::kApiParamBytes] = {};
  EXPECT_EQ(std::memcmp(lib_.steps[1].data.params, zeros, sizeof zeros), 0);
  EXPECT_EQ(lib_.steps[1].data.context, nullptr);
}

TEST_F(Device, ApiCallRunsUntracedUnlessTheTracerIsOnAndACallbackRegistered) {
  struct Case {
    const char* label;
    bool callback;
    int enabled;
    bool emptyRecords;
    size_t callbackCalls;
  };
  const Case cases[] = {
      {"no callback", false, 1, false, 0},
      {"tracer off", true, 0, false, 0},
      // The library had no record to give: nothing to enter or exit.
      {"empty record", true, 1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    lib_.steps.clear();
    rt().registerApi(c.callback ? fakeApiCallback : nullptr);
    rt().enable(c.enabled);
    lib_.emptyRecords = c.emptyRecords;
    int ran = 0;
    EXPECT_EQ(zrsimApiCall(
                  56, nullptr, nullptr, 1, [](void* n) { ++*static_cast<int*>(n); }, &ran),
              0u);
    EXPECT_EQ(ran, 1);
    size_t callbackCalls = 0;
    for (const ApiStep& s : lib_.steps) callbackCalls += s.what != 'w';
    EXPECT_EQ(callbackCalls, c.callbackCalls);
  }
}

// ---- device events ----------------------------------------------------------------

struct LaunchTwo {
  uint64_t handles[2] = {};
};

TEST_F(Device, IdCallbackStampsTheLaunchingCallOnTheSubmittingThread) {
  LaunchTwo launch;
  uint32_t id = zrsimApiCall(
      56, nullptr, nullptr, 0,
      [](void* user) {
        auto* l = static_cast<LaunchTwo*>(user);
        async_activity_record_t unstamped = kernelTemplate(0);
        async_activity_record_t preset = kernelTemplate(55);  // a runtime-set id stays
        l->handles[0] = zrsimSubmit(&unstamped, ZRSIM_COMPLETE_AT_FIRST_REPORT, 10);
        l->handles[1] = zrsimSubmit(&preset, ZRSIM_COMPLETE_AT_FIRST_REPORT, 10);
      },
      &launch);
  ASSERT_NE(id, 0u);
  EXPECT_NE(launch.handles[0], 0u);
  EXPECT_NE(launch.handles[0], launch.handles[1]);
  ASSERT_EQ(lib_.reports.size(), 2u);
  EXPECT_EQ(lib_.reports[0].data.correlationId, id);
  EXPECT_EQ(lib_.reports[1].data.correlationId, 55u);
  // Reported between entry and exit of the launching call.
  EXPECT_GT(lib_.reports[0].seq, lib_.steps[1].seq);
  EXPECT_LT(lib_.reports[1].seq, lib_.steps[2].seq);
}

TEST_F(Device, CompletionModes) {
  struct Case {
    const char* label;
    zrsim_completion how;
    uint64_t templateStart, templateEnd;
    bool pendingAfterSubmit;
    size_t reports;
    uint64_t start, end;
  };
  const Case cases[] = {
      {"at first report", ZRSIM_COMPLETE_AT_FIRST_REPORT, 0, 0, false, 1, 1000, 1050},
      {"at once", ZRSIM_COMPLETE_AT_ONCE, 0, 0, false, 2, 1000, 1050},
      {"on call", ZRSIM_COMPLETE_ON_CALL, 0, 0, true, 2, 1000, 1050},
      // Times the template sets win over the clock.
      {"template times", ZRSIM_COMPLETE_AT_ONCE, 5, 9, false, 2, 5, 9},
      {"template start only", ZRSIM_COMPLETE_AT_FIRST_REPORT, 700, 0, false, 1, 700, 750},
  };
  uint32_t correlationId = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    zrsimSetClock(1000);
    async_activity_record_t event = kernelTemplate(correlationId);
    event.start = c.templateStart;
    event.end = c.templateEnd;
    uint64_t handle = zrsimSubmit(&event, c.how, 50);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(zrsimPendingCount(), c.pendingAfterSubmit ? 1u : 0u);
    EXPECT_EQ(lib_.reportsOf(correlationId).size(), 1 + (c.pendingAfterSubmit ? 0 : c.reports - 1));
    if (c.pendingAfterSubmit) {
      zrsimAdvanceClock(500);  // completing later does not move the stamped times
      EXPECT_EQ(zrsimComplete(handle), 1);
      EXPECT_EQ(zrsimPendingCount(), 0u);
    }
    EXPECT_EQ(zrsimComplete(handle), 0);  // nothing left to complete

    std::vector<Report> reports = lib_.reportsOf(correlationId);
    ASSERT_EQ(reports.size(), c.reports);
    const Report& first = reports.front();
    const Report& last = reports.back();
    EXPECT_EQ(first.data.clientRecord, nullptr);
    EXPECT_EQ(first.data.u.kernel.grid[0], 64u);
    EXPECT_EQ(last.record, first.record);  // one record, never moved
    EXPECT_EQ(last.data.state, zrpti::RECORD_STATE_COMPLETE);
    EXPECT_EQ(last.data.start, c.start);
    EXPECT_EQ(last.data.end, c.end);
    EXPECT_EQ(last.data.custom160, 0x1122334455667788ull);
    EXPECT_EQ(last.data.deviceId, 1u);
    EXPECT_EQ(last.data.streamId, 9u);
    if (c.reports == 2) {
      EXPECT_EQ(first.data.state, zrpti::RECORD_STATE_PENDING);
      EXPECT_EQ(first.data.start, 0u);  // not run yet
      EXPECT_EQ(first.data.end, 0u);
      // The client record comes back as the library left it.
      EXPECT_NE(last.data.clientRecord, nullptr);
    }
    ++correlationId;
  }
}

TEST_F(Device, KernelNameStaysTheRuntimesWhenTheLibrarySwapsThePointer) {
  char name[] = "vectorAdd";
  async_activity_record_t event = kernelTemplate(1);
  event.kernelName = name;
  uint64_t handle = zrsimSubmit(&event, ZRSIM_COMPLETE_ON_CALL, 10);
  ASSERT_NE(handle, 0u);
  std::strcpy(name, "overwrite");  // the runtime holds its own copy
  ASSERT_EQ(lib_.reports.size(), 1u);
  EXPECT_EQ(lib_.reports[0].kernelName, "vectorAdd");
  EXPECT_NE(lib_.reports[0].data.kernelName, name);

  ASSERT_EQ(zrsimComplete(handle), 1);
  ASSERT_EQ(lib_.reports.size(), 2u);
  // The library's pooled pointer is passed back and never freed by the runtime
  // (freeing static storage would fail under the sanitizers).
  EXPECT_EQ(lib_.reports[1].data.kernelName, kPooledName);

  async_activity_record_t unnamed = kernelTemplate(2);
  ASSERT_NE(zrsimSubmit(&unnamed, ZRSIM_COMPLETE_AT_ONCE, 10), 0u);
  EXPECT_EQ(lib_.reports[2].data.kernelName, nullptr);
}

// Names of every length reach the library whole, also in the records of
// events whose storage held a longer or a shorter name before.
TEST_F(Device, KernelNamesOfAnyLengthSurviveRecycledEvents) {
  const std::string names[] = {
      std::string(300, 'l'),  "short", std::string(63, 'a'), std::string(64, 'b'), "",
      std::string(1000, 'c'), "k"};
  uint32_t id = 1;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::to_string(round) + ": " + std::to_string(name.size()));
      async_activity_record_t event = kernelTemplate(id);
      event.kernelName = name.c_str();
      const uint64_t handle = zrsimSubmit(&event, ZRSIM_COMPLETE_ON_CALL, 10);
      ASSERT_EQ(zrsimComplete(handle), 1);
      std::vector<Report> reports = lib_.reportsOf(id++);
      ASSERT_EQ(reports.size(), 2u);
      EXPECT_EQ(reports[0].kernelName, name);
    }
  }
}

TEST_F(Device, EveryEventKindTravelsInTheSameRecord) {
  const uint32_t kinds[] = {1, 2, 10, 51, 53, 55};
  for (uint32_t kind : kinds) {
    SCOPED_TRACE(kind);
    async_activity_record_t event{};
    event.kind = kind;
    event.correlationId = 1000 + kind;
    event.u.memcpy.bytes = 4096;
    ASSERT_NE(zrsimSubmit(&event, ZRSIM_COMPLETE_AT_ONCE, 1), 0u);
    std::vector<Report> reports = lib_.reportsOf(1000 + kind);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].data.kind, kind);
    EXPECT_EQ(reports[1].data.u.memcpy.bytes, 4096u);
  }
}

TEST_F(Device, SubmitRejectsWhatCannotBeReported) {
  struct Case {
    const char* label;
    uint32_t kind;
    uint32_t how;
  };
  const Case cases[] = {
      {"kind 0", 0, ZRSIM_COMPLETE_AT_ONCE},
      {"marker kind", 12, ZRSIM_COMPLETE_AT_ONCE},  // a marker has another layout
      {"marker data kind", 13, ZRSIM_COMPLETE_AT_ONCE},
      {"kind past the last", 56, ZRSIM_COMPLETE_AT_ONCE},
      {"unknown mode", 10, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    async_activity_record_t event = kernelTemplate(1);
    event.kind = c.kind;
    EXPECT_EQ(zrsimSubmit(&event, static_cast<zrsim_completion>(c.how), 1), 0u);
  }
  EXPECT_EQ(zrsimSubmit(nullptr, ZRSIM_COMPLETE_AT_ONCE, 1), 0u);
  rt().registerEvents(nullptr, nullptr, nullptr);
  async_activity_record_t event = kernelTemplate(1);
  EXPECT_EQ(zrsimSubmit(&event, ZRSIM_COMPLETE_ON_CALL, 1), 0u);
  EXPECT_EQ(zrsimPendingCount(), 0u);
  EXPECT_TRUE(lib_.reports.empty());
}

TEST_F(Device, MarkersAreReportedOnceAndKeptUntilReset) {
  std::string name = "phase";
  std::string domain = "app";
  async_marker_record_t marker{};
  std::memset(marker.stamp, 0xFF, sizeof marker.stamp);
  marker.markerId = 7;
  marker.name = name.c_str();
  marker.domain = domain.c_str();
  marker.clientRecord = reinterpret_cast<void*>(0xBAD);
  ASSERT_NE(zrsimSubmitMarker(&marker), 0u);

  std::string payloadName = "bytes";
  async_marker_payload_t payload[2] = {};
  payload[0].type = 2;
  payload[0].name = payloadName.c_str();
  payload[1].type = 3;
  async_marker_data_record_t data{};
  data.id = 8;
  data.payloadCount = 2;
  data.payload = payload;
  ASSERT_NE(zrsimSubmitMarkerData(&data), 0u);

  // A count without an array is not passed on.
  async_marker_data_record_t broken = data;
  broken.payload = nullptr;
  EXPECT_EQ(zrsimSubmitMarkerData(&broken), 0u);
  EXPECT_EQ(zrsimSubmitMarker(nullptr), 0u);

  name = "overwritten-marker-name";
  payloadName = "overwritten-payload-name";
  payload[0].type = 9;
  zrsimCompleteAll();  // markers are never pending
  ASSERT_EQ(lib_.reports.size(), 2u);

  auto* keptMarker = static_cast<const async_marker_record_t*>(lib_.reports[0].record);
  uint32_t kind = 0;
  std::memcpy(&kind, keptMarker->stamp, sizeof kind);
  EXPECT_EQ(kind, 12u);
  EXPECT_EQ(keptMarker->markerId, 7u);
  EXPECT_STREQ(keptMarker->name, "phase");
  EXPECT_STREQ(keptMarker->domain, "app");
  EXPECT_EQ(lib_.reports[0].data.clientRecord, nullptr);  // at the report
  EXPECT_NE(keptMarker->clientRecord, nullptr);           // as the library left it

  auto* keptData = static_cast<const async_marker_data_record_t*>(lib_.reports[1].record);
  EXPECT_EQ(keptData->kind, 13u);
  EXPECT_EQ(keptData->id, 8u);
  ASSERT_EQ(keptData->payloadCount, 2u);
  ASSERT_NE(keptData->payload, payload);
  EXPECT_EQ(keptData->payload[0].type, 2u);
  EXPECT_STREQ(keptData->payload[0].name, "bytes");
  EXPECT_EQ(keptData->payload[1].name, nullptr);
}

TEST_F(Device, SynchronizeFromTheAllocationCallCompletesPendingWork) {
  async_activity_record_t first = kernelTemplate(1);
  async_activity_record_t second = kernelTemplate(2);
  async_activity_record_t timed = kernelTemplate(3);
  ASSERT_NE(zrsimSubmit(&first, ZRSIM_COMPLETE_ON_CALL, 10), 0u);
  ASSERT_NE(zrsimSubmit(&second, ZRSIM_COMPLETE_ON_CALL, 10), 0u);
  ASSERT_NE(zrsimSubmit(&timed, ZRSIM_COMPLETE_AFTER_DURATION, 3'600'000'000'000ull), 0u);
  size_t pendingInside = 99;
  lib_.onAllocate = [&] {
    rt().synchronize();  // what the library does when too many buffers wait
    pendingInside = zrsimPendingCount();
  };
  EXPECT_NE(zrsimApiCall(35, nullptr, nullptr, 0, noWork, nullptr), 0u);
  EXPECT_EQ(pendingInside, 0u);

  // Completed in submission order, all before the call's entry.
  std::vector<uint32_t> order;
  for (const Report& r : lib_.reports) {
    if (r.data.state != zrpti::RECORD_STATE_COMPLETE) continue;
    order.push_back(r.data.correlationId);
    EXPECT_LT(r.seq, lib_.steps[1].seq);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3}));
}

// ---- stream timing ---------------------------------------------------------------

TEST_F(Device, EachStreamRunsItsWorkInOrderWhileStreamsOverlap) {
  struct Step {
    const char* label;
    uint64_t advance;  // the device clock moves by this first (it starts at 1000)
    uint32_t kind, device, stream;
    uint64_t duration;
    uint64_t tmplQueued, tmplSubmitted, tmplStart, tmplEnd;
    uint64_t queued, submitted, start, end;  // queued and submitted: kernels only
  };
  const Step steps[] = {
      {"idle stream: starts now", 0, 10, 1, 9, 50, 0, 0, 0, 0, 1000, 1000, 1000, 1050},
      {"copy behind the kernel", 0, 1, 1, 9, 30, 0, 0, 0, 0, 0, 0, 1050, 1080},
      {"another stream overlaps", 0, 10, 1, 10, 40, 0, 0, 0, 0, 1000, 1000, 1000, 1040},
      {"same stream id, other device", 0, 2, 2, 9, 5, 0, 0, 0, 0, 0, 0, 1000, 1005},
      // Queued when the host issues it, submitted and started when the copy ends.
      {"kernel waits in the queue", 20, 10, 1, 9, 10, 0, 0, 0, 0, 1020, 1080, 1080, 1090},
      // A zero duration lasts 1 ns.
      {"stream idle again: starts now", 100, 2, 1, 9, 0, 0, 0, 0, 0, 0, 0, 1120, 1121},
      // Times from the template stay; the start is never before the host issued it.
      {"template submitted in the past", 0, 10, 1, 9, 10, 900, 950, 0, 0, 900, 950, 1121, 1131},
      {"template submitted in the future", 0, 10, 1, 9, 10, 0, 2000, 0, 0, 1120, 2000, 2000, 2010},
      // Work the template places keeps its times; what follows waits for its end.
      {"template start and end", 0, 51, 1, 9, 10, 0, 0, 5000, 5100, 0, 0, 5000, 5100},
      {"after the placed work", 0, 53, 1, 9, 10, 0, 0, 0, 0, 0, 0, 5100, 5110},
  };
  uint32_t correlationId = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    zrsimAdvanceClock(step.advance);
    async_activity_record_t event{};
    event.kind = step.kind;
    event.correlationId = correlationId;
    event.deviceId = step.device;
    event.streamId = step.stream;
    event.start = step.tmplStart;
    event.end = step.tmplEnd;
    if (step.kind == 10) {
      event.u.kernel.queued = step.tmplQueued;
      event.u.kernel.submitted = step.tmplSubmitted;
    } else {
      event.u.memcpy.bytes = 4096;  // the union stays as the template had it
    }
    ASSERT_NE(zrsimSubmit(&event, ZRSIM_COMPLETE_AT_FIRST_REPORT, step.duration), 0u);
    std::vector<Report> reports = lib_.reportsOf(correlationId++);
    ASSERT_EQ(reports.size(), 1u);
    const async_activity_record_t& r = reports[0].data;
    EXPECT_EQ(r.start, step.start);
    EXPECT_EQ(r.end, step.end);
    if (step.kind == 10) {
      EXPECT_EQ(r.u.kernel.queued, step.queued);
      EXPECT_EQ(r.u.kernel.submitted, step.submitted);
      EXPECT_EQ(r.u.kernel.completed, step.end);  // completion is reported at the end
    } else {
      EXPECT_EQ(r.u.memcpy.bytes, 4096u);
    }
  }
}

// The pending report has no times yet; the completing one carries those
// placed at submission, however late it comes.
TEST_F(Device, QueuedKernelCompletedLaterKeepsItsPlace) {
  async_activity_record_t first = kernelTemplate(1);
  async_activity_record_t second = kernelTemplate(2);
  const uint64_t a = zrsimSubmit(&first, ZRSIM_COMPLETE_ON_CALL, 100);
  const uint64_t b = zrsimSubmit(&second, ZRSIM_COMPLETE_ON_CALL, 100);
  zrsimAdvanceClock(10'000);
  ASSERT_EQ(zrsimComplete(b), 1);  // out of order: the times do not change
  ASSERT_EQ(zrsimComplete(a), 1);
  std::vector<Report> reports = lib_.reportsOf(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].data.u.kernel.submitted, 0u);
  EXPECT_EQ(reports[0].data.u.kernel.completed, 0u);
  const async_activity_record_t& r = reports[1].data;
  EXPECT_EQ(r.u.kernel.queued, 1000u);
  EXPECT_EQ(r.u.kernel.submitted, 1100u);
  EXPECT_EQ(r.start, 1100u);
  EXPECT_EQ(r.end, 1200u);
  EXPECT_EQ(r.u.kernel.completed, 1200u);
  EXPECT_EQ(lib_.reportsOf(1)[1].data.end, 1100u);
}

TEST_F(Device, SettingTheClockOrResettingIdlesEveryStream) {
  auto submitOn9 = [](uint32_t correlationId, uint64_t duration) {
    async_activity_record_t event = kernelTemplate(correlationId);
    return zrsimSubmit(&event, ZRSIM_COMPLETE_AT_FIRST_REPORT, duration);
  };
  ASSERT_NE(submitOn9(1, 500), 0u);  // busy until 1500
  zrsimAdvanceClock(100);
  ASSERT_NE(submitOn9(2, 10), 0u);
  EXPECT_EQ(lib_.reportsOf(2)[0].data.start, 1500u) << "advancing keeps the queue";
  zrsimSetClock(1200);
  ASSERT_NE(submitOn9(3, 10), 0u);
  EXPECT_EQ(lib_.reportsOf(3)[0].data.start, 1200u) << "a set clock starts a new timeline";

  // Busy far beyond the real-time clock, then reset: the real clock places
  // the next event, not the old queue.
  zrsimSetClock(uint64_t{1} << 62);
  ASSERT_NE(submitOn9(4, 10), 0u);
  zrsimReset();
  rt().registerEvents(fakeIdCallback, fakeReportCallback, nullptr);
  ASSERT_NE(submitOn9(5, 10), 0u);
  ASSERT_EQ(lib_.reportsOf(5).size(), 1u);
  EXPECT_LT(lib_.reportsOf(5)[0].data.start, uint64_t{1} << 62);
}

// Times saturate at the clock's ceiling instead of wrapping: the last event
// lasts the last nanosecond, so start < end and queued <= submitted <= start
// still hold.
TEST_F(Device, TimesSaturateAtTheClocksCeiling) {
  constexpr uint64_t kMax = UINT64_MAX;
  constexpr uint64_t kHalf = uint64_t{1} << 63;
  struct Case {
    const char* label;
    uint64_t clock;                   // set before the kernels
    std::vector<uint64_t> durations;  // kernels on one stream; the last one is checked
    uint64_t queued, submitted, start, end;
  };
  const Case cases[] = {
      {"a duration of 2^64 - 1", 1000, {kMax}, 1000, 1000, 1000, kMax},
      {"two kernels of 2^63 on one stream",
       1000,
       {kHalf, kHalf},
       1000,
       1000 + kHalf,
       1000 + kHalf,
       kMax},
      {"the clock set near its end",
       kMax - 1000,
       {5000},
       kMax - 1000,
       kMax - 1000,
       kMax - 1000,
       kMax},
      {"the clock at its end", kMax, {10}, kMax - 1, kMax - 1, kMax - 1, kMax},
      {"a stream busy until the end", 1000, {kMax, 10, 10}, 1000, kMax - 1, kMax - 1, kMax},
  };
  uint32_t correlationId = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    zrsimSetClock(c.clock);
    for (const uint64_t duration : c.durations) {
      async_activity_record_t event = kernelTemplate(correlationId++);
      ASSERT_NE(zrsimSubmit(&event, ZRSIM_COMPLETE_ON_CALL, duration), 0u);
    }
    zrsimCompleteAll();
    const std::vector<Report> reports = lib_.reportsOf(correlationId - 1);
    ASSERT_EQ(reports.size(), 2u);
    const async_activity_record_t& r = reports[1].data;
    EXPECT_EQ(r.u.kernel.queued, c.queued);
    EXPECT_EQ(r.u.kernel.submitted, c.submitted);
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.u.kernel.completed, c.end);
  }
  // Advancing the clock stops at its end too.
  zrsimSetClock(kMax - 10);
  zrsimAdvanceClock(100);
  EXPECT_EQ(zrsimNow(), kMax);
}

// ---- the device thread (LABELS threads) ---------------------------------------------

TEST_F(Device, TimedEventsCompleteOnTheDeviceThread) {
  async_activity_record_t quick = kernelTemplate(1);
  async_activity_record_t slow = kernelTemplate(2);
  quick.streamId = 10;  // on the slow one's stream it would wait for the hour
  ASSERT_NE(zrsimSubmit(&slow, ZRSIM_COMPLETE_AFTER_DURATION, 3'600'000'000'000ull), 0u);
  ASSERT_NE(zrsimSubmit(&quick, ZRSIM_COMPLETE_AFTER_DURATION, 1'000'000), 0u);
  // Pending counts a completion until its report has returned.
  ASSERT_TRUE(eventually([] { return zrsimPendingCount() == 1; }));
  std::vector<Report> reports = lib_.reportsOf(1);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[1].thread, std::this_thread::get_id());
  EXPECT_EQ(reports[1].data.state, zrpti::RECORD_STATE_COMPLETE);
  EXPECT_EQ(reports[1].data.end, 1000u + 1'000'000u);
  // The hour-long one is still running; synchronize finishes it here.
  EXPECT_EQ(lib_.reportsOf(2).size(), 1u);
  rt().synchronize();
  reports = lib_.reportsOf(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].thread, std::this_thread::get_id());
  EXPECT_EQ(zrsimPendingCount(), 0u);
}

// The device thread sends a stream's timed completions in the stream's order:
// the short event queued behind the long one completes after it.
TEST_F(Device, TimedWorkOfOneStreamCompletesInOrder) {
  async_activity_record_t longer = kernelTemplate(1);
  async_activity_record_t shorter = kernelTemplate(2);
  ASSERT_NE(zrsimSubmit(&longer, ZRSIM_COMPLETE_AFTER_DURATION, 30'000'000), 0u);
  ASSERT_NE(zrsimSubmit(&shorter, ZRSIM_COMPLETE_AFTER_DURATION, 1'000'000), 0u);
  ASSERT_TRUE(eventually([] { return zrsimPendingCount() == 0; }));
  std::vector<uint32_t> order;
  for (const Report& r : lib_.reports) {
    if (r.data.state != zrpti::RECORD_STATE_COMPLETE) continue;
    order.push_back(r.data.correlationId);
    EXPECT_NE(r.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(lib_.reportsOf(2)[1].data.start, 1000u + 30'000'000u);
}

// Across streams the device thread completes work by its end, whatever the
// order of submission, also when some of it is completed early by handle; it
// completes as batch work, which never takes a CPU from the program.
TEST_F(Device, TimedWorkCompletesByItsEndAcrossStreams) {
  constexpr uint32_t kStreams = 6;
  constexpr uint32_t kPerStream = 4;
  constexpr uint64_t kHour = 3'600'000'000'000ull;
  // Hour-long work on streams of its own, submitted first, midway and last,
  // is taken out of the device's queue by handle; it stands wherever the
  // queue put it, not only at its end.
  std::vector<uint64_t> early;
  auto submitHourLong = [&](uint32_t stream) {
    async_activity_record_t event = kernelTemplate(1000 + stream);
    event.streamId = stream;
    early.push_back(zrsimSubmit(&event, ZRSIM_COMPLETE_AFTER_DURATION, kHour));
  };
  size_t submitted = 0;
  submitHourLong(100);
  for (uint32_t k = 0; k < kPerStream; ++k) {
    for (uint32_t s = 0; s < kStreams; ++s) {
      async_activity_record_t event = kernelTemplate(1 + k * kStreams + s);
      event.streamId = s;
      // Whole 10 ms steps: far more than the submissions take, so the
      // deadlines keep the order of the ends.
      const uint64_t steps = (s * 7 + k * 3) % 5 + 1;
      ASSERT_NE(zrsimSubmit(&event, ZRSIM_COMPLETE_AFTER_DURATION, steps * 10'000'000), 0u);
      if (++submitted == kStreams * kPerStream / 2) submitHourLong(101);
    }
  }
  submitHourLong(102);
  for (uint64_t handle : early) ASSERT_EQ(zrsimComplete(handle), 1);
  ASSERT_TRUE(eventually([] { return zrsimPendingCount() == 0; }));

  std::vector<uint64_t> ends;
  for (const Report& r : lib_.reports) {
    if (r.data.state != zrpti::RECORD_STATE_COMPLETE || r.thread == std::this_thread::get_id())
      continue;
    ends.push_back(r.data.end);
    EXPECT_EQ(r.policy, SCHED_BATCH);
  }
  EXPECT_EQ(ends.size(), submitted);
  EXPECT_TRUE(std::is_sorted(ends.begin(), ends.end()));
  EXPECT_EQ(lib_.completingReports(), submitted + early.size());
}

// Submissions racing into shared streams are queued one behind the other: on
// a clock that stands still, each stream's work packs back to back from 1000.
TEST_F(Device, ThreadsSubmittingToOneStreamNeverOverlap) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        const auto id = static_cast<uint32_t>(1 + t * kPerThread + i);
        async_activity_record_t event = kernelTemplate(id);
        event.streamId = static_cast<uint32_t>(t % 2);
        zrsimSubmit(&event, i % 2 ? ZRSIM_COMPLETE_AT_ONCE : ZRSIM_COMPLETE_AT_FIRST_REPORT,
                    static_cast<uint64_t>(1 + i % 7));
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::map<uint32_t, std::vector<std::pair<uint64_t, uint64_t>>> streams;
  std::map<uint32_t, uint64_t> busy;
  for (const Report& r : lib_.reports) {
    if (r.data.state != zrpti::RECORD_STATE_COMPLETE) continue;
    streams[r.data.streamId].push_back({r.data.start, r.data.end});
    busy[r.data.streamId] += r.data.end - r.data.start;
  }
  ASSERT_EQ(streams.size(), 2u);
  for (auto& [stream, spans] : streams) {
    SCOPED_TRACE(stream);
    ASSERT_EQ(spans.size(), size_t{kThreads / 2 * kPerThread});
    std::sort(spans.begin(), spans.end());
    EXPECT_EQ(spans.front().first, 1000u);
    for (size_t i = 1; i < spans.size(); ++i) ASSERT_EQ(spans[i - 1].second, spans[i].first) << i;
    EXPECT_EQ(spans.back().second, 1000u + busy[stream]);
  }
}

// A device reuses its command slots: events come back to the thread that
// submitted them, and threads that come and go take over those of threads
// that left, so a program that keeps the same work in flight stops making
// events after its first round, however its threads take turns.
TEST_F(Device, CompletedEventsGoBackToTheThreadsThatSubmitThem) {
  constexpr int kRounds = 8;
  constexpr int kThreads = 3;
  constexpr int kPerThread = 40;  // in flight at once, per thread
  size_t madeAfterFirstRound = 0;
  uint32_t id = 1;
  for (int round = 0; round < kRounds; ++round) {
    // One thread after the other, each leaving its work pending.
    for (int t = 0; t < kThreads; ++t) {
      std::thread([&] {
        for (int i = 0; i < kPerThread; ++i) {
          async_activity_record_t event = kernelTemplate(id++);
          ASSERT_NE(zrsimSubmit(&event, ZRSIM_COMPLETE_ON_CALL, 10), 0u);
        }
      }).join();
    }
    ASSERT_EQ(zrsimPendingCount(), size_t{kThreads * kPerThread});
    zrsimCompleteAll();  // on this thread: the events go back to their own
    if (round == 0) madeAfterFirstRound = zrsimEventsMade();
  }
  EXPECT_EQ(zrsimEventsMade(), madeAfterFirstRound);
  EXPECT_EQ(lib_.completingReports(), size_t{kRounds * kThreads * kPerThread});
}

// A device thread that has had no work for a while sleeps until it is rung:
// work submitted then is still completed, by that thread.
TEST_F(Device, AnIdleDeviceThreadIsWokenByNewWork) {
  async_activity_record_t first = kernelTemplate(1);
  ASSERT_NE(zrsimSubmit(&first, ZRSIM_COMPLETE_AFTER_DURATION, 1'000), 0u);
  ASSERT_TRUE(eventually([] { return zrsimPendingCount() == 0; }));
  // Longer than the device lingers after its last work (10 ms).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  async_activity_record_t second = kernelTemplate(2);
  ASSERT_NE(zrsimSubmit(&second, ZRSIM_COMPLETE_AFTER_DURATION, 1'000), 0u);
  ASSERT_TRUE(eventually([] { return zrsimPendingCount() == 0; }));
  const std::vector<Report> reports = lib_.reportsOf(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[1].thread, std::this_thread::get_id());
}

// Synchronize must not return while the device thread is still inside a
// completing report it took before the call.
struct HeldReport {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
};
HeldReport* g_held = nullptr;

void holdingReportCallback(void* record, void* second) {
  auto* event = static_cast<async_activity_record_t*>(record);
  if (event->state == zrpti::RECORD_STATE_COMPLETE) {
    g_held->entered.store(true, std::memory_order_release);
    while (!g_held->release.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  fakeReportCallback(record, second);
}

TEST_F(Device, SynchronizeWaitsForACompletionInFlight) {
  HeldReport held;
  g_held = &held;
  rt().registerEvents(fakeIdCallback, holdingReportCallback, nullptr);
  async_activity_record_t event = kernelTemplate(1);
  ASSERT_NE(zrsimSubmit(&event, ZRSIM_COMPLETE_AFTER_DURATION, 0), 0u);
  ASSERT_TRUE(eventually([&] { return held.entered.load(std::memory_order_acquire); }));

  std::atomic<bool> returned{false};
  std::thread synchronizer([&] {
    rt().synchronize();
    returned.store(true, std::memory_order_release);
  });
  // A broken wait would most likely return within this time; a sound one never does.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load(std::memory_order_acquire));
  EXPECT_EQ(zrsimPendingCount(), 1u);  // being reported still counts
  held.release.store(true, std::memory_order_release);
  synchronizer.join();
  EXPECT_EQ(lib_.reportsOf(1).size(), 2u);
  EXPECT_EQ(zrsimPendingCount(), 0u);
  g_held = nullptr;
}

TEST_F(Device, EachEventCompletesOnceWhileThreadsRace) {
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 150;
  std::atomic<bool> producing{true};
  std::thread synchronizer([&] {
    while (producing.load(std::memory_order_acquire)) rt().synchronize();
  });
  std::vector<std::thread> producers;
  std::mutex idsMutex;
  std::vector<uint32_t> apiIds;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        static constexpr zrsim_completion kModes[] = {
            ZRSIM_COMPLETE_AFTER_DURATION, ZRSIM_COMPLETE_ON_CALL, ZRSIM_COMPLETE_AT_ONCE};
        uint64_t duration = static_cast<uint64_t>(i % 3) * 20'000;
        struct Launch {
          zrsim_completion how;
          uint64_t duration;
        } launch{kModes[(i + t) % 3], duration};
        uint32_t id = zrsimApiCall(
            56, nullptr, nullptr, 0,
            [](void* user) {
              auto* l = static_cast<Launch*>(user);
              async_activity_record_t event = kernelTemplate(0);
              zrsimSubmit(&event, l->how, l->duration);
            },
            &launch);
        std::lock_guard<std::mutex> lock(idsMutex);
        apiIds.push_back(id);
      }
    });
  }
  for (std::thread& p : producers) p.join();
  producing.store(false, std::memory_order_release);
  synchronizer.join();
  zrsimCompleteAll();
  EXPECT_EQ(zrsimPendingCount(), 0u);

  // Every event carries its launching call's id and is completed exactly once.
  std::map<uint32_t, int> completions;
  std::map<uint32_t, int> firsts;
  for (const Report& r : lib_.reports) {
    if (r.data.state == zrpti::RECORD_STATE_COMPLETE) {
      ++completions[r.data.correlationId];
    } else {
      ++firsts[r.data.correlationId];
    }
  }
  ASSERT_EQ(apiIds.size(), size_t{kThreads * kCallsPerThread});
  for (uint32_t id : apiIds) {
    ASSERT_EQ(completions[id], 1) << id;
    ASSERT_EQ(firsts[id], 1) << id;
  }
  EXPECT_EQ(completions.size(), apiIds.size());
}

// ---- tear-down ------------------------------------------------------------------------

struct TearDownLog {
  std::vector<std::string> calls;
  size_t pendingAtFirstHook = 99;
  size_t completedAtFirstHook = 0;
};
TearDownLog* g_tearDown = nullptr;

void firstHook() {
  g_tearDown->calls.push_back("first");
  g_tearDown->pendingAtFirstHook = zrsimPendingCount();
  g_tearDown->completedAtFirstHook = g_lib->completingReports();
  // A hook re-enters the runtime the way the library's shutdown does.
  rt().synchronize();
  rt().enable(0);
  zrsimTearDown();  // already running: returns at once
}

void secondHook() { g_tearDown->calls.push_back("second"); }

TEST_F(Device, TearDownCompletesPendingWorkThenRunsHooksOnce) {
  TearDownLog log;
  g_tearDown = &log;
  async_activity_record_t onCall = kernelTemplate(1);
  async_activity_record_t timed = kernelTemplate(2);
  ASSERT_NE(zrsimSubmit(&onCall, ZRSIM_COMPLETE_ON_CALL, 10), 0u);
  ASSERT_NE(zrsimSubmit(&timed, ZRSIM_COMPLETE_AFTER_DURATION, 3'600'000'000'000ull), 0u);
  rt().registerTearDown(firstHook);
  rt().registerTearDown(secondHook);
  EXPECT_EQ(zrsimTearDownHookCount(), 2u);

  zrsimTearDown();
  zrsimTearDown();
  EXPECT_EQ(log.calls, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(log.pendingAtFirstHook, 0u);
  EXPECT_EQ(log.completedAtFirstHook, 2u);
  EXPECT_EQ(zrsimTracerEnabled(), 0);

  // After a reset the hooks are gone and tear-down may run again.
  zrsimReset();
  EXPECT_EQ(zrsimTearDownHookCount(), 0u);
  rt().registerTearDown(secondHook);
  zrsimTearDown();
  EXPECT_EQ(log.calls.back(), "second");
  EXPECT_EQ(log.calls.size(), 3u);
  g_tearDown = nullptr;
}

TEST_F(Device, ResetDropsPendingWork) {
  async_activity_record_t event = kernelTemplate(1);
  uint64_t handle = zrsimSubmit(&event, ZRSIM_COMPLETE_ON_CALL, 10);
  ASSERT_NE(handle, 0u);
  zrsimReset();
  EXPECT_EQ(zrsimPendingCount(), 0u);
  EXPECT_EQ(zrsimComplete(handle), 0);
  EXPECT_EQ(lib_.reports.size(), 1u);
}

// At exit, tear-down runs by itself: pending work first (also work the device
// thread would only finish in an hour), then the hooks.
FakeLibrary* g_childLib = nullptr;

void exitHook() {
  std::printf("hook pending=%zu completed=%zu\n", zrsimPendingCount(),
              g_childLib->completingReports());
  std::fflush(stdout);
}

ZRPTI_CHILD(TearDownAtExit) {
  g_childLib = new FakeLibrary;  // alive through exit
  g_lib = g_childLib;
  rt().registerEvents(fakeIdCallback, fakeReportCallback, nullptr);
  rt().registerTearDown(exitHook);
  async_activity_record_t onCall = kernelTemplate(1);
  async_activity_record_t timed = kernelTemplate(2);
  if (zrsimSubmit(&onCall, ZRSIM_COMPLETE_ON_CALL, 10) == 0) return 3;
  if (zrsimSubmit(&timed, ZRSIM_COMPLETE_AFTER_DURATION, 3'600'000'000'000ull) == 0) return 4;
  return 0;
}

TEST(DeviceExit, TearDownRunsAtExitAfterCompletingPendingWork) {
  auto result = zrpti::testing::runChild("TearDownAtExit");
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "hook pending=0 completed=2\n");
}

// ---- API names ----------------------------------------------------------------------

TEST(DeviceApiNames, EveryCallbackIdHasItsOwnName) {
  ASSERT_TRUE(rt().complete());
  std::set<std::string> names;
  for (uint32_t cbid = 1; cbid <= zrpti::kMaxRuntimeCbid; ++cbid) {
    const char* name = rt().apiName(cbid);
    ASSERT_NE(name, nullptr) << cbid;
    EXPECT_EQ(std::string(name).rfind("zr", 0), 0u) << name;
    EXPECT_TRUE(names.insert(name).second) << "duplicate " << name;
  }
  EXPECT_EQ(rt().apiName(56), rt().apiName(56));  // static: the same text every time
  // Ids outside the table share one fixed name that no real id has.
  const char* unknown = rt().apiName(0);
  ASSERT_NE(unknown, nullptr);
  for (uint32_t cbid : {zrpti::kMaxRuntimeCbid + 1, 0xFFFFFFFFu})
    EXPECT_STREQ(rt().apiName(cbid), unknown);
  EXPECT_EQ(names.count(unknown), 0u);
}

}  // namespace
