// The tracer driven by the simulated device: API calls, device events and
// synchronisation go through the runtime stand-in as they would in a process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/zrpti_tracer.h"
#include "core/zrpti_tracer_testing.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"
#include "zrpti_private_counters.h"
#include "zrpti_testing.h"

namespace {

using zrpti::tracer;

// Answers true for every activity kind and context; each test installs it before registering its
// handlers.
bool hookYes(ZRpti_ActivityKind, ZRctx_st*) { return true; }

// What the runtime-API handler saw at exit.
std::mutex g_mutex;
std::vector<zrpti::zr_runtime_api_data_s> g_apiRecords;
// Appends a copy of each record under g_mutex, so later checks read the stored copy and not the
// pointer passed in.
void* apiHandler(const void* record) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_apiRecords.push_back(*static_cast<const zrpti::zr_runtime_api_data_s*>(record));
  return nullptr;
}

// A snapshot of one kernel event as the handler saw it, including the client record the event
// carried in.
struct KernelSeen {
  uint32_t state;
  uint32_t correlationId;
  const char* name;
  void* clientRecordBefore;
};
std::vector<KernelSeen> g_kernels;
char g_clientRecord[2];
// Returns an address that alternates between the two bytes of g_clientRecord. The first call
// pushes to size 1 and returns &g_clientRecord[1]; the second gets size 2 and returns
// &g_clientRecord[0].
void* kernelHandler(const void* record) {
  const auto* event = static_cast<const zrpti::async_activity_record_t*>(record);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_kernels.push_back({event->state, event->correlationId, event->kernelName, event->clientRecord});
  return &g_clientRecord[g_kernels.size() % 2];
}

TEST(TracerIntegration, ApiCallReachesTheRuntimeHandlerWithItsRecord) {
  tracer* t = tracer::instance();
  t->setKindHook(&hookYes);
  ASSERT_EQ(t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_RUNTIME, &apiHandler), ZRPTI_SUCCESS);
  auto* ctx = reinterpret_cast<ZRctx_st*>(0x5000);
  uint8_t params[zrpti::kApiParamBytes];
  // Fills the parameters with 0, 1, 2, and so on, so a shifted or truncated copy fails the memcmp
  // below.
  for (size_t i = 0; i < sizeof params; ++i) params[i] = static_cast<uint8_t>(i);

  // Arguments are callback id 17, the context, the parameters and return value 3; a traced call
  // yields a nonzero correlation id.
  const uint32_t id = zrsimApiCall(17, ctx, params, 3, nullptr, nullptr);
  ASSERT_NE(id, 0u);
  // Consecutive traced calls get consecutive ids.
  EXPECT_EQ(zrsimApiCall(17, ctx, params, 0, nullptr, nullptr), id + 1);
  ASSERT_EQ(g_apiRecords.size(), 2u);
  const auto& r = g_apiRecords[0];
  EXPECT_EQ(r.correlationId, id);
  EXPECT_EQ(r.cbid, 17u);
  EXPECT_GE(r.end, r.start);
  EXPECT_EQ(r.processId, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(r.context, ctx);
  EXPECT_EQ(r.site, zrpti::kApiSiteExit);
  EXPECT_EQ(r.returnValue, 3u);
  EXPECT_EQ(std::memcmp(r.params, params, sizeof params), 0);
  // The thread's current correlation id is the one from its last call.
  EXPECT_EQ(tracer::currentCorrelationId(), id + 1);
}

// Work launched by an API call: a kernel completed later.
uint64_t g_handle = 0;
void launchKernel(void*) {
  // The string is destroyed when this function returns, so the checks on the name further down
  // only pass if the tracer keeps its own copy.
  std::string name = "vector_add";  // the runtime copies it
  zrpti::async_activity_record_t event{};
  event.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
  event.kernelName = name.c_str();
  // Keeps the handle so the test decides when the submitted work completes.
  g_handle = zrsimSubmit(&event, ZRSIM_COMPLETE_ON_CALL, 1000);
}

