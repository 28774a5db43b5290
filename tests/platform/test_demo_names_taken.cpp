// The demo program where the recorder finds names of its trace taken: it names
// the trace it wrote, or, when every name is taken, runs on untraced and says so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tracetool_test_util.h"
#include "zrpti_testing.h"

namespace {

// Takes the first DEMO_NAMES_TAKEN names of this process's trace (a FIFO for
// the first, dangling links for the rest), then becomes the demo (same pid, and
// the alarm ends a demo that waits or spins). Prints the pid first.
ZRPTI_CHILD(DemoWithNamesTaken) {
  const std::string base = std::string(std::getenv("ZRANALYZER_RECORD_DIR")) + "/kq_tracer_log." +
                           std::to_string(getpid());
  const int taken = std::atoi(std::getenv("DEMO_NAMES_TAKEN"));
  for (int image = 1; image <= taken; ++image) {
    const std::string name =
        image == 1 ? base + ".json" : base + "." + std::to_string(image) + ".json";
    const int planted = image == 1 ? mkfifo(name.c_str(), 0644) : symlink("/nowhere", name.c_str());
    if (planted != 0) return 20;
  }
  std::printf("%d\n", getpid());
  std::fflush(stdout);
  alarm(20);
  execl(ZRPTI_DEMO_PATH, ZRPTI_DEMO_PATH, static_cast<char*>(nullptr));
  return 21;
}

zrpti::testing::ProcessResult runDemoWithNamesTaken(const std::string& dir, int taken) {
  return zrpti::testing::runChild("DemoWithNamesTaken",
                                  {{"KQ_TRACER_ENABLED", "ON"},
                                   {"ZRANALYZER_RECORD_DIR", dir},
                                   {"DEMO_NAMES_TAKEN", std::to_string(taken)},
                                   {"ZRANALYZER_LOG_LEVEL", std::nullopt}});
}

TEST(DemoProgram, RunsOnUntracedWhenEveryNameOfItsTraceIsTaken) {
  zrpti::testing::TempDir dir;
  const auto result = runDemoWithNamesTaken(dir.path(), 100);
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

// The trace goes under the next name, and the demo names that one, not the
// FIFO under the first.
TEST(DemoProgram, NamesTheTraceItWrotePastATakenName) {
  zrpti::testing::TempDir dir;
  const auto result = runDemoWithNamesTaken(dir.path(), 1);
  ASSERT_TRUE(result.exited) << "signal " << result.termSignal << "\n" << result.err;
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string pid = result.out.substr(0, result.out.find('\n'));
  const std::string trace = dir.path() + "/kq_tracer_log." + pid + ".2.json";
  EXPECT_EQ(result.out, pid + "\ntrace: " + trace + "\n");
  EXPECT_NE(zrpti::testing::readFile(trace).find("\"traceEvents\""), std::string::npos);
}

}  // namespace
