// The trace tool's configuration and filter files: which documents switch
// which kinds, and which names the filter keeps.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fake_activity_api.h"
#include "tracetool/kq_tracer_api_plugin.h"
#include "tracetool/kq_tracer_api_testing.h"
#include "tracetool_test_util.h"
#include "zrpti_testing.h"

namespace {

using zrpti::testing::FakeActivityApi;
using zrpti::testing::LogCapture;
using zrpti::testing::TempDir;
using zrpti::tracetool::zrActivity;

// Each test starts from a reset tool with the fake activity API installed and ends with another
// reset, so switched kinds, registrations and the filter never carry from one test into the next.
// The fake records every register, enable and disable call the tool makes.
class TraceToolConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    zrpti::tracetool::testing::ResetForTesting();
    fake.install();
  }
  void TearDown() override { zrpti::tracetool::testing::ResetForTesting(); }

  // Every call goes to the one shared instance, which is why SetUp, TearDown and each case loop
  // reset it.
  zrActivity& tool() { return *zrActivity::getInstance(); }

  std::set<int> kindsOn() {
    std::set<int> on;
    // Scans kinds 0 through 60, wider than the 1 to 55 the all-kinds form touches, so a kind
    // switched on outside that range, such as 0 or 56, would show up in the set.
    for (int kind = 0; kind <= 60; ++kind)
      if (tool().kindIsOn(kind)) on.insert(kind);
    return on;
  }

  FakeActivityApi fake;
  LogCapture log;
  TempDir dir;
};

// "prefix:from prefix:from+1 ... prefix:to"
std::string everyKind(const char* prefix) {
  // For "enable" this gives "enable:1 enable:2 ... enable:55", the journal the fake keeps when the
  // tool switches every kind in ascending order.
  std::string text;
  for (int kind = 1; kind <= 55; ++kind)
    text += (text.empty() ? "" : " ") + std::string(prefix) + ":" + std::to_string(kind);
  return text;
}

std::set<int> allKindsBut(std::set<int> refused) {
  // The kinds left on after the all-kinds form when the fake refuses some: allKindsBut({6}) holds
  // 1 to 5 and 7 to 55, 54 kinds.
  std::set<int> on;
  for (int kind = 1; kind <= 55; ++kind)
    if (!refused.count(kind)) on.insert(kind);
  return on;
}

// One configuration file and what must follow from it: the return value, the fake's journal of
// calls, the kinds on afterwards, and a log line counted at the given level.
struct FileCase {
  const char* name;
  std::string document;
  int result;
  std::string calls;
  std::set<int> on;
  const char* line;  // a log line that must appear, or null
  unsigned level;
};

// Shared prefix of the line every rejected file logs; the cases count it at level 4.
constexpr char kParseFailed[] = "fail to parse config file [";

