// The README's snippets for building a program against the library, as the
// README has them: a program that calls nothing of the library, built with
// each snippet's flags, keeps the library in its link and is traced.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "traced_run.h"

namespace {

using zrpti::testing::readFile;
using zrpti::testing::readTrace;
using zrpti::testing::runBounded;
using zrpti::testing::TempDir;

// The fenced block right after the README's comment `marker`, without its fences.
std::string snippetAfter(const std::string& marker) {
  const std::string readme = readFile(ZRPTI_SOURCE_DIR "/README.md");
  const size_t at = readme.find("<!-- " + marker + " -->\n```");
  if (at == std::string::npos) return {};
  const size_t body = readme.find('\n', readme.find("```", at)) + 1;
  const size_t end = readme.find("```", body);
  return end == std::string::npos ? std::string() : readme.substr(body, end - body);
}

// Runs `program` with the trace tool on and expects one complete trace of
// its three calls, every lane named.
void expectTraced(const std::string& program, const TempDir& tmp) {
  const std::string out = tmp.path() + "/traces";
  const auto result =
      runBounded({program}, {{"KQ_TRACER_ENABLED", "ON"}, {"ZRANALYZER_RECORD_DIR", out}});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "three calls made\n");
  EXPECT_EQ(result.err, "") << "quiet when all is well";
  const auto files = zrpti::testing::traceFiles(out);
  ASSERT_EQ(files.size(), 1u) << "the library was dropped from the link: no trace";
  const auto trace = readTrace(out + "/" + files[0]);
  EXPECT_TRUE(trace.closed);
  ASSERT_TRUE(trace.check.ok()) << trace.check.describe();
  EXPECT_EQ(trace.events, 3u);
  EXPECT_EQ(trace.unnamed, std::vector<std::string>());
}

// The g++ line, run in a directory laid out as the README assumes (the
// source tree's headers, the build in build/), on the test's program.
TEST(ReadmeSnippets, GxxLineBuildsATracedProgram) {
  const std::string snippet = snippetAfter("tested: g++ snippet");
  ASSERT_NE(snippet.find("g++ "), std::string::npos) << "no g++ snippet in the README";
  TempDir tmp;
  namespace fs = std::filesystem;
  const std::string root = tmp.path() + "/checkout";
  fs::create_directories(root + "/platform");
  fs::create_directories(root + "/build");
  fs::create_directory_symlink(ZRPTI_SOURCE_DIR "/include", root + "/include");
  fs::create_directory_symlink(ZRPTI_SOURCE_DIR "/platform/include", root + "/platform/include");
  fs::create_directory_symlink(ZRPTI_BINARY_DIR "/src", root + "/build/src");
  fs::create_directory_symlink(ZRPTI_BINARY_DIR "/platform", root + "/build/platform");
  fs::copy_file(ZRPTI_README_PROGRAM, root + "/my_program.cpp");

  const auto built = runBounded({"/bin/sh", "-c", "cd '" + root + "' && " + snippet});
  ASSERT_TRUE(built.exited && built.exitCode == 0) << snippet << built.err;
  const auto needed = runBounded({"/usr/bin/readelf", "-d", root + "/my_program"});
  EXPECT_NE(needed.out.find("[libzrpti.so]"), std::string::npos) << needed.out;
  EXPECT_NE(needed.out.find("[libzrruntime.so]"), std::string::npos) << needed.out;
  expectTraced(root + "/my_program", tmp);
}

// The CMake lines, which the build read from the README and built
// readme_cmake_program with (tests/scripts/CMakeLists.txt).
TEST(ReadmeSnippets, CMakeLinesBuildATracedProgram) {
  TempDir tmp;
  expectTraced(ZRPTI_CMAKE_PROGRAM_PATH, tmp);
}

}  // namespace
