// The runtime stand-in's entry points: journal and answers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "zrplatform/zrsim.h"

namespace {

template <typename F>
F entry(const char* name) {
  void* handle = dlopen("libzrruntime.so", RTLD_NOW | RTLD_NOLOAD);
  return handle ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
}

TEST(RuntimeStandIn, JournalsCallsAndAnswersWhatTestsSet) {
  // Starts from an empty journal, so calls from earlier tests are not counted.
  zrsimReset();
  auto getStreamId = entry<zrpti::zrr::zrGetContextStreamId_t>("zrGetContextStreamId");
  auto enableTracer = entry<zrpti::zrr::zrEnableTracer_t>("zrEnableTracer");
  auto apiName = entry<zrpti::zrr::zrApiName_t>("zrApiName");
  ASSERT_TRUE(getStreamId && enableTracer && apiName);

  zrsimSetResult(zrpti::kZrGetContextStreamId, 2);
  zrsimSetOutput(zrpti::kZrGetContextStreamId, 77);
  uint32_t id = 0;
  // Only the address matters: it comes back as args[0], 0x1000.
  auto* ctx = reinterpret_cast<ZRctx_st*>(0x1000);
  EXPECT_EQ(getStreamId(ctx, nullptr, &id), 2u);
  EXPECT_EQ(id, 77u);
  enableTracer(1);
  EXPECT_EQ(zrsimTracerEnabled(), 1);
  EXPECT_NE(apiName(1), nullptr);  // names are not journalled

  // Two entries, the stream-id query then enableTracer.
  ASSERT_EQ(zrsimJournalCount(), 2u);
  zrsim_call call{};
  ASSERT_TRUE(zrsimJournalGet(0, &call));
  EXPECT_EQ(call.slot, static_cast<uint32_t>(zrpti::kZrGetContextStreamId));
  EXPECT_EQ(call.argCount, 3u);
  EXPECT_EQ(call.args[0], 0x1000u);
  ASSERT_TRUE(zrsimJournalGet(1, &call));
  EXPECT_EQ(call.slot, static_cast<uint32_t>(zrpti::kZrEnableTracer));
  EXPECT_EQ(call.args[0], 1u);
  EXPECT_FALSE(zrsimJournalGet(2, &call));
  EXPECT_EQ(zrsimJournalCountSlot(zrpti::kZrEnableTracer), 1u);

  zrsimReset();
  EXPECT_EQ(zrsimJournalCount(), 0u);
  // After the reset, the preset answers are gone: result 0, and 0 written to id.
  EXPECT_EQ(getStreamId(ctx, nullptr, &id), 0u);
  EXPECT_EQ(id, 0u);
}

TEST(RuntimeStandIn, DefaultsDeviceZeroIsValid) {
  auto isValid = entry<zrpti::zrr::zrDeviceIdIsValid_t>("zrDeviceIdIsValid");
  ASSERT_TRUE(isValid);
  EXPECT_TRUE(isValid(0));
  EXPECT_FALSE(isValid(1));
  EXPECT_FALSE(isValid(-1));
}

}  // namespace
