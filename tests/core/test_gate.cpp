// The attached-tracer gate: the environment is read once per process, so each
// case runs in a child.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/zrpti_result.h"
#include "zrpti/zrpti.h"
#include "zrpti_testing.h"

namespace {

using zrpti::testing::countOccurrences;
using zrpti::testing::EnvChanges;
using zrpti::testing::runChild;

// Prints whether the gate is closed, twice, so a second test in the same
// process is seen to print nothing more.
ZRPTI_CHILD(GateProbe) {
  std::printf("closed=%d\n", zrpti::gateClosed() ? 1 : 0);
  std::printf("closed=%d\n", zrpti::gateClosed() ? 1 : 0);
  return 0;
}

TEST(Gate, EnvironmentCases) {
  struct Case {
    const char* target;   // ZRTX_TARGET_INIT, null: unset
    const char* version;  // TAVU_ZRTX_PROTO_VERSION, null: unset
    bool closed;
    size_t lines;  // "zrTracer is attached" lines
  };
  const Case cases[] = {
      {nullptr, nullptr, false, 0}, {"true", nullptr, true, 1},
      {"1", nullptr, true, 1},      {"TRUE", nullptr, false, 0},  // comparisons are case-sensitive
      {"yes", nullptr, false, 0},   {"", nullptr, false, 0},
      {"true ", nullptr, false, 0},                          // whole-string
      {nullptr, "0", false, 0},     {nullptr, "", true, 1},  // empty is not "0"
      {nullptr, "3", true, 1},      {"true", "2", true, 2},  // each matching test prints its line
      {"1", "0", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("target=") + (c.target ? c.target : "<unset>") +
                 " version=" + (c.version ? c.version : "<unset>"));
    EnvChanges env = {
        {"ZRTX_TARGET_INIT", c.target ? std::optional<std::string>(c.target) : std::nullopt},
        {"TAVU_ZRTX_PROTO_VERSION",
         c.version ? std::optional<std::string>(c.version) : std::nullopt},
    };
    auto result = runChild("GateProbe", env);
    ASSERT_TRUE(result.exited);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string expected = c.closed ? "closed=1\nclosed=1\n" : "closed=0\nclosed=0\n";
    EXPECT_EQ(countOccurrences(result.out, "zrTracer is attached\n"), c.lines);
    EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
  }
}

ZRPTI_CHILD(GateInitState) {
  // Unattached: the stored state alone opens and closes the gate.
  int before = zrpti::gateClosed();
  zrpti::tracerInitStateSet(1);
  int set = zrpti::gateClosed();
  zrpti::tracerInitStateSet(0);
  int cleared = zrpti::gateClosed();
  std::printf("%d%d%d\n", before, set, cleared);
  return 0;
}

TEST(Gate, TracerInitStateTogglesTheGate) {
  auto result = runChild("GateInitState", {{"ZRTX_TARGET_INIT", std::nullopt},
                                           {"TAVU_ZRTX_PROTO_VERSION", std::nullopt}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "010\n");
}

ZRPTI_CHILD(GateAttachedIgnoresInitState) {
  zrpti::tracerInitStateSet(0);
  std::printf("closed=%d\n", zrpti::gateClosed() ? 1 : 0);
  return 0;
}

TEST(Gate, AttachedStaysClosedWhenStateIsZero) {
  auto result = runChild("GateAttachedIgnoresInitState", {{"ZRTX_TARGET_INIT", "1"}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("closed=1"), std::string::npos);
}

TEST(Gate, TracerInitStateSetExportReturnsSuccess) {
  EXPECT_EQ(zrptiTracerInitStateSet(0), ZRPTI_SUCCESS);
}

}  // namespace

namespace {

ZRPTI_CHILD(GateConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::atomic<int> closed{0};
  for (int i = 0; i < 16; ++i) threads.emplace_back([&] { closed += zrpti::gateClosed(); });
  for (auto& t : threads) t.join();
  std::printf("closed=%d\n", closed.load());
  return 0;
}

TEST(Gate, ConcurrentFirstUseTestsOnce) {
  auto result = runChild("GateConcurrentFirstUse",
                         {{"ZRTX_TARGET_INIT", "true"}, {"TAVU_ZRTX_PROTO_VERSION", "1"}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(countOccurrences(result.out, "zrTracer is attached\n"), 2u);
  EXPECT_NE(result.out.find("closed=16"), std::string::npos);
}

}  // namespace
