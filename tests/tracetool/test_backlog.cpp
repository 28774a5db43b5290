// The backlog bound with the library's own activity pipeline: runtime API
// calls on the simulated runtime fill buffers while the conversion is held
// back (a slow converter, as far as the application can tell), so pending
// buffers would pile up without a bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/zrpti_tracer_testing.h"
#include "trace_checker.h"
#include "tracetool/kq_tracer_api_plugin.h"
#include "tracetool/kq_tracer_api_testing.h"
#include "tracetool_test_util.h"
#include "zrplatform/zrsim.h"
#include "zrpti_testing.h"

namespace {

namespace tt = zrpti::tracetool;

const bool kOwnCounters = [] {
  zrpti::testing::UsePrivateSharedCountersForTesting();
  return true;
}();

// The conversion's walk waits at the start of each buffer until the gate
// opens, and notes the largest backlog it has seen.
std::mutex g_gateMutex;
std::condition_variable g_gateOpened;
bool g_gateOpen = false;  // guarded by g_gateMutex
std::atomic<size_t> g_peakPending{0};

void notePending() {
  const size_t now = tt::testing::pendingBufferBytesForTesting();
  size_t peak = g_peakPending.load(std::memory_order_relaxed);
  while (now > peak && !g_peakPending.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

ZRptiResult slowWalk(uint8_t* buffer, size_t validSize, ZRpti_Activity** record) {
  notePending();
  if (*record == nullptr) {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    g_gateOpened.wait_for(lock, std::chrono::seconds(60), [] { return g_gateOpen; });
  }
  return tt::testing::exportedActivityApi().getNextRecord(buffer, validSize, record);
}

TEST(TraceToolBacklog, SlowConversionDropsRecordsInsteadOfGrowingAndSaysHowMany) {
  zrpti::testing::TempDir dir;
  zrpti::testing::LogCapture log;
  setenv("ZRANALYZER_RECORD_DIR", dir.path().c_str(), 1);
  setenv("KQ_TRACER_ENABLED", "ON", 1);
  setenv(tt::kMaxPendingEnv, "1", 1);
  setenv("KQ_TRACER_CONFIG_FILE",
         dir.write("config.json", R"({"activity":[{"action":"ENABLE","kind":[5]}]})").c_str(), 1);
  static tt::activity_api_t api = tt::testing::exportedActivityApi();
  api.getNextRecord = &slowWalk;
  tt::testing::setActivityApiForTesting(&api);
  tt::kq_tracer_driver_init(true);
  ASSERT_EQ(tt::testing::maxPendingBytesForTesting(), size_t{1} << 20);

  // 40-byte records: about 25,000 fit the 31 buffers that 1 MiB allows.
  constexpr uint32_t kCalls = 100000;
  for (uint32_t i = 0; i < kCalls; ++i) {
    zrsimApiCall(17, nullptr, nullptr, 0, nullptr, nullptr);
    if (i % 1024 == 0) notePending();
  }
  {
    std::lock_guard<std::mutex> lock(g_gateMutex);
    g_gateOpen = true;
  }
  g_gateOpened.notify_all();
  zrsimTearDown();  // the tool's shutdown: forced flush, finalize, closing piece

  const uint64_t refused = tt::testing::refusedBufferRequestsForTesting();
  EXPECT_GT(refused, 0u);
  EXPECT_LE(g_peakPending.load(), size_t{1} << 20);
  EXPECT_EQ(tt::testing::pendingBufferBytesForTesting(), 0u) << "every buffer came back";

  // Every call is in the trace or counted as dropped.
  const auto check = zrpti::testing::checkTraceDocument(zrpti::testing::readFile(
      dir.path() + "/kq_tracer_log." + std::to_string(getpid()) + ".json"));
  ASSERT_TRUE(check.ok()) << check.describe();
  size_t calls = 0;
  for (const Json::Value& event : check.events()) calls += event["ph"] == "X";
  EXPECT_EQ(calls + refused, kCalls);
  EXPECT_EQ(
      log.count("; " + std::to_string(refused) +
                    " were refused a buffer at the trace tool's bound of 1 MiB of pending buffers "
                    "(KQ_TRACER_MAX_PENDING_MB)\n",
                4),
      1u);
  tt::testing::setActivityApiForTesting(nullptr);
}

}  // namespace
