// Metric queries from several threads while the first call builds the
// counter context: every caller waits for the one context and sees it whole.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "counters/zrpti_conversion.h"
#include "counters/zrpti_metrics.h"
#include "counters/zrpti_profiler.h"

namespace zrpti {
namespace {

TEST(MetricThreads, ValuesWhileTheContextIsBuilt) {
  // at() throws if a name is not in the map, which fails the test before any thread starts.
  const uint32_t metric = gpti2ZrptiMetricMap.at("dram_read_throughput").id;
  uint32_t ids[2] = {gpti2ZrptiEventMap.at("fb_subp0_read_sectors").id,
                     gpti2ZrptiEventMap.at("fb_subp1_read_sectors").id};
  // The buffers are passed with their byte sizes: sizeof ids is 8 and sizeof values is 16.
  uint64_t values[2] = {10, 22};
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // All eight threads spin on go, so their first calls race to build the counter context.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) {
      }
      for (int i = 0; i < 200; ++i) {
        ZRpti_MetricValue v{};
        const ZRptiResult rc =
            zrptiMetricGetValue(0, metric, sizeof ids, ids, sizeof values, values, 4, &v);
        // Any error code or any result other than 256 counts as a wrong answer.
        if (rc != ZRPTI_SUCCESS || v.asUint64 != 256) wrong.fetch_add(1);
        uint8_t count = 0;
        uint8_t dpcs[8];
        // Each query also expects eight DPC ids back for this lookup.
        if (!getDpcIdGlobal(2, &count, dpcs) || count != 8) wrong.fetch_add(1);
      }
    });
  }
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  uint32_t n = 0;
  // After the race, the context reports the full metric count, 166.
  EXPECT_EQ(zrptiGetNumMetrics(&n), ZRPTI_SUCCESS);
  EXPECT_EQ(n, 166u);
}

}  // namespace
}  // namespace zrpti
