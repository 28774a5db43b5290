// Whole sessions as a client runs them, the image read back by the stock
// protoc: the message is cut at its zero tag (no length comes with an
// end-session image), decoded to text by protoc, and the text parsed back.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "session_testing.h"

namespace zrpti::testing {
namespace {

const group_def_t kGroupA{2, {1, 19}};
const group_def_t kGroupB{0, {2, 4}};

// The bytes before the first zero tag (or all of them): field by field, so
// that the zero tag itself is not counted.
uint64_t zeroTagLength(const uint8_t* data, uint64_t size) {
  google::protobuf::io::CodedInputStream in(data, static_cast<int>(size));
  uint64_t length = 0;
  for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    if (!google::protobuf::internal::WireFormatLite::SkipField(&in, tag)) break;
    length = static_cast<uint64_t>(in.CurrentPosition());
  }
  return length;
}

pbCounterDataImage protocDecode(const uint8_t* data, uint64_t length) {
  const std::string path =
      ::testing::TempDir() + "zrpti_session_" + std::to_string(::getpid()) + ".bin";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
  }
  const std::string command = std::string(ZRPTI_PROTOC) +
                              " --decode=zrpti.pbCounterDataImage -I " ZRPTI_PROTO_DIR
                              " zrpti_protobuf.proto < " +
                              path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  std::remove(path.c_str());
  EXPECT_EQ(status, 0) << text;
  pbCounterDataImage image;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &image)) << text;
  return image;
}

decoded_t endAndDecode(const exact_alloc_t& image) {
  EXPECT_EQ(endSession(), ZRPTI_SUCCESS);
  return byName(protocDecode(image.data(), zeroTagLength(image.data(), image.size())));
}

std::unique_ptr<exact_alloc_t> begin(ZRpti_ProfilerRange range, ZRpti_ProfilerReplayMode replay) {
  auto image = headerImage(1 << 16, 100, 100, 256);
  EXPECT_EQ(beginSession(image->data(), image->size(), range, replay), ZRPTI_SUCCESS);
  return image;
}

