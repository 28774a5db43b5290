// fork with the trace tool on: a child forked from a traced program exits
// normally and leaves a complete document of its own, holding only its own
// events, while the parent's document stays whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fork_test_util.h"
#include "trace_checker.h"
#include "tracetool_test_util.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_activity.h"
#include "zrpti_testing.h"

namespace {

using zrpti::testing::TempDir;
using zrpti::testing::TraceCheck;

constexpr uint32_t kZrMemcpyAsync = 119;
constexpr uint32_t kZrMemsetAsync = 147;
constexpr int kParentCalls = 5;

void calls(uint32_t cbid, int count) {
  for (int i = 0; i < count; ++i) zrsimApiCall(cbid, nullptr, nullptr, 0, nullptr, nullptr);
}

// The parent traces copies before and after the fork, and has its first
// ones written (their lanes named in its document) before it; the child as
// many sets as FORK_CHILD_CALLS says, then returns from its body (exit
// handlers run).
ZRPTI_CHILD(ForkedChildExits) {
  std::printf("pid %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  calls(kZrMemcpyAsync, kParentCalls - 1);
  zrptiActivityFlushAll(1);
  const int childCalls = std::atoi(std::getenv("FORK_CHILD_CALLS"));
  const auto child = zrpti::testing::runForked([childCalls] {
    calls(kZrMemsetAsync, childCalls);
    return 0;
  });
  if (!child.ok()) {
    std::fprintf(stderr, "forked child: %s\n", child.describe().c_str());
    return 1;
  }
  calls(kZrMemcpyAsync, 1);
  zrsimTearDown();
  return 0;
}

size_t countApi(const TraceCheck& check, const std::string& name) {
  size_t n = 0;
  for (const Json::Value& event : check.events())
    n += event["ph"].asString() == "X" && event["pid"].asInt() == 1 &&
         event["name"].asString() == name;
  return n;
}

TEST(TraceToolFork, ChildExitsWithItsOwnCompleteDocument) {
  ZRPTI_SKIP_IF_CHILD_THREADS_HANG();
  struct Case {
    const char* what;
    int childCalls;
  };
  const Case cases[] = {
      {"child that traces", 4},
      {"child that traces nothing: metadata only", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto result = zrpti::testing::runChild(
        "ForkedChildExits", {{"ZRANALYZER_RECORD_DIR", dir.path()},
                             {"KQ_TRACER_ENABLED", "ON"},
                             {"FORK_CHILD_CALLS", std::to_string(c.childCalls)}});
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;
    int pid = 0;
    ASSERT_EQ(std::sscanf(result.out.c_str(), "pid %d", &pid), 1) << result.out;

    const std::string parentName = "kq_tracer_log." + std::to_string(pid) + ".json";
    std::string parentText, childText;
    size_t documents = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      ++documents;
      const std::string name = entry.path().filename().string();
      (name == parentName ? parentText : childText) =
          zrpti::testing::readFile(entry.path().string());
      EXPECT_TRUE(name.starts_with("kq_tracer_log.") && name.ends_with(".json")) << name;
    }
    ASSERT_EQ(documents, 2u) << "one document per process";

    for (const std::string* text : {&parentText, &childText}) {
      const TraceCheck check = zrpti::testing::checkTraceDocument(*text);
      ASSERT_TRUE(check.ok()) << check.describe();
      EXPECT_TRUE(text->ends_with("\t]\n}"));
      EXPECT_EQ(zrpti::testing::countOccurrences(*text, "\t]\n}"), 1u);
      EXPECT_EQ(check.events()[0]["name"].asString(), "process_name");
      // The child names its own lanes, though the parent had named the same groups.
      EXPECT_EQ(zrpti::testing::unnamedLanes(check.events()), std::vector<std::string>());
    }
    const TraceCheck parent = zrpti::testing::checkTraceDocument(parentText);
    const TraceCheck child = zrpti::testing::checkTraceDocument(childText);
    EXPECT_EQ(countApi(parent, "zrMemcpyAsync"), static_cast<size_t>(kParentCalls));
    EXPECT_EQ(countApi(parent, "zrMemsetAsync"), 0u);
    EXPECT_EQ(countApi(child, "zrMemsetAsync"), static_cast<size_t>(c.childCalls));
    EXPECT_EQ(countApi(child, "zrMemcpyAsync"), 0u) << "the parent's records are the parent's";
    if (c.childCalls == 0) {
      EXPECT_EQ(child.events().size(), 1u);
    }
  }
}

}  // namespace