TEST(TracerIntegration, DeviceEventCarriesTheLaunchingCallsIdAndAPooledName) {
  tracer* t = tracer::instance();
  t->setKindHook(&hookYes);
  t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, &kernelHandler);
  t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_RUNTIME, &apiHandler);

  // launchKernel runs inside the API call, so its submission takes that call's correlation id.
  const uint32_t id = zrsimApiCall(211, nullptr, nullptr, 0, &launchKernel, nullptr);
  ASSERT_NE(g_handle, 0u);
  ASSERT_EQ(zrsimComplete(g_handle), 1);  // the runtime frees its copy of the name after this
  ASSERT_EQ(g_kernels.size(), 2u);
  EXPECT_EQ(g_kernels[0].state, zrpti::RECORD_STATE_PENDING);
  EXPECT_EQ(g_kernels[1].state, zrpti::RECORD_STATE_COMPLETE);
  for (const auto& seen : g_kernels) EXPECT_EQ(seen.correlationId, id);
  EXPECT_EQ(g_kernels[0].clientRecordBefore, nullptr);
  // The handler's first answer comes back as the client record of the second event.
  EXPECT_EQ(g_kernels[1].clientRecordBefore, &g_clientRecord[1]);  // the first answer, passed back
  // Both events point at the same name storage, which still reads correctly after the runtime's
  // copy is gone.
  EXPECT_EQ(g_kernels[0].name, g_kernels[1].name);
  EXPECT_STREQ(g_kernels[1].name, "vector_add");
}

TEST(TracerIntegration, SyncNeededCompletesPendingDeviceWork) {
  tracer* t = tracer::instance();
  t->setKindHook(&hookYes);
  t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, &kernelHandler);
  zrsimApiCall(211, nullptr, nullptr, 0, &launchKernel, nullptr);
  ASSERT_EQ(zrsimPendingCount(), 1u);
  // With sync flagged, the next API call drains the one pending submission, and the journal shows
  // one synchronize.
  t->setSyncNeeded();
  zrsimApiCall(1, nullptr, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(zrsimPendingCount(), 0u);
  EXPECT_EQ(zrsimJournalCountSlot(zrpti::kZrTracerSynchronize), 1u);
}

TEST(TracerIntegration, AfterFinalizeApiCallsAreNotTraced) {
  tracer* t = tracer::instance();
  t->setKindHook(&hookYes);
  t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_RUNTIME, &apiHandler);
  EXPECT_NE(zrsimApiCall(1, nullptr, nullptr, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
  // After finalize the call is not traced: it returns id 0 and adds no record.
  EXPECT_EQ(zrsimApiCall(1, nullptr, nullptr, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(g_apiRecords.size(), 1u);
}

// Application threads keep calling the runtime while the tool finalizes and
// enables again, over and over.
std::atomic<uint64_t> g_stressCalls{0};
void* countingApiHandler(const void*) {
  g_stressCalls.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

TEST(TracerIntegration, FinalizeWhileApplicationThreadsCallTheRuntime) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed))
        zrsimApiCall(5, nullptr, nullptr, 0, nullptr, nullptr);
    });
  for (int round = 0; round < 30; ++round) {
    tracer* t = tracer::instance();
    t->setKindHook(&hookYes);
    ASSERT_EQ(t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_RUNTIME, &countingApiHandler),
              ZRPTI_SUCCESS);
    // Waits for at least 20 more handled calls, so each finalize lands while callers are active
    // and tracing is live.
    const uint64_t before = g_stressCalls.load();
    while (g_stressCalls.load() < before + 20) std::this_thread::yield();
    ASSERT_EQ(zrptiFinalizeImpl(), ZRPTI_SUCCESS);
  }
  stop = true;
  for (auto& caller : callers) caller.join();
}

}  // namespace
