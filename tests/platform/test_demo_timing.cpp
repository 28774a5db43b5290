// The demo program on the simulated device, seen through the activity records
// the library delivers (the records the trace tool turns into its document):
// each stream's copies, sets, kernels and graph run one after another, in the
// order they were issued, with times in nanoseconds as the device stamped them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/zrpti_tracer_testing.h"
#include "demo_program.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"
#include "zrpti_private_counters.h"

namespace {

// One device operation as its record gave it.
struct Op {
  uint32_t kind;
  uint32_t correlationId;
  uint64_t start, end;
  bool kernel;
  uint64_t queued, submitted, completed;  // kernels only
};

std::string describe(const Op& op) {
  return "kind " + std::to_string(op.kind) + " co_id " + std::to_string(op.correlationId) + " [" +
         std::to_string(op.start) + ", " + std::to_string(op.end) + ")";
}

constexpr size_t kBufferSize = 1 << 16;

std::mutex g_mutex;
// Operations by (device, stream).
std::map<std::pair<uint32_t, uint32_t>, std::vector<Op>> g_streams;

void onRequest(uint8_t** buffer, size_t* size, size_t* maxRecords) {
  *buffer = static_cast<uint8_t*>(std::aligned_alloc(8, kBufferSize));
  *size = kBufferSize;
  *maxRecords = 0;
}

template <typename T>
T as(const ZRpti_Activity* record) {
  T copy;
  std::memcpy(&copy, record, sizeof copy);
  return copy;
}

void onComplete(ZRctx_st*, uint32_t, uint8_t* buffer, size_t, size_t valid) {
  ZRpti_Activity* record = nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  while (zrptiActivityGetNextRecord(buffer, valid, &record) == ZRPTI_SUCCESS) {
    switch (record->kind) {
      case ZRPTI_ACTIVITY_KIND_MEMCPY: {
        auto r = as<ZRpti_ActivityMemcpy>(record);
        g_streams[{r.deviceId, r.streamId}].push_back(
            {r.kind, r.correlationId, r.start, r.end, false, 0, 0, 0});
        break;
      }
      case ZRPTI_ACTIVITY_KIND_MEMSET: {
        auto r = as<ZRpti_ActivityMemset>(record);
        g_streams[{r.deviceId, r.streamId}].push_back(
            {r.kind, r.correlationId, r.start, r.end, false, 0, 0, 0});
        break;
      }
      case ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL: {
        auto r = as<ZRpti_ActivityKernel>(record);
        g_streams[{r.deviceId, r.streamId}].push_back(
            {r.kind, r.correlationId, r.start, r.end, true, r.queued, r.submitted, r.completed});
        break;
      }
      case ZRPTI_ACTIVITY_KIND_GRAPH_TRACE: {
        auto r = as<ZRpti_ActivityGraphTrace>(record);
        g_streams[{r.deviceId, r.streamId}].push_back(
            {r.kind, r.correlationId, r.start, r.end, false, 0, 0, 0});
        break;
      }
      default:
        break;
    }
  }
  std::free(buffer);
}

TEST(DemoTiming, EachStreamRunsItsWorkInIssueOrderWithoutOverlap) {
  ASSERT_TRUE(zrpti::testing::kPrivateCorrelationCounters);
  ASSERT_EQ(zrptiActivityRegisterCallbacks(&onRequest, &onComplete), ZRPTI_SUCCESS);
  for (auto kind : {ZRPTI_ACTIVITY_KIND_MEMCPY, ZRPTI_ACTIVITY_KIND_MEMSET,
                    ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, ZRPTI_ACTIVITY_KIND_GRAPH_TRACE})
    ASSERT_EQ(zrptiActivityEnable(kind), ZRPTI_SUCCESS);

  zrdemo::runProgram();
  ASSERT_EQ(zrptiActivityFlushAll(0), ZRPTI_SUCCESS);

  std::lock_guard<std::mutex> lock(g_mutex);
  // Device 0, streams 1 and 2: per round two copies, a set and a kernel;
  // stream 1 also runs the graph.
  ASSERT_EQ(g_streams.size(), 2u);
  for (auto& [key, ops] : g_streams) {
    const auto [device, stream] = key;
    SCOPED_TRACE("device " + std::to_string(device) + " stream " + std::to_string(stream));
    EXPECT_EQ(device, 0u);
    std::map<uint32_t, size_t> perKind;
    for (const Op& op : ops) ++perKind[op.kind];
    std::map<uint32_t, size_t> expected = {
        {1, 2 * zrdemo::kIterations}, {2, zrdemo::kIterations}, {10, zrdemo::kIterations}};
    if (stream == 1) expected[51] = 1;
    EXPECT_EQ(perKind, expected);

    for (const Op& op : ops) {
      SCOPED_TRACE(describe(op));
      EXPECT_LT(op.start, op.end);
      if (op.kernel) {
        EXPECT_LE(op.queued, op.submitted);
        EXPECT_LE(op.submitted, op.start);
        EXPECT_EQ(op.completed, op.end);
      }
    }
    // Correlation ids follow the order the host issued the work in (one
    // thread per stream, then the main thread's graph): in that order each
    // operation starts no earlier than the previous one ended.
    std::sort(ops.begin(), ops.end(),
              [](const Op& a, const Op& b) { return a.correlationId < b.correlationId; });
    for (size_t i = 1; i < ops.size(); ++i) {
      EXPECT_LE(ops[i - 1].end, ops[i].start)
          << describe(ops[i - 1]) << " overlaps " << describe(ops[i]);
    }
  }
  zrsimTearDown();
}

}  // namespace
