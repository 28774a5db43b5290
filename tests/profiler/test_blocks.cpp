// The public parameter blocks from C++: the size constants are what structSize
// takes, and exactly the four blocks the header names end before their
// padding, so for them sizeof would be refused. Offsets are checked where the
// blocks are declared.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "zrpti/zrpti_profiler.h"

namespace {

// One row per public block, holding the block's size constant and its sizeof.
struct block_case_t {
  char const* name;
  std::size_t constant;
  std::size_t size;  // sizeof
};

// #type turns the type into the row's name, which SCOPED_TRACE prints when a check fails.
#define BLOCK(type, constant) \
  { #type, constant, sizeof(type) }

constexpr block_case_t kBlocks[] = {
    BLOCK(ZRpti_Profiler_Initialize_Params, ZRPTI_PROFILER_INITIALIZE_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_DeInitialize_Params, ZRPTI_PROFILER_DE_INITIALIZE_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_EndSession_Params, ZRPTI_PROFILER_END_SESSION_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_UnsetConfig_Params, ZRPTI_PROFILER_UNSET_CONFIG_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_BeginPass_Params, ZRPTI_PROFILER_BEGIN_PASS_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_EnableProfiling_Params, ZRPTI_PROFILER_ENABLE_PROFILING_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_DisableProfiling_Params, ZRPTI_PROFILER_DISABLE_PROFILING_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_PopRange_Params, ZRPTI_PROFILER_POP_RANGE_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_CounterDataImageOptions, ZRPTI_PROFILER_COUNTER_DATA_IMAGE_OPTIONS_SIZE),
    BLOCK(ZRpti_Profiler_CounterDataImage_CalculateSize_Params,
          ZRPTI_PROFILER_COUNTER_DATA_IMAGE_CALCULATE_SIZE_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_CounterDataImage_Initialize_Params,
          ZRPTI_PROFILER_COUNTER_DATA_IMAGE_INITIALIZE_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_BeginSession_Params, ZRPTI_PROFILER_BEGIN_SESSION_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_SetConfig_Params, ZRPTI_PROFILER_SET_CONFIG_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_EndPass_Params, ZRPTI_PROFILER_END_PASS_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_IsPassCollected_Params, ZRPTI_PROFILER_IS_PASS_COLLECTED_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_PushRange_Params, ZRPTI_PROFILER_PUSH_RANGE_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_GetCounterAvailability_Params,
          ZRPTI_PROFILER_GET_COUNTER_AVAILABILITY_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_FlushCounterData_Params, ZRPTI_PROFILER_FLUSH_COUNTER_DATA_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_DeviceSupported_Params, ZRPTI_PROFILER_DEVICE_SUPPORTED_PARAMS_SIZE),
    BLOCK(ZRpti_Profiler_GetProfiling_Params, ZRPTI_PROFILER_GET_PROFILING_PARAMS_SIZE),
};

#undef BLOCK

// The size constants are integer constant expressions in C++ as well.
static_assert(ZRPTI_PROFILER_SET_CONFIG_PARAMS_SIZE == 58);
// Fixes the table at 20 rows, so adding or removing a row fails to compile until this count is
// changed.
static_assert(std::size(kBlocks) == 20);

TEST(ProfilerBlocks, OnlyTheFourNamedBlocksEndBeforeTheirPadding) {
  struct short_block_t {
    char const* name;
    std::size_t constant, size;
  };
  // For example, SetConfig's constant is 58 while sizeof is 64; the last 6 bytes are padding.
  short_block_t const expected[] = {
      {"ZRpti_Profiler_CounterDataImageOptions", 44, 48},
      {"ZRpti_Profiler_SetConfig_Params", 58, 64},
      {"ZRpti_Profiler_EndPass_Params", 41, 48},
      {"ZRpti_Profiler_IsPassCollected_Params", 42, 48},
  };
  std::size_t shortBlocks = 0;
  for (auto const& b : kBlocks) {
    SCOPED_TRACE(b.name);
    // Rows whose constant equals sizeof are not short, so they are skipped. Every other row must
    // appear in expected with both numbers matching.
    if (b.constant == b.size) continue;
    ++shortBlocks;
    bool named = false;
    for (auto const& e : expected) {
      // The names are compared as strings because b.name and e.name are separate pointers.
      if (std::string(e.name) != b.name) continue;
      named = true;
      EXPECT_EQ(b.constant, e.constant);
      EXPECT_EQ(b.size, e.size);
    }
    EXPECT_TRUE(named) << "a block the header does not name ends before its padding";
  }
  // Also catches one of the four named blocks no longer being short, since such a row would be
  // skipped and the count would fall below four.
  EXPECT_EQ(shortBlocks, std::size(expected));
}

}  // namespace
