// A program that registers buffer callbacks of its own with the trace tool on:
// only a registration that takes effect marks the trace incomplete, each
// document (a forked child's too) holds the mark at most once, and nothing
// follows a document's closing piece.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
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

constexpr uint32_t kZrMemcpyAsync = 119;
constexpr char kNote[] = "\"trace_incomplete\"";
constexpr char kClosing[] = "\t]\n}";

void ownRequest(uint8_t**, size_t*, size_t*) {}  // gives no buffer: the records are dropped
void ownComplete(ZRctx_st*, uint32_t, uint8_t*, size_t, size_t) {}

void copies(int count) {
  for (int i = 0; i < count; ++i)
    zrsimApiCall(kZrMemcpyAsync, nullptr, nullptr, 0, nullptr, nullptr);
}

bool registerOwn() {
  return zrptiActivityRegisterCallbacks(&ownRequest, &ownComplete) == ZRPTI_SUCCESS;
}

ZRPTI_CHILD(RefusedRegistration) {
  copies(2);
  if (zrptiActivityRegisterCallbacks(&ownRequest, nullptr) != ZRPTI_ERROR_INVALID_PARAMETER)
    return 2;
  copies(2);  // still the tool's
  zrsimTearDown();
  return 0;
}

ZRPTI_CHILD(Replaced) {
  copies(2);
  // The tool's buffer comes back to it first: one still out would go to the
  // program's completed callback, as every buffer out at a registration does.
  zrptiActivityFlushAll(1);
  if (!registerOwn()) return 2;
  copies(2);  // the program's
  zrsimTearDown();
  return 0;
}

ZRPTI_CHILD(ReplacedAfterTearDown) {
  copies(2);
  zrsimTearDown();
  return registerOwn() ? 0 : 2;
}

// The child's first write into its own document is the note.
ZRPTI_CHILD(ForkedChildReplaces) {
  std::printf("pid %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  copies(2);
  zrptiActivityFlushAll(1);
  const auto child = zrpti::testing::runForked([] {
    if (!registerOwn()) return 2;
    copies(2);
    return 0;  // the exit handlers tear the runtime down
  });
  if (!child.ok()) {
    std::fprintf(stderr, "forked child: %s\n", child.describe().c_str());
    return 1;
  }
  zrsimTearDown();
  return 0;
}

struct Document {
  std::string name;
  std::string text;
};

// The documents the child leaves; `out` gets what it printed.
std::vector<Document> runTraced(const char* child, const TempDir& dir, std::string* out = nullptr) {
  const auto result = zrpti::testing::runChild(
      child, {{"ZRANALYZER_RECORD_DIR", dir.path()}, {"KQ_TRACER_ENABLED", "ON"}});
  EXPECT_TRUE(result.exited && result.exitCode == 0) << result.exitCode << "\n" << result.err;
  if (out != nullptr) *out = result.out;
  std::vector<Document> documents;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    documents.push_back(
        {entry.path().filename().string(), zrpti::testing::readFile(entry.path().string())});
  return documents;
}

void expectClosedWithNotes(const std::string& text, size_t notes) {
  const auto check = zrpti::testing::checkTraceDocument(text);
  EXPECT_TRUE(check.ok()) << check.describe();
  EXPECT_TRUE(text.ends_with(kClosing)) << "nothing after the closing piece";
  EXPECT_EQ(zrpti::testing::countOccurrences(text, kClosing), 1u);
  EXPECT_EQ(zrpti::testing::countOccurrences(text, kNote), notes);
}

TEST(TraceToolCallbacksReplaced, OnlyARegistrationThatTakesEffectMarksTheTrace) {
  struct Case {
    const char* child;
    size_t notes;
  };
  const Case cases[] = {
      {"RefusedRegistration", 0},
      {"Replaced", 1},
      // The program's registration comes after the document was closed.
      {"ReplacedAfterTearDown", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child);
    TempDir dir;
    const std::vector<Document> documents = runTraced(c.child, dir);
    ASSERT_EQ(documents.size(), 1u);
    expectClosedWithNotes(documents[0].text, c.notes);
  }
}

TEST(TraceToolCallbacksReplaced, ForkedChildWhoseFirstWriteIsTheNoteHoldsItOnce) {
  ZRPTI_SKIP_IF_CHILD_THREADS_HANG();
  TempDir dir;
  std::string out;
  const std::vector<Document> documents = runTraced("ForkedChildReplaces", dir, &out);
  int pid = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "pid %d", &pid), 1) << out;
  ASSERT_EQ(documents.size(), 2u) << "one document per process";
  for (const Document& d : documents) {
    SCOPED_TRACE(d.name);
    // The parent's trace is whole; the child's misses what its program took.
    const bool parent = d.name == "kq_tracer_log." + std::to_string(pid) + ".json";
    expectClosedWithNotes(d.text, parent ? 0 : 1);
  }
}

}  // namespace
