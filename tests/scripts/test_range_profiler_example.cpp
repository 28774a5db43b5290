// examples/range_profiler as a tool author runs it: in a process of its own,
// its images printed by scripts/decode-image and the text parsed back.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "script_testing.h"
#include "session_testing.h"
#include "zrpti_testing.h"

namespace zrpti::testing {
namespace {

// The example's configuration: pass 0 counts two counters of domain 2, pass 1
// one counter of domain 0.
const group_def_t kPass0{2, {1, 17}};
const group_def_t kPass1{0, {3}};

class RangeProfilerExample : public ScriptTest {
 protected:
  // A hung example is killed, so the case fails instead of waiting for ctest.
  static ProcessResult runExample(const std::string& outputDir) {
    return runProcess({"/usr/bin/timeout", "60", ZRPTI_RANGE_PROFILER_PATH, outputDir});
  }

  static decoded_t decodeFile(const std::string& path) {
    const ProcessResult result = runProcess({ZRPTI_SOURCE_DIR "/scripts/decode-image", path});
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.err;
    pbCounterDataImage image;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(result.out, &image)) << result.out;
    return byName(image);
  }
};

TEST_F(RangeProfilerExample, WritesImagesThatDecodeImagePrints) {
  const ProcessResult run = runExample(dir_);
  ASSERT_TRUE(run.exited) << "signal " << run.termSignal << "\n" << run.err;
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Each image's ranges, listed by name.
  EXPECT_EQ(run.out, dir_ + "/kernel_ranges.bin: reduce0 vecAdd0 vecAdd1\n" + dir_ +
                         "/user_ranges.bin: load solve\n");

  struct Case {
    const char* file;
    std::map<std::string, uint64_t> ticks;  // range -> the work measured in it
  };
  const Case cases[] = {
      // One range per launch: the kernel's name and its launch count so far.
      {"kernel_ranges.bin", {{"vecAdd0", 1000}, {"reduce0", 400}, {"vecAdd1", 1000}}},
      // The same work in each pass: each pass's group holds one pass of it.
      {"user_ranges.bin", {{"load", 1000}, {"solve", 800}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const decoded_t ranges = decodeFile(dir_ + "/" + c.file);
    ASSERT_EQ(ranges.size(), c.ticks.size());
    for (const auto& [name, ticks] : c.ticks) {
      SCOPED_TRACE(name);
      ASSERT_EQ(ranges.count(name), 1u);
      const auto& groups = ranges.at(name);
      EXPECT_EQ(groups.size(), 2u);
      for (const group_def_t& g : {kPass0, kPass1}) {
        ASSERT_EQ(groups.count(g.domain), 1u) << "domain " << g.domain;
        const pbEventGroupDataImage& out = groups.at(g.domain);
        EXPECT_EQ(std::vector<uint32_t>(out.eventid().begin(), out.eventid().end()), g.ids);
        EXPECT_EQ(valuesOf(out), expectedValues(g.domain, g.ids, ticks));
      }
    }
  }
}

TEST_F(RangeProfilerExample, FailsWhenTheImageCannotBeWritten) {
  const ProcessResult run = runExample(dir_ + "/missing");
  ASSERT_TRUE(run.exited) << "signal " << run.termSignal << "\n" << run.err;
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("cannot write " + dir_ + "/missing/kernel_ranges.bin"), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace zrpti::testing
