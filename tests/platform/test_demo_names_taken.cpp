// The demo program where the recorder finds every name of its trace taken: it
// runs on untraced and says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tracetool_test_util.h"
#include "zrpti_testing.h"

namespace {

// Takes the first 100 names of this process's trace with dangling links, then
// becomes the demo (same pid, and the alarm ends a demo that waits or spins).
// Prints the pid first.
ZRPTI_CHILD(DemoWithNamesTaken) {
  const std::string base = std::string(std::getenv("ZRANALYZER_RECORD_DIR")) + "/kq_tracer_log." +
                           std::to_string(getpid());
  for (int image = 1; image <= 100; ++image) {
    const std::string name =
        image == 1 ? base + ".json" : base + "." + std::to_string(image) + ".json";
    if (symlink("/nowhere", name.c_str()) != 0) return 20;
  }
  std::printf("%d\n", getpid());
  std::fflush(stdout);
  alarm(20);
  execl(ZRPTI_DEMO_PATH, ZRPTI_DEMO_PATH, static_cast<char*>(nullptr));
  return 21;
}

TEST(DemoProgram, RunsOnUntracedWhenEveryNameOfItsTraceIsTaken) {
  zrpti::testing::TempDir dir;
  const auto result =
      zrpti::testing::runChild("DemoWithNamesTaken", {{"KQ_TRACER_ENABLED", "ON"},
                                                      {"ZRANALYZER_RECORD_DIR", dir.path()},
                                                      {"ZRANALYZER_LOG_LEVEL", std::nullopt}});
  ASSERT_TRUE(result.exited) << "signal " << result.termSignal << "\n" << result.err;
  EXPECT_EQ(result.exitCode, 1) << result.err;
  const std::string pid = result.out.substr(0, result.out.find('\n'));
  const std::string base = dir.path() + "/kq_tracer_log." + pid;
  EXPECT_EQ(result.out.find("trace:"), std::string::npos) << result.out;
  for (const std::string& line :
       {"zranalyzer: cannot open recording " + base + ".json: every name up to " + base +
            ".100.json is taken\n",
        std::string("trace write failed: the recording did not open; no trace is written\n"),
        "no trace: " + base +
            ".json: the recording was not written (see the recorder's message above)\n"}) {
    EXPECT_EQ(zrpti::testing::countOccurrences(result.err, line), 1u) << line << result.err;
  }
}

}  // namespace