// Two passes per launch, from a runtime thread: every DPC and instance of
// both groups carries exactly the launch's work.
TEST(EndToEnd, KernelReplayOverTwoPasses) {
  auto image = begin(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL);
  ASSERT_EQ(setConfig(configBytes({{kGroupA}, {kGroupB}})), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  EXPECT_EQ(zrsimLaunchKernelOnThread(nullptr, "vecAdd", 3), 2u);
  EXPECT_EQ(zrsimLaunchKernelOnThread(nullptr, "vecAdd", 5), 2u);
  ASSERT_EQ(disableProfiling(), ZRPTI_SUCCESS);
  const decoded_t ranges = endAndDecode(*image);
  ASSERT_EQ(ranges.size(), 2u);
  for (const auto& [name, ticks] : {std::pair{"vecAdd0", 3}, std::pair{"vecAdd1", 5}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(ranges.count(name), 1u);
    const auto& groups = ranges.at(name);
    for (const group_def_t& g : {kGroupA, kGroupB}) {
      const pbEventGroupDataImage& out = groups.at(g.domain);
      EXPECT_EQ(std::vector<uint32_t>(out.eventid().begin(), out.eventid().end()), g.ids);
      const domain_hw_t hw = domainHw(g.domain);
      EXPECT_EQ(out.dpcnum(), hw.dpcIds.size());
      EXPECT_EQ(out.instancenum(), hw.instances);
      EXPECT_EQ(valuesOf(out), expectedValues(g.domain, g.ids, ticks));
    }
  }
}

// A kernel name ending in digits: the first launch of "k1" and the eleventh
// of "k" are both shown as "k10", and neither replaces the other.
TEST(EndToEnd, AutomaticRangesOfOneShownNameAreKeptApart) {
  auto image = begin(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL);
  ASSERT_EQ(setConfig(configBytes({{kGroupA}})), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  EXPECT_EQ(zrsimLaunchKernelOnThread(nullptr, "k1", 3), 1u);
  for (int launch = 0; launch < 11; ++launch)
    EXPECT_EQ(zrsimLaunchKernelOnThread(nullptr, "k", launch == 10 ? 7 : 1), 1u);
  ASSERT_EQ(disableProfiling(), ZRPTI_SUCCESS);
  ASSERT_EQ(endSession(), ZRPTI_SUCCESS);
  const pbCounterDataImage decoded =
      protocDecode(image->data(), zeroTagLength(image->data(), image->size()));
  ASSERT_EQ(decoded.rangedataimages_size(), 12);
  std::multiset<std::vector<uint64_t>> k10;
  for (const pbRangeDataImage& r : decoded.rangedataimages())
    if (r.rangename() == "k10") {
      ASSERT_EQ(r.eventgroupdataimage_size(), 1);
      k10.insert(valuesOf(r.eventgroupdataimage(0)));
    }
  const std::multiset<std::vector<uint64_t>> expected{expectedValues(2, kGroupA.ids, 3),
                                                      expectedValues(2, kGroupA.ids, 7)};
  EXPECT_EQ(k10, expected);
}

// The client brackets the passes; each pass's launch fills its pass's groups
// of the same range.
TEST(EndToEnd, UserReplayWithAutomaticRanges) {
  auto image = begin(ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_USER);
  ASSERT_EQ(setConfig(configBytes({{kGroupA}, {kGroupB}})), ZRPTI_SUCCESS);
  uint8_t submitted = 0;
  for (uint64_t ticks = 2; submitted == 0; ticks += 5) {
    ASSERT_EQ(beginPass(), ZRPTI_SUCCESS);
    ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
    EXPECT_EQ(zrsimLaunchKernel(nullptr, "k", ticks), 1u);
    const end_pass_t e = endPass();
    ASSERT_EQ(e.rc, ZRPTI_SUCCESS);
    submitted = e.allSubmitted;
  }
  ASSERT_EQ(disableProfiling(), ZRPTI_SUCCESS);
  const decoded_t ranges = endAndDecode(*image);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(valuesOf(ranges.at("k0").at(kGroupA.domain)), expectedValues(2, kGroupA.ids, 2));
  EXPECT_EQ(valuesOf(ranges.at("k0").at(kGroupB.domain)), expectedValues(0, kGroupB.ids, 7));
}

// Nested user ranges over two passes, enabling each pass's counters.
TEST(EndToEnd, NestedUserRangesOverTwoPasses) {
  auto image = begin(ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER);
  ASSERT_EQ(setConfig(configBytes({{kGroupA}, {kGroupB}}), 1, 2), ZRPTI_SUCCESS);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(beginPass(), ZRPTI_SUCCESS);
    ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
    ASSERT_EQ(pushRange("outer"), ZRPTI_SUCCESS);
    zrsimAdvanceCounters(2);
    ASSERT_EQ(pushRange("inner"), ZRPTI_SUCCESS);
    zrsimAdvanceCounters(3);
    ASSERT_EQ(popRange(), ZRPTI_SUCCESS);
    zrsimAdvanceCounters(4);
    ASSERT_EQ(popRange(), ZRPTI_SUCCESS);
    EXPECT_EQ(endPass().allSubmitted, pass == 1 ? 1 : 0);
  }
  const decoded_t ranges = endAndDecode(*image);
  ASSERT_EQ(ranges.size(), 2u);
  for (const group_def_t& g : {kGroupA, kGroupB}) {
    EXPECT_EQ(valuesOf(ranges.at("outer").at(g.domain)), expectedValues(g.domain, g.ids, 9));
    EXPECT_EQ(valuesOf(ranges.at("inner").at(g.domain)), expectedValues(g.domain, g.ids, 3));
  }
}

// Each read-out's reported length is what protoc reads.
TEST(EndToEnd, ImmediateReadOutThreeTimes) {
  auto image = begin(ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER);
  ASSERT_EQ(setConfig(configBytes({{kGroupB}})), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  for (uint64_t ticks : {1, 2, 4}) {
    zrsimAdvanceCounters(ticks);
    uint64_t size = 0;
    ASSERT_EQ(readOut(&size), ZRPTI_SUCCESS);
    const decoded_t out = byName(protocDecode(image->data(), size));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(valuesOf(out.at("default").at(kGroupB.domain)),
              expectedValues(0, kGroupB.ids, ticks == 1 ? 0 : ticks));
  }
}

// The built-in config: six groups in one pass, whatever the client's bytes.
TEST(EndToEnd, NoReplayFlag) {
  ASSERT_EQ(setenv("ZRPTI_NO_REPLAY_FLAG", "1", 1), 0);
  exact_alloc_t image(1 << 16);
  std::memset(image.data(), 0, image.size());
  ASSERT_EQ(beginSession(image.data(), image.size(), ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER),
            ZRPTI_SUCCESS);
  ASSERT_EQ(setConfig("x"), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  ASSERT_EQ(pushRange("all"), ZRPTI_SUCCESS);
  zrsimAdvanceCounters(6);
  ASSERT_EQ(popRange(), ZRPTI_SUCCESS);
  const decoded_t ranges = endAndDecode(image);
  ASSERT_EQ(ranges.size(), 1u);
  const std::vector<group_def_t> builtin = {{2, {89, 19, 1}}, {6, {19, 21, 9, 10}},
                                            {5, {4, 5, 79}},  {3, {19, 20, 12}},
                                            {0, {2, 1, 4}},   {1, {1, 17, 33}}};
  ASSERT_EQ(ranges.at("all").size(), builtin.size());
  for (const group_def_t& g : builtin) {
    SCOPED_TRACE(g.domain);
    EXPECT_EQ(valuesOf(ranges.at("all").at(g.domain)), expectedValues(g.domain, g.ids, 6));
  }
}

}  // namespace
}  // namespace zrpti::testing