TEST_F(TraceToolConfig, ConfigurationFilesCauseExactlyTheirSwitches) {
  // Set once before the loop and never cleared by it, so the fake refuses kind 6 in every case:
  // that is why 6 is missing from the kinds on in the refused-kind and all-kinds cases while the
  // journal still shows enable:6.
  fake.enableResults = {{6, ZRPTI_ERROR_INVALID_KIND}};
  // As the cases show, only the exact action ENABLE switches on, and any other string, lower-case
  // enable or OFF, switches off. Callbacks are registered once, before the first enable, and not
  // at all for a file that only switches off. A repeated kind, or one already off, is logged at
  // level 1 and calls nothing. Kinds of 2^31 and above, negative or fractional kinds are rejected
  // like a parse failure.
  const FileCase cases[] = {
      {"listed kinds, registered once before the first",
       R"({"activity" : [{"action":"ENABLE","kind":[1,2,4,5,10,51]}]})",
       0,
       "register enable:1 enable:2 enable:4 enable:5 enable:10 enable:51",
       {1, 2, 4, 5, 10, 51},
       nullptr,
       0},
      {"a kind listed twice",
       R"({"activity":[{"action":"ENABLE","kind":[5,5]}]})",
       0,
       "register enable:5",
       {5},
       "Requirement alread satisfied for kind[5]",
       1},
      {"lower-case action switches off",
       R"({"activity":[{"action":"ENABLE","kind":[1]},{"action":"enable","kind":[1]}]})",
       0,
       "register enable:1 disable:1",
       {},
       nullptr,
       0},
      {"on, off, on again",
       R"({"activity":[{"action":"ENABLE","kind":[1]},{"action":"OFF","kind":[1]},)"
       R"({"action":"ENABLE","kind":[1]}]})",
       0,
       "register enable:1 disable:1 enable:1",
       {1},
       nullptr,
       0},
      {"switching off kinds that are off calls nothing",
       R"({"activity":[{"action":"DISABLE","kind":[0,56,7]}]})",
       0,
       "",
       {},
       "Requirement alread satisfied for kind[56]",
       1},
      {"a refused kind stays off",
       R"({"activity":[{"action":"ENABLE","kind":[6,1]}]})",
       0,
       "register enable:6 enable:1",
       {1},
       nullptr,
       0},
      // The all-kinds form registers the callbacks first, like the listed form.
      {"no kind member: every kind", R"({"activity":[{"action":"ENABLE"}]})", 0,
       "register " + everyKind("enable"), allKindsBut({6}), nullptr, 0},
      {"empty kind list: every kind", R"({"activity":[{"action":"ENABLE","kind":[]}]})", 0,
       "register " + everyKind("enable"), allKindsBut({6}), nullptr, 0},
      {"every kind off registers nothing",
       R"({"activity":[{"action":"DISABLE"}]})",
       0,
       everyKind("disable"),
       {},
       nullptr,
       0},
      {"empty activity array", R"({"activity":[]})", 0, "", {}, nullptr, 0},
      {"no activity member",
       R"({"kind":[1]})",
       -1,
       "",
       {},
       "no callback configuration found in",
       1},
      {"not JSON", R"({"activity": [)", -1, "", {}, kParseFailed, 4},
      {"nesting beyond the reader's limit",
       "{\"activity\":" + std::string(5000, '['),
       -1,
       "",
       {},
       kParseFailed,
       4},
      // Malformed shapes are rejected whole: nothing before the fault is switched.
      {"root is an array", R"([{"action":"ENABLE","kind":[1]}])", -1, "", {}, kParseFailed, 4},
      {"activity is an object", R"({"activity":{"action":"ENABLE"}})", -1, "", {}, kParseFailed, 4},
      {"entry is a number",
       R"({"activity":[{"action":"ENABLE","kind":[1]},5]})",
       -1,
       "",
       {},
       kParseFailed,
       4},
      {"action is a number",
       R"({"activity":[{"action":1,"kind":[1]}]})",
       -1,
       "",
       {},
       kParseFailed,
       4},
      {"action is missing", R"({"activity":[{"kind":[1]}]})", -1, "", {}, kParseFailed, 4},
      {"kind is a number",
       R"({"activity":[{"action":"ENABLE","kind":1}]})",
       -1,
       "",
       {},
       kParseFailed,
       4},
      {"kind element is a string",
       R"({"activity":[{"action":"ENABLE","kind":[1,"2"]}]})",
       -1,
       "",
       {},
       kParseFailed,
       4},
      {"kind above 32 bits",
       R"({"activity":[{"action":"ENABLE","kind":[1,4294967297]}]})",
       -1,
       "",
       {},
       kParseFailed,
       4},
      {"kind 2^31",
       R"({"activity":[{"action":"ENABLE","kind":[2147483648]}]})",
       -1,
       "",
       {},
       kParseFailed,
       4},
      {"negative kind",
       R"({"activity":[{"action":"ENABLE","kind":[-1]}]})",
       -1,
       "",
       {},
       kParseFailed,
       4},
      {"fractional kind",
       R"({"activity":[{"action":"ENABLE","kind":[1.5]}]})",
       -1,
       "",
       {},
       kParseFailed,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset, clear and rewrite the same file name each time, so one case's switches, calls and log
    // lines never count toward the next.
    zrpti::tracetool::testing::ResetForTesting();
    fake.calls.clear();
    log.clear();
    const std::string path = dir.write("config.json", c.document);
    // Returns 0 when the file was applied and -1 when it was rejected; on -1 the journal must be
    // empty, so nothing before the faulty entry was switched.
    EXPECT_EQ(tool().updateConfigAccordingFile(path), c.result);
    EXPECT_EQ(fake.journal(), c.calls);
    EXPECT_EQ(kindsOn(), c.on);
    // Exactly one matching line: a line logged twice, or at another level, fails the case.
    if (c.line != nullptr) {
      EXPECT_EQ(log.count(c.line, c.level), 1u);
    }
  }
}

TEST_F(TraceToolConfig, UnopenableConfigurationFileIsAParseFailure) {
  // A path that cannot be opened is handled like a file that does not parse: -1, one level-4 line
  // and no call to the activity API.
  EXPECT_EQ(tool().updateConfigAccordingFile(dir.path() + "/missing.json"), -1);
  EXPECT_EQ(log.count(kParseFailed, 4), 1u);
  EXPECT_EQ(fake.journal(), "");
}

// Like FileCase but for text handed in directly; its line, when given, is counted at level 3.
struct TextCase {
  const char* name;
  std::string text;
  int result;
  std::string calls;
  const char* line;
};

TEST_F(TraceToolConfig, ConfigurationTexts) {
  // The string form differs from the file form in its log: a shape fault logs "invalid config
  // string:" at level 3, while text that does not parse at all, including 5000 nested brackets,
  // returns -1 without that line, as the else branch checks. A comment before the document is
  // accepted.
  const TextCase cases[] = {
      {"the default text", zrpti::tracetool::kDefaultConfig, 0,
       "register enable:1 enable:2 enable:4 enable:5 enable:10 enable:51", nullptr},
      {"comments are allowed", "// built in\n{\"activity\":[{\"action\":\"ENABLE\",\"kind\":[5]}]}",
       0, "register enable:5", nullptr},
      {"not JSON: no line", "{", -1, "", nullptr},
      {"nesting beyond the reader's limit", std::string(5000, '['), -1, "", nullptr},
      {"no activity member", R"({"activities":[]})", -1, "", "invalid config string:"},
      {"root is an array", R"([1])", -1, "", "invalid config string:"},
      {"kind element is a string", R"({"activity":[{"action":"ENABLE","kind":[1,"x"]}]})", -1, "",
       "invalid config string:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zrpti::tracetool::testing::ResetForTesting();
    fake.calls.clear();
    log.clear();
    EXPECT_EQ(tool().updateConfigAccordingString(c.text), c.result);
    EXPECT_EQ(fake.journal(), c.calls);
    if (c.line != nullptr) {
      EXPECT_EQ(log.count(c.line, 3), 1u);
    } else {
      EXPECT_EQ(log.count("invalid config string"), 0u);
    }
  }
}

TEST_F(TraceToolConfig, RefusedCallbackRegistrationIsRetriedBeforeTheNextEnable) {
  // Only the first registration is refused. The tool still enables kind 1, then registers again
  // before kind 2; once a registration succeeds it is not repeated before kind 3, and the whole
  // update still returns 0.
  fake.registerResults = {ZRPTI_ERROR_INVALID_PARAMETER};
  EXPECT_EQ(
      tool().updateConfigAccordingString(R"({"activity":[{"action":"ENABLE","kind":[1,2,3]}]})"),
      0);
  EXPECT_EQ(fake.journal(), "register(refused) enable:1 register enable:2 enable:3");
}

TEST_F(TraceToolConfig, ConfigurationFileFirstSwitchesOffWhatWasOn) {
  // Switches on kinds 1, 2, 4, 5, 10 and 51 first, so the file below has something to switch off.
  ASSERT_EQ(tool().updateConfigAccordingString(zrpti::tracetool::kDefaultConfig), 0);
  fake.calls.clear();
  fake.disableResults = {{4, ZRPTI_ERROR_INVALID_KIND}};
  const std::string path = dir.write("c.json", R"({"activity":[{"action":"ENABLE","kind":[1]}]})");

  // A file update first switches off every kind that is on, then applies the file. With the
  // disable of kind 4 refused, 4 stays on next to the file's kind 1, giving {1, 4}, and the
  // refusal is logged at level 3.
  EXPECT_EQ(tool().updateConfigAccordingFile(path), 0);
  // Ascending kind order; a refused disable keeps its kind on.
  EXPECT_EQ(fake.journal(),
            "disable:1 disable:2 disable:4 disable:5 disable:10 disable:51 enable:1");
  EXPECT_EQ(log.count("Disable activity kind 4 failed", 3), 1u);
  EXPECT_EQ(kindsOn(), (std::set<int>{1, 4}));
}

TEST_F(TraceToolConfig, KindStateBookkeeping) {
  // Kinds outside 1 to 55 are logged at level 4 and get no entry in the context map.
  tool().kindEnableStateUpdate(true, 0, 0);
  tool().kindEnableStateUpdate(true, 56, 0);
  EXPECT_EQ(log.count("Unrecognized activity kind 0", 4), 1u);
  EXPECT_EQ(log.count("Unrecognized activity kind 56", 4), 1u);
  EXPECT_TRUE(tool().kindContexts().empty());

  tool().kindEnableStateUpdate(true, 7, 0);
  // A second switch-on of kind 7 is logged at level 1 and does not add its context again: the list
  // still holds one 0.
  tool().kindEnableStateUpdate(true, 7, 0);
  EXPECT_EQ(log.count("activity kind 7 state is already 1", 1), 1u);
  EXPECT_EQ(tool().kindContexts().at(7), (std::list<uint64_t>{0}));

  tool().kindEnableStateUpdate(false, 7, 0);
  EXPECT_FALSE(tool().kindIsOn(7));
  // Switching off keeps the kind's entry, with an empty list.
  ASSERT_EQ(tool().kindContexts().count(7), 1u);
  EXPECT_TRUE(tool().kindContexts().at(7).empty());
}

// ---- filter ---------------------------------------------------------------------------

struct FilterCase {
  const char* name;
  std::string document;
  int result;
  const char* line;
  unsigned level;
  bool filterIsNull;  // after the read
};

// Three outcomes: a filter with a mode string is kept even when the mode is not a known one; a
// mode that is missing or not a string returns -1 with a level-1 line but leaves the read filter
// in place; a file that does not parse or has the wrong shape returns -1 at level 4 and leaves the
// filter null.
TEST_F(TraceToolConfig, FilterFiles) {
  const FilterCase cases[] = {
      {"whitelist", R"({"mode":"whitelist","kernel":["k"],"runtime_api":[]})", 0, nullptr, 0,
       false},
      {"unknown mode is kept", R"({"mode":"Whitelist","kernel":["k"]})", 0, nullptr, 0, false},
      {"mode missing", R"({"kernel":["k"]})", -1, "unsupported filter mode found in", 1, false},
      {"mode is a number", R"({"mode":1,"kernel":["k"]})", -1, "unsupported filter mode found in",
       1, false},
      {"not JSON", R"({"mode":"whitelist","kernel":["k")", -1, "fail to parse filter file [", 4,
       true},
      {"root is an array", R"(["whitelist"])", -1, "fail to parse filter file [", 4, true},
      {"kernel is a string", R"({"mode":"whitelist","kernel":"k"})", -1,
       "fail to parse filter file [", 4, true},
      {"runtime_api holds a number", R"({"mode":"blacklist","runtime_api":["a",2]})", -1,
       "fail to parse filter file [", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zrpti::tracetool::testing::ResetForTesting();
    log.clear();
    const std::string path = dir.write("filter.json", c.document);
    EXPECT_EQ(tool().updateFilterAccordingFile(path), c.result);
    if (c.line != nullptr) {
      EXPECT_EQ(log.count(c.line, c.level), 1u);
    }
    EXPECT_EQ(tool().filter().isNull(), c.filterIsNull);
    // A null filter and one without a usable mode both keep every name, so a failed read never
    // drops events.
    if (c.result != 0) {
      // Whatever went wrong, nothing is filtered afterwards.
      EXPECT_TRUE(zrpti::tracetool::keepName(tool().filter(), "kernel", "k"));
      EXPECT_TRUE(zrpti::tracetool::keepName(tool().filter(), "kernel", "other"));
    }
  }
}

struct NameCase {
  const char* filter;
  const char* list;
  const char* name;
  bool keep;
};

TEST(TraceToolNameTest, KeepsAndDrops) {
  // A whitelist keeps only exact, case-sensitive matches, and its empty list keeps nothing, yet a
  // list missing from the filter keeps every name of that list. A blacklist drops exact matches
  // only, so zrMallocHost survives a zrMalloc entry. An unknown mode, no mode or a null filter
  // keeps everything.
  const NameCase cases[] = {
      {R"({"mode":"whitelist","kernel":["a","b"]})", "kernel", "b", true},
      {R"({"mode":"whitelist","kernel":["a","b"]})", "kernel", "c", false},
      {R"({"mode":"whitelist","kernel":["a"]})", "kernel", "A", false},          // case-sensitive
      {R"({"mode":"whitelist","kernel":["a"]})", "kernel", "a ", false},         // no trimming
      {R"({"mode":"whitelist","kernel":[]})", "kernel", "a", false},             // keeps nothing
      {R"({"mode":"whitelist","kernel":[]})", "runtime_api", "zrMalloc", true},  // no list
      {R"({"mode":"blacklist","runtime_api":["zrMalloc"]})", "runtime_api", "zrMalloc", false},
      {R"({"mode":"blacklist","runtime_api":["zrMalloc"]})", "runtime_api", "zrMallocHost", true},
      {R"({"mode":"blacklist","runtime_api":[]})", "runtime_api", "zrFree", true},
      {R"({"mode":"Whitelist","kernel":["a"]})", "kernel", "z", true},  // unknown mode
      {R"({"kernel":["a"]})", "kernel", "z", true},                     // no mode
      {"null", "kernel", "z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " " + c.list + " " + c.name);
    Json::Value filter;
    ASSERT_TRUE(Json::Reader().parse(c.filter, filter));
    // A non-const Json::Value's operator[] inserts a null member for a missing key, so comparing
    // with this copy catches a lookup that would grow the filter as a side effect.
    const Json::Value before = filter;
    EXPECT_EQ(zrpti::tracetool::keepName(filter, c.list, c.name), c.keep);
    EXPECT_EQ(filter, before) << "the name test must not add members";
  }
}

}  // namespace
