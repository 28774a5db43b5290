// The example programs run as a newcomer runs them: traced, in a process of
// their own, judged by their exit code and what they print.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "zrpti_testing.h"

namespace {

using zrpti::testing::runProcess;

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/zrpti_examples_XXXXXX";
    if (mkdtemp(pattern) != nullptr) path = pattern;
  }
  ~TempDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};

bool isFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// The demo names its trace only when the recording is there; otherwise it
// says why and fails, so a script that follows the printed path never reads
// a file that was never written.
TEST(DemoProgram, PrintsTheTracePathOnlyWhenTheTraceExists) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const std::string plain = tmp.path + "/plain";
  std::ofstream(plain) << "a regular file, not a directory";
  struct Case {
    const char* name;
    std::optional<std::string> enabled;
    std::string dir;
    int exitCode;
    bool traced;
    const char* message;  // on standard error when not traced, else on standard output
  };
  const Case cases[] = {
      {"missing directory and parents", "ON", tmp.path + "/out/run/1", 0, true, "trace: "},
      {"existing directory", "ON", tmp.path, 0, true, "trace: "},
      // A component that is a regular file stops root as well as anyone.
      {"directory that cannot be made", "ON", plain + "/out", 1, false,
       "Not a directory (see the recorder's message above)"},
      // Root writes anyway: this case runs only for other users.
      {"directory without write permission", "ON", tmp.path + "/readonly", 1, false,
       "Permission denied (see the recorder's message above)"},
      {"tracing off", std::nullopt, tmp.path + "/off", 0, false,
       "done (set KQ_TRACER_ENABLED=ON to write a trace)"},
  };
  ASSERT_EQ(mkdir((tmp.path + "/readonly").c_str(), 0555), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dir == tmp.path + "/readonly" && geteuid() == 0) continue;
    auto result = runProcess({ZRPTI_DEMO_PATH},
                             {{"KQ_TRACER_ENABLED", c.enabled}, {"ZRANALYZER_RECORD_DIR", c.dir}});
    ASSERT_TRUE(result.exited) << "signal " << result.termSignal << "\n" << result.err;
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    if (c.traced) {
      const std::string prefix = "trace: " + c.dir + "/kq_tracer_log.";
      ASSERT_EQ(result.out.rfind(prefix, 0), 0u) << result.out;
      ASSERT_EQ(result.out.back(), '\n');
      const std::string path = result.out.substr(7, result.out.size() - 8);
      EXPECT_TRUE(isFile(path)) << path;
    } else {
      EXPECT_EQ(result.out.find("trace:"), std::string::npos) << result.out;
      const std::string& said = c.enabled ? result.err : result.out;
      EXPECT_NE(said.find(c.message), std::string::npos) << said;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path + "/off"));
}

// Quiet unless something is wrong: traced with the default settings, or with
// its own configuration, the demo prints only its own line; a filter file
// that cannot be read is something wrong, said in one line.
TEST(DemoProgram, StandardErrorHoldsOnlyWhatIsWrong) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const std::string missing = tmp.path + "/filter.json";
  struct Case {
    const char* name;
    zrpti::testing::EnvChanges env;
    std::string err;  // a line of standard error ("" for none)
  };
  const Case cases[] = {
      {"default settings", {}, ""},
      {"the demo's configuration", {{"KQ_TRACER_CONFIG_FILE", ZRPTI_DEMO_CONFIG}}, ""},
      {"a filter file that is not there",
       {{"KQ_TRACER_FILTER_FILE", missing}},
       "filter file " + missing +
           " cannot be read: No such file or directory; nothing is "
           "filtered\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zrpti::testing::EnvChanges env = {{"KQ_TRACER_ENABLED", "ON"},
                                      {"ZRANALYZER_RECORD_DIR", tmp.path},
                                      {"ZRANALYZER_LOG_LEVEL", std::nullopt},
                                      {"KQ_TRACER_CONFIG_FILE", std::nullopt},
                                      {"KQ_TRACER_FILTER_FILE", std::nullopt}};
    for (const auto& change : c.env) env.push_back(change);
    const auto result = runProcess({ZRPTI_DEMO_PATH}, env);
    ASSERT_TRUE(result.exited) << "signal " << result.termSignal << "\n" << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.rfind("trace: ", 0), 0u) << result.out;
    if (c.err.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      // One line, from the logger at the error level.
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_EQ(result.err.rfind("[PTI][ERROR] kq_tracer_api", 0), 0u) << result.err;
      EXPECT_TRUE(result.err.ends_with(c.err)) << result.err;
    }
  }
}

// Traced, a program that calls nothing of the runtime still needs it loaded:
// the trace tool binds it while the library loads.
TEST(HelloProgram, RunsTraced) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  auto result = runProcess({ZRPTI_HELLO_PATH},
                           {{"KQ_TRACER_ENABLED", "ON"}, {"ZRANALYZER_RECORD_DIR", tmp.path}});
  ASSERT_TRUE(result.exited) << "signal " << result.termSignal << "\n" << result.err;
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out.rfind("zrpti interface version ", 0), 0u) << result.out;
  EXPECT_EQ(result.err.find("Loading 'libzrruntime.so' failed"), std::string::npos) << result.err;
}

}  // namespace
