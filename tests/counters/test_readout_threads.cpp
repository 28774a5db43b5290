// The read-out on runtime threads while the tool takes records and loads
// configurations: every read-out either fails or yields one whole record of
// exactly one loaded configuration, and no record is lost or handed over
// twice. Meant for ThreadSanitizer.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_perf_counters.h"

namespace zrpti {
namespace {

TEST(ReadoutThreads, RuntimeThreadsAgainstProcessGetAndLoads) {
  ASSERT_EQ(zrptiRegisterAllProfilerGet(), ZRPTI_SUCCESS);
  uint32_t domains[] = {2, 3};
  uint64_t counts[] = {2, 1};
  uint32_t a[] = {1, 2};
  uint32_t b[] = {5};
  uint32_t* lists[] = {a, b};
  ASSERT_EQ(zrptiConfigsPerfCounter(domains, counts, lists, 2), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEnablePerfCounter(2), ZRPTI_SUCCESS);
  const profiler_config_t first = {{"x", {0, 2, {1, 2}}}, {"y", {0, 3, {5}}}};
  const fine_grained_config_t second = {{"z", {{0x0102, {0, 2, {1}}}, {0x0300, {0, 3, {5}}}}}};

  profiler_config_t initial = first;
  ASSERT_EQ(zrptiProfilerConfigLoad(&initial), ZRPTI_SUCCESS);

  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        const int rc = zrsimCallAllProfilerGetOnThread(static_cast<uint8_t>(i % 4),
                                                       t == 0 ? nullptr : "kernel");
        (rc == 0 ? made : failed).fetch_add(1);
      }
    });
  }
  std::thread loader([&] {
    for (int i = 0; !stop.load(); ++i) {
      profiler_config_t plain = first;
      fine_grained_config_t fine = second;
      EXPECT_EQ(
          i % 2 == 0 ? zrptiProfilerConfigLoad(&plain) : zrptiProfilerFineGrainedConfigLoad(&fine),
          ZRPTI_SUCCESS);
    }
  });
  std::thread counters([&] {
    while (!stop.load()) zrsimAdvanceCounters(1);
  });
  Json::Value taken(Json::arrayValue);
  std::thread taker([&] {
    while (!stop.load()) EXPECT_EQ(zrptiProfilerProcessGet(&taken), ZRPTI_SUCCESS);
  });
  for (int t = 0; t < 2; ++t) threads[t].join();
  stop.store(true);
  loader.join();
  counters.join();
  taker.join();
  ASSERT_EQ(zrptiProfilerProcessGet(&taken), ZRPTI_SUCCESS);

  EXPECT_EQ(failed.load(), 0);
  ASSERT_EQ(taken.size(), static_cast<Json::ArrayIndex>(made.load()));
  for (const Json::Value& record : taken) {
    // One configuration or the other, never a mix; a mode-1 record of the
    // fine configuration holds only "z".
    const bool plain = record.isMember("x");
    EXPECT_EQ(record.isMember("y"), plain) << record.toStyledString();
    EXPECT_NE(record.isMember("z"), plain) << record.toStyledString();
    if (plain) {
      EXPECT_EQ(record["x"]["1"]["dpcId7"].size(), 14u);
    } else {
      EXPECT_EQ(record["z"].size(), 2u);
    }
  }
}

}  // namespace
}  // namespace zrpti
