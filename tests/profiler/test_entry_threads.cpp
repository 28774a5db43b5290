// The session-free entry points from several threads at once, the first of
// them making the counter context: every thread gets the same answers as a
// lone caller, and ThreadSanitizer sees no race.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "profiler/zrpti_protobuf.pb.h"
#include "profiler_blocks_testing.h"
#include "zrpti/zrpti_profiler.h"

namespace zrpti::testing {
namespace {

// Eight threads of 200 rounds each give many concurrent calls, the first of which races to build
// the counter context.
constexpr int kThreads = 8;
constexpr int kRounds = 200;

TEST(EntryThreads, SessionFreeEntryPointsAgreeAcrossThreads) {
  pbCounterDataPrefix message;
  // Group i has i + 1 events; domain 9 takes the unknown-domain path in the size calculation.
  for (uint32_t domain = 0; domain < 10; ++domain) {  // domain 9 is unknown
    auto* entry = message.add_eventgroupdataprefixs();
    entry->set_domainid(domain);
    entry->set_eventnum(domain + 1);
  }
  std::vector<uint8_t> prefix(message.ByteSizeLong());
  ASSERT_TRUE(message.SerializeToArray(prefix.data(), static_cast<int>(prefix.size())));
  // 4 ranges, 8 nodes, name length 32, followed by the serialised prefix.
  const options_t options(4, 8, 32, prefix.data(), prefix.size());

  std::atomic<int> mismatches{0};
  // Holds every thread at the start, so the first calls overlap as closely as possible.
  std::atomic<bool> go{false};
  // Each thread writes only its own slot; the main thread reads them only after join.
  std::vector<uint64_t> sizes(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) {  // pairs with the release store below
      }
      // Each thread owns its blocks, so any race found can only come from the library's shared
      // state.
      heap_block_t<ZRpti_Profiler_CounterDataImage_CalculateSize_Params> size(
          ZRPTI_PROFILER_COUNTER_DATA_IMAGE_CALCULATE_SIZE_PARAMS_SIZE);
      size->options = options.get();
      heap_block_t<ZRpti_Profiler_GetCounterAvailability_Params> avail(
          ZRPTI_PROFILER_GET_COUNTER_AVAILABILITY_PARAMS_SIZE);
      avail->counterAvailabilityImage = nullptr;
      heap_block_t<ZRpti_Profiler_BeginPass_Params> pass(ZRPTI_PROFILER_BEGIN_PASS_PARAMS_SIZE);
      heap_block_t<ZRpti_Profiler_DeviceSupported_Params> device(
          ZRPTI_PROFILER_DEVICE_SUPPORTED_PARAMS_SIZE);
      device->device = 0;
      for (int r = 0; r < kRounds; ++r) {
        if (zrptiProfilerCounterDataImageCalculateSize(size.get()) != ZRPTI_SUCCESS) ++mismatches;
        // Round 0 sets the thread's reference size; every later round must match it.
        if (r == 0) sizes[t] = size->counterDataImageSize;
        if (size->counterDataImageSize != sizes[t]) ++mismatches;
        // 2472 is the availability image size a lone caller gets.
        if (zrptiProfilerGetCounterAvailability(avail.get()) != ZRPTI_SUCCESS ||
            avail->counterAvailabilityImageSize != 2472)
          ++mismatches;
        // There is no session, so BeginPass must keep answering INVALID_OPERATION.
        if (zrptiProfilerBeginPass(pass.get()) != ZRPTI_ERROR_INVALID_OPERATION) ++mismatches;
        if (zrptiProfilerDeviceSupported(device.get()) != ZRPTI_SUCCESS) ++mismatches;
      }
    });
  }
  go.store(true, std::memory_order_release);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(sizes[t], sizes[0]);
  // 8 nodes x 32 name bytes + 12 is the size with no groups; a larger value shows the prefix's
  // groups were counted.
  EXPECT_GT(sizes[0], 8u * 32 + 12);
}

}  // namespace
}  // namespace zrpti::testing
