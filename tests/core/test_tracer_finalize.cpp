// Finalize: last delivery, thread stopped, tracer deleted only once nothing
// runs in it any more, and no deadlock when called from the library's own
// callbacks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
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
using zrpti::testing::eventually;
using zrpti::testing::LogCapture;
using zrpti::testing::PeekTracerForTesting;

void* memcpyHandler(const void*) { return nullptr; }
bool hookYes(ZRpti_ActivityKind, ZRctx_st*) { return true; }

bool threadExists(uint32_t tid) {
  struct stat info;
  return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &info) == 0;
}

std::atomic<int> g_doneListCalls{0};
std::atomic<uint32_t> g_processingTid{0};
void countingDoneList() {
  g_processingTid = static_cast<uint32_t>(syscall(SYS_gettid));
  g_doneListCalls.fetch_add(1);
}

TEST(Finalize, BeforeAnyHandlerKeepsTheTracer) {
  const uint64_t generation = tracer::instance()->generation();
  EXPECT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
  EXPECT_EQ(PeekTracerForTesting(), tracer::instance());
  EXPECT_EQ(tracer::instance()->generation(), generation);
}

TEST(Finalize, DeliversLastThenStopsTheThreadAndStartsAfresh) {
  LogCapture log;
  tracer* t = tracer::instance();
  const uint64_t generation = t->generation();
  t->setDoneListFlushHandler(&countingDoneList);
  ASSERT_EQ(t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, &memcpyHandler), ZRPTI_SUCCESS);
  t->setFlushPeriod(0);
  t->setThreadIdType(1);
  zrsimJournalClear();

  EXPECT_EQ(zrTracerFinalize(), ZRPTI_SUCCESS);
  // One delivery for the stop trigger, on the processing thread, which is gone now.
  EXPECT_EQ(g_doneListCalls.load(), 1);
  EXPECT_FALSE(threadExists(g_processingTid.load()));
  EXPECT_EQ(log.count("stopProcessThread", 2), 1u);
  EXPECT_EQ(log.count("Delete tracer", 2), 1u);
  EXPECT_EQ(log.count("consumer thread wasn't stopped correctly"), 0u);
  // The runtime was told to stop calling in.
  EXPECT_EQ(zrsimJournalCountSlot(zrpti::kZrRemoveTracerCallback), 1u);
  EXPECT_EQ(zrsimTracerEnabled(), 0);
  EXPECT_EQ(PeekTracerForTesting(), nullptr);

  // The next use creates a new tracer with the defaults.
  tracer* fresh = tracer::instance();
  EXPECT_NE(fresh->generation(), generation);
  EXPECT_EQ(fresh->getActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY), nullptr);
  EXPECT_EQ(fresh->getThreadIdType(), 0u);
  EXPECT_EQ(fresh->getTimestampGenerator(), &zrpti::_defaultTimestampGenerator);
  EXPECT_FALSE(fresh->processThreadRunning());
  EXPECT_EQ(fresh->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, &memcpyHandler),
            ZRPTI_SUCCESS);
  EXPECT_TRUE(fresh->processThreadRunning());
}

TEST(Finalize, GatedExportDoesNothing) {
  tracer::instance()->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, &memcpyHandler);
  zrptiTracerInitStateSet(1);
  EXPECT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
  EXPECT_EQ(gptiFinalize(), ZRPTI_SUCCESS);
  EXPECT_TRUE(tracer::instance()->processThreadRunning());
  zrptiTracerInitStateSet(0);
  EXPECT_EQ(gptiFinalize(), ZRPTI_SUCCESS);
  EXPECT_EQ(PeekTracerForTesting(), nullptr);
}

// A callback-API handler that parks inside the API callback until released.
std::atomic<bool> g_parked{false};
std::atomic<bool> g_release{false};
bool parkingHandler(unsigned long, unsigned long, void*) {
  g_parked = true;
  while (!g_release.load()) std::this_thread::yield();
  return true;
}

TEST(Finalize, WaitsForACallbackStillRunningInTheTracer) {
  tracer* t = tracer::instance();
  t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, &memcpyHandler);
  t->registerCallbackHandler(&parkingHandler);
  t->setKindHook(&hookYes);

  std::thread api([] {
    auto record = zrpti::zrpti_runtime_api_callback(5, nullptr);
    // After the handler returns, the callback goes on reading the tracer.
    zrpti::zrpti_runtime_api_callback(5, record);
  });
  ASSERT_TRUE(eventually([] { return g_parked.load(); }));
  std::atomic<bool> finalized{false};
  std::thread closer([&] {
    EXPECT_EQ(zrptiFinalizeImpl(), ZRPTI_SUCCESS);
    finalized = true;
  });
  // The tracer is out of service, but not deleted while the callback runs in it.
  ASSERT_TRUE(eventually([] { return PeekTracerForTesting() == nullptr; }));
  // Room for a finalize that does not wait to finish (one that waits cannot).
  for (int i = 0; i < 2000 && !finalized.load(); ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  EXPECT_FALSE(finalized.load());
  g_release = true;
  api.join();
  closer.join();
  EXPECT_TRUE(finalized.load());
}

// Threads take uses without pause while finalize deletes tracer after tracer:
// every use must keep its tracer alive until it ends (AddressSanitizer sees a
// use of a deleted one), whichever side pays for ordering uses against
// finalize: finalize with the process-wide barrier, or each use with a fence.
ZRPTI_CHILD(UsesRaceFinalize) {
  if (std::getenv("ZRPTI_TEST_FULL_FENCES") != nullptr) zrpti::testing::UseFullFencesForTesting();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> users;
  for (int u = 0; u < 4; ++u)
    users.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        zrpti::TracerUse t;
        const uint64_t generation = t->generation();
        for (int i = 0; i < 64; ++i) {
          zrpti::TracerUse nested;
          if (nested->generation() < generation) torn.fetch_add(1);
        }
        if (t->generation() != generation) torn.fetch_add(1);
      }
    });
  for (int round = 0; round < 200; ++round) {
    tracer::instance()->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, &memcpyHandler);
    if (zrptiFinalizeImpl() != ZRPTI_SUCCESS) return 2;
  }
  stop.store(true);
  for (auto& user : users) user.join();
  return torn.load() == 0 ? 0 : 3;
}

TEST(Finalize, EveryUseKeepsItsTracerWhileFinalizeDeletesIt) {
  for (bool fullFences : {false, true}) {
    SCOPED_TRACE(fullFences ? "full fences in uses" : "process-wide barrier in finalize");
    zrpti::testing::EnvChanges env;
    if (fullFences) env.push_back({"ZRPTI_TEST_FULL_FENCES", "1"});
    auto result = zrpti::testing::runChild("UsesRaceFinalize", env);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
  }
}

TEST(Finalize, ConcurrentCallsAreSerialised) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    tracer* t = tracer::instance();
    ASSERT_EQ(t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, &memcpyHandler),
              ZRPTI_SUCCESS);
    ASSERT_TRUE(t->processThreadRunning());
    std::atomic<int> ready{0};
    std::vector<std::thread> closers;
    for (int i = 0; i < 3; ++i)
      closers.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < 3) {
        }
        EXPECT_EQ(zrptiFinalizeImpl(), ZRPTI_SUCCESS);
      });
    // Runtime callbacks keep arriving meanwhile.
    for (int n = 0; n < 50; ++n) zrpti::zrpti_runtime_api_callback(1, nullptr);
    for (auto& closer : closers) closer.join();
    EXPECT_FALSE(tracer::instance()->processThreadRunning());
  }
}

// A client that finalizes from its buffer-completed callback, which runs on
// the processing thread.
std::atomic<int> g_innerFinalizes{0};
std::atomic<int> g_innerResult{-1};
void finalizingDoneList() {
  if (g_innerFinalizes.fetch_add(1) == 0) g_innerResult = zrptiFinalizeImpl();
}

TEST(Finalize, FromTheProcessingThreadDoesNotDeadlock) {
  LogCapture log;
  tracer* t = tracer::instance();
  t->setDoneListFlushHandler(&finalizingDoneList);
  t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, &memcpyHandler);
  t->informFlush(nullptr, false, zrpti::TRIGGER_DONE_LIST);
  ASSERT_TRUE(eventually([] { return g_innerResult.load() == ZRPTI_SUCCESS; }));
  EXPECT_EQ(PeekTracerForTesting(), nullptr);
  // The stop trigger still gives the last delivery, then the thread ends by itself.
  ASSERT_TRUE(eventually([] { return g_innerFinalizes.load() == 2; }));
  EXPECT_EQ(log.count("informFlush on the processing thread: trigger 7 queued without waiting", 3),
            1u);
  EXPECT_EQ(log.count("tracer retired without being freed", 3), 1u);
  // A new tracer works normally.
  EXPECT_EQ(tracer::instance()->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, &memcpyHandler),
            ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiFinalizeImpl(), ZRPTI_SUCCESS);
}

// A subscriber that finalizes from inside the API callback.
std::atomic<int> g_callbackFinalizes{0};
bool finalizingCallbackHandler(unsigned long, unsigned long, void*) {
  if (g_callbackFinalizes.fetch_add(1) == 0) zrptiFinalizeImpl();
  return true;
}

TEST(Finalize, FromInsideARuntimeCallbackRetiresTheTracer) {
  LogCapture log;
  tracer* t = tracer::instance();
  t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, &memcpyHandler);
  t->registerCallbackHandler(&finalizingCallbackHandler);
  auto record = zrpti::zrpti_runtime_api_callback(5, nullptr);
  zrpti::zrpti_runtime_api_callback(5, record);  // finalizes, then reads the tracer on
  EXPECT_EQ(PeekTracerForTesting(), nullptr);
  EXPECT_EQ(log.count("tracer retired without being freed", 3), 1u);
  EXPECT_FALSE(t->processThreadRunning());  // still readable: retired, not freed
}

}  // namespace
