// The trace tool's start-up, buffer callbacks and shutdown, against recorders
// in place of the library's activity exports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_activity_api.h"
#include "fork_test_util.h"
#include "trace_checker.h"
#include "tracetool/kq_tracer_api_plugin.h"
#include "tracetool/kq_tracer_api_testing.h"
#include "tracetool_test_util.h"
#include "zrpti_testing.h"

namespace {

using zrpti::testing::FakeActivityApi;
using zrpti::testing::LogCapture;
using zrpti::testing::RecordBuffer;
using zrpti::testing::TempDir;
namespace tt = zrpti::tracetool;

// The journal a default start-up leaves in the fake: one registration, then an enable for each of
// six activity kinds, by number; tests append " hook" once the tear-down hook is registered.
constexpr char kDefaultCalls[] = "register enable:1 enable:2 enable:4 enable:5 enable:10 enable:51";

// The document's path is the record directory plus this process's pid, read at call time, so a
// forked child's call names the child's own file.
std::string recordingIn(const std::string& dir) {
  return dir + "/kq_tracer_log." + std::to_string(getpid()) + ".json";
}

// Start and end derive from the correlation id, so records never overlap and sort by id: id 3
// gives start 30 and end 35, id 4 gives 40 and 45.
ZRpti_ActivityAPI apiRecord(uint32_t correlationId) {
  ZRpti_ActivityAPI r{};
  r.kind = ZRPTI_ACTIVITY_KIND_RUNTIME;
  r.cbid = 1;
  r.start = correlationId * 10;
  r.end = correlationId * 10 + 5;
  r.correlationId = correlationId;
  return r;
}

// Each test starts from a reset tool, with the fake installed in place of the library's exports
// and the recording aimed at a fresh directory.
class TraceToolLifecycle : public ::testing::Test {
 protected:
  // The switch is set and the config, filter and backlog variables are cleared, so a test sees the
  // defaults unless it sets one itself.
  void SetUp() override {
    tt::testing::ResetForTesting();
    fake.install();
    setenv("ZRANALYZER_RECORD_DIR", dir.path().c_str(), 1);
    setenv("KQ_TRACER_ENABLED", "ON", 1);
    unsetenv("KQ_TRACER_CONFIG_FILE");
    unsetenv("KQ_TRACER_FILTER_FILE");
    unsetenv(tt::kMaxPendingEnv);
  }
  // Resetting again and unsetting the switch keeps a test's tool state and environment from
  // reaching the next test.
  void TearDown() override {
    tt::testing::ResetForTesting();
    unsetenv("KQ_TRACER_ENABLED");
  }

  std::string recording() const { return zrpti::testing::readFile(recordingIn(dir.path())); }
  bool recordingExists() const { return std::filesystem::exists(recordingIn(dir.path())); }

  // A buffer from the tool's own request callback, filled with `records`.
  uint8_t* requestBuffer(RecordBuffer& records, size_t& validSize) {
    uint8_t* buffer = nullptr;
    size_t size = 0;
    size_t maxRecords = 99;
    // maxRecords is preset to 99 so that the expected 0 shows the callback wrote it rather than
    // leaving it alone.
    tt::_BufferRequest(&buffer, &size, &maxRecords);
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(size, 32768u);
    EXPECT_EQ(maxRecords, 0u);
    std::memcpy(buffer, records.data(), records.size());
    validSize = records.size();
    return buffer;
  }

  // A buffer from the tool's request callback holding one runtime record,
  // completed at once.
  void completeOneRecord(uint32_t correlationId, uint32_t streamId = 0) {
    RecordBuffer records;
    records.add(apiRecord(correlationId));
    size_t valid = 0;
    uint8_t* buffer = requestBuffer(records, valid);
    // The buffer's full 32768 bytes are passed as its size, with only the copied records counted
    // as valid; the stream id goes straight to the tool.
    tt::_BufferComplete(nullptr, streamId, buffer, 32768, valid);
  }

  // The fake journals each call the tool makes into the library, log keeps each line with its
  // level, and dir holds the recording.
  FakeActivityApi fake;
  LogCapture log;
  TempDir dir;
};

// Level-4 lines are the mistakes the default log level shows, so this counts what a user would
// see.
size_t levelFourLines(const LogCapture& log) {
  size_t n = 0;
  for (const auto& line : log.lines()) n += line.level == 4;
  return n;
}

TEST_F(TraceToolLifecycle, StaysOffUnlessTheSwitchIsExactlyON) {
  // The switch must be exactly "ON": lower case, a trailing space, empty, "1" and "ONN" all leave
  // no recording, no library call and no log line.
  for (const char* value :
       {static_cast<const char*>(nullptr), "on", "ON ", "1", "", "OFF", "ONN"}) {
    SCOPED_TRACE(value ? std::string("\"") + value + "\"" : "unset");
    if (value)
      setenv("KQ_TRACER_ENABLED", value, 1);
    else
      unsetenv("KQ_TRACER_ENABLED");
    tt::kq_tracer_driver_init(true);
    EXPECT_FALSE(recordingExists());
    EXPECT_EQ(fake.journal(), "");
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(TraceToolLifecycle, DefaultStartUp) {
  tt::kq_tracer_driver_init(true);
  EXPECT_EQ(fake.journal(), std::string(kDefaultCalls) + " hook");
  EXPECT_EQ(log.count("tracer config file not exist, use default configurations for ZRPTI!!!", 3),
            1u);
  // Right after start-up the recording holds only the head piece; events come with completed
  // buffers.
  EXPECT_EQ(recording(), tt::headPiece());
  // The hook the fake stores is the tool's own shutdown, so whatever calls the hook runs
  // kq_tracer_driver_deinit.
  EXPECT_EQ(fake.tearDownHook, &tt::kq_tracer_driver_deinit);

  // A second start-up changes nothing.
  tt::kq_tracer_driver_init(true);
  // A second start-up makes no library call and writes nothing more.
  EXPECT_EQ(fake.journal(), std::string(kDefaultCalls) + " hook");
  EXPECT_EQ(recording(), tt::headPiece());
}

TEST_F(TraceToolLifecycle, NamedFilesAreReadFilterFirst) {
  // The filter is a blacklist; the config enables kind 5 alone.
  const std::string filter = dir.write("filter.json", R"({"mode":"blacklist","kernel":["k"]})");
  const std::string config =
      dir.write("config.json", R"({"activity":[{"action":"ENABLE","kind":[5]}]})");
  setenv("KQ_TRACER_FILTER_FILE", filter.c_str(), 1);
  setenv("KQ_TRACER_CONFIG_FILE", config.c_str(), 1);
  tt::kq_tracer_driver_init(true);

  // Only enable:5 appears, so a config's activity list replaces the default kinds rather than
  // adding to them.
  EXPECT_EQ(fake.journal(), "register enable:5 hook");
  EXPECT_EQ(tt::zrActivity::getInstance()->filter()["mode"].asString(), "blacklist");
  std::vector<std::string> info;
  // Level-2 lines are cut after their first ": " to compare texts; the expected order shows the
  // filter is read and applied before the config file is named.
  for (const auto& line : log.lines())
    if (line.level == 2) info.push_back(line.text.substr(line.text.find(": ") + 2));
  const std::vector<std::string> expected = {"filter_file:" + filter + "\n",
                                             "filter file exist, config filter.\n",
                                             "config_file:" + config + "\n"};
  EXPECT_EQ(info, expected);
}

// A file named and not read is a mistake the default log level shows (a
// level-4 line with the path and the reason); an empty value names no file.
// Only regular files are read: opening a FIFO that nobody writes would hold
// up the program while it loads the library.
TEST_F(TraceToolLifecycle, MissingFilesFallBack) {
  const std::string missing = dir.path() + "/nowhere.json";
  const std::string unreadable = dir.write("unreadable.json", "{}");
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  const std::string fifo = dir.path() + "/fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Root reads a file with no permission bits, so the not-readable case is skipped for root.
  const bool rootReadsAnyway = geteuid() == 0;
  struct Case {
    const char* name;
    std::string path;
    const char* reason;  // null: no level-4 line
  };
  const Case cases[] = {
      {"missing", missing, "No such file or directory"},
      {"not readable", unreadable, rootReadsAnyway ? nullptr : "Permission denied"},
      {"a FIFO nobody writes", fifo, "not a regular file"},
      {"a directory", dir.path(), "not a regular file"},
      {"empty", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path == unreadable && rootReadsAnyway) continue;  // root opens it all the same
    // Each case needs a first start-up, so tool state, log and journal are reset every time.
    tt::testing::ResetForTesting();
    log.clear();
    fake.calls.clear();
    setenv("KQ_TRACER_FILTER_FILE", c.path.c_str(), 1);
    setenv("KQ_TRACER_CONFIG_FILE", c.path.c_str(), 1);
    tt::kq_tracer_driver_init(true);

    // The filter path is logged at level 2 even when empty or unreadable.
    EXPECT_EQ(log.count("filter_file:" + c.path, 2), 1u);
    EXPECT_EQ(log.count("filter file exist"), 0u);
    // No filter is kept for a file that was not read.
    EXPECT_TRUE(tt::zrActivity::getInstance()->filter().isNull());
    // The config fallback line names the path in parentheses, unlike the default start-up's line
    // without one.
    EXPECT_EQ(log.count("tracer config file(" + c.path +
                            ") not exist, use default configurations for ZRPTI!!!",
                        3),
              1u);
    EXPECT_EQ(fake.journal(), std::string(kDefaultCalls) + " hook");
    // An unreadable file yields two level-4 lines, one for the filter and one for the config; an
    // empty value yields none.
    const size_t shown = c.reason != nullptr ? 1u : 0u;
    EXPECT_EQ(levelFourLines(log), 2 * shown);
    if (c.reason != nullptr) {
      EXPECT_EQ(log.count("filter file " + c.path + " cannot be read: " + c.reason +
                              "; nothing is filtered\n",
                          4),
                1u);
      EXPECT_EQ(log.count("config file " + c.path + " cannot be read: " + c.reason +
                              "; the default configuration applies\n",
                          4),
                1u);
    }
  }
}

TEST_F(TraceToolLifecycle, InvalidConfigurationGivesAMetadataOnlyDocument) {
  // A config that does not parse enables nothing and does not fall back to the default kinds,
  // unlike a missing file.
  setenv("KQ_TRACER_CONFIG_FILE", dir.write("config.json", "{ not json").c_str(), 1);
  tt::kq_tracer_driver_init(true);
  EXPECT_EQ(fake.journal(), "hook") << "nothing enabled, the default not applied";

  // Calling the stored hook runs the shutdown: a flush with flag 1, then finalize; the document
  // then holds only one metadata event.
  fake.tearDownHook();
  EXPECT_EQ(fake.journal(), "hook flush:1 finalize");
  const auto check = zrpti::testing::checkTraceDocument(recording());
  ASSERT_TRUE(check.ok()) << check.describe();
  ASSERT_EQ(check.events().size(), 1u);
  EXPECT_EQ(check.events()[0]["ph"].asString(), "M");
}

TEST_F(TraceToolLifecycle, ShutdownRunsOnce) {
  tt::kq_tracer_driver_init(true);
  fake.calls.clear();
  tt::kq_tracer_driver_deinit();
  tt::kq_tracer_driver_deinit();
  // The fake sees one flush and one finalize, and the closing piece is written once, even though
  // shutdown is called twice.
  EXPECT_EQ(fake.journal(), "flush:1 finalize");
  EXPECT_EQ(zrpti::testing::countOccurrences(recording(), tt::kClosingPiece), 1u);
  // Both calls log their in and out lines at level 1, so the once-only check sits between them.
  EXPECT_EQ(log.count("kq_tracer_driver_deinit in", 1), 2u);
  EXPECT_EQ(log.count("kq_tracer_driver_deinit out", 1), 2u);
}

TEST_F(TraceToolLifecycle, RefusalsAreLoggedAndTheToolGoesOn) {
  // The hook registration and the flush are made to fail with these error codes.
  fake.tearDownHookResult = ZRPTI_ERROR_INVALID_PARAMETER;
  fake.flushResult = ZRPTI_ERROR_INVALID_OPERATION;
  tt::kq_tracer_driver_init(true);
  // A failed registration is logged at level 4 with the error's name, and start-up goes on.
  EXPECT_EQ(log.count("activity register runtime tear down hook faild with ret "
                      "ZRPTI_ERROR_INVALID_PARAMETER",
                      4),
            1u);

  tt::kq_tracer_driver_deinit();
  EXPECT_EQ(
      log.count("flush activity record faild with flag 1, ret ZRPTI_ERROR_INVALID_OPERATION", 4),
      1u);
  // Shutdown still finalizes after the failed flush, and the document still checks out.
  EXPECT_EQ(fake.journal(), std::string(kDefaultCalls) + " hook flush:1 finalize");
  EXPECT_TRUE(zrpti::testing::checkTraceDocument(recording()).ok());
}

TEST_F(TraceToolLifecycle, CompletedBuffersAppendInOrder) {
  tt::kq_tracer_driver_init(true);
  fake.calls.clear();
  for (uint32_t b = 0; b < 3; ++b) {
    RecordBuffer records;
    // Buffer b holds ids 2b+1 and 2b+2: b=0 gives 1,2; b=1 gives 3,4; b=2 gives 5,6.
    records.add(apiRecord(2 * b + 1)).add(apiRecord(2 * b + 2));
    size_t valid = 0;
    uint8_t* buffer = requestBuffer(records, valid);
    tt::_BufferComplete(nullptr, 0, buffer, 32768, valid);  // frees the buffer
  }
  // Each completed buffer that converts to events queries the dropped count once.
  EXPECT_EQ(fake.journal(), "dropped:0 dropped:0 dropped:0");
  tt::kq_tracer_driver_deinit();
  EXPECT_EQ(log.count("trace write failed"), 0u);

  const auto check = zrpti::testing::checkTraceDocument(recording());
  ASSERT_TRUE(check.ok()) << check.describe();
  std::vector<uint32_t> ids;
  for (const Json::Value& event : check.events())
    if (event["ph"] == "X") ids.push_back(event["args"]["co_id"].asUInt());
  // The X events' co_id values run 1 to 6, so buffers are written in completion order and records
  // in buffer order.
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(TraceToolLifecycle, BuffersWithoutEventsWriteNothingAndQueryNothing) {
  tt::kq_tracer_driver_init(true);
  fake.calls.clear();
  RecordBuffer unconvertible;
  // These raw records convert to no event.
  unconvertible.addRaw(22, 8).addRaw(ZRPTI_ACTIVITY_KIND_MARKER, 56);
  size_t valid = 0;
  uint8_t* buffer = requestBuffer(unconvertible, valid);
  tt::_BufferComplete(nullptr, 0, buffer, 32768, valid);
  buffer = requestBuffer(unconvertible, valid);
  // A second buffer is completed with no valid bytes.
  tt::_BufferComplete(nullptr, 0, buffer, 32768, 0);  // empty
  // A null buffer of size 0 is also taken without a call or a write.
  tt::_BufferComplete(nullptr, 0, nullptr, 0, 0);
  // None of the three completions queries the dropped count, and the recording stays at the head
  // piece.
  EXPECT_EQ(fake.journal(), "");
  EXPECT_EQ(recording(), tt::headPiece());
}

TEST_F(TraceToolLifecycle, DroppedRecordsAreReported) {
  tt::kq_tracer_driver_init(true);
  fake.dropped = 3;
  // A nonzero dropped count is logged at level 3 for the completion.
  completeOneRecord(1, 5);
  EXPECT_EQ(log.count("Dropped 3 activity records", 3), 1u);

  fake.droppedResult = ZRPTI_ERROR_INVALID_PARAMETER;
  // When the query fails, the error is logged at level 4 and no count is logged or added.
  completeOneRecord(1, 5);
  EXPECT_EQ(log.count("ActivityGetNumDroppedRecords failed: ZRPTI_ERROR_INVALID_PARAMETER", 4), 1u);
  EXPECT_EQ(log.count("Dropped "), 1u) << "a failed query reports no count";

  fake.droppedResult = ZRPTI_SUCCESS;
  fake.dropped = 4;
  completeOneRecord(1, 5);
  // The shutdown adds up what the library reported, apart from what the tool refused.
  tt::kq_tracer_driver_deinit();
  EXPECT_EQ(
      log.count("the trace misses activity records: 7 dropped as the library reported; 0 "
                "were refused a buffer at the trace tool's bound of 64 MiB of pending buffers "
                "(KQ_TRACER_MAX_PENDING_MB)\n",
                4),
      1u);
}

TEST_F(TraceToolLifecycle, FailedWritesAreLoggedOnceAndTheToolGoesOn) {
  tt::kq_tracer_driver_init(true);
  // The recording's descriptor is made to lead to /dev/full: every later write
  // fails as on a full disk.
  const std::string file = recordingIn(dir.path());
  // After the redirect, every write to the recording fails with "No space left on device".
  ASSERT_TRUE(zrpti::testing::redirectToFullDevice(file));
  EXPECT_EQ(fake.journal(), std::string(kDefaultCalls) + " hook");
  RecordBuffer records;
  records.add(apiRecord(1));
  size_t valid = 0;
  for (int b = 0; b < 3; ++b) {
    uint8_t* buffer = requestBuffer(records, valid);
    tt::_BufferComplete(nullptr, 0, buffer, 32768, valid);
  }
  tt::kq_tracer_driver_deinit();

  const std::string line =
      "trace write failed: " + file + ": No space left on device; the trace is incomplete\n";
  EXPECT_EQ(log.count(line, 4), 1u);
  // Three buffer writes and the closing piece all fail, yet only the first failure is logged.
  EXPECT_EQ(levelFourLines(log), 1u) << "three buffers and the closing piece all failed";
  // Dropped-count queries, flush and finalize all still take place.
  EXPECT_EQ(fake.journal(),
            std::string(kDefaultCalls) + " hook dropped:0 dropped:0 dropped:0 flush:1 finalize");
}

TEST_F(TraceToolLifecycle, RecordingThatDoesNotOpenIsLoggedOnce) {
  // No directory can be made below a regular file, not even by root.
  const std::string plain = dir.path() + "/plain";
  // A regular file where a directory is needed keeps the record directory from being created, so
  // the recording cannot open.
  std::ofstream(plain) << "not a directory";
  setenv("ZRANALYZER_RECORD_DIR", (plain + "/missing").c_str(), 1);
  tt::kq_tracer_driver_init(true);
  RecordBuffer records;
  records.add(apiRecord(1));
  size_t valid = 0;
  uint8_t* buffer = requestBuffer(records, valid);
  tt::_BufferComplete(nullptr, 0, buffer, 32768, valid);
  tt::kq_tracer_driver_deinit();
  // The buffer and the closing piece both find no recording; one level-4 line covers the whole
  // run.
  EXPECT_EQ(log.count("trace write failed: the recording did not open; no trace is written\n", 4),
            1u);
  EXPECT_EQ(levelFourLines(log), 1u);
}

// ---- the backlog bound ------------------------------------------------------------------

TEST_F(TraceToolLifecycle, BacklogBoundRefusesBuffersUntilOneIsConverted) {
  // The backlog bound is set to 1 MiB.
  setenv(tt::kMaxPendingEnv, "1", 1);
  tt::kq_tracer_driver_init(true);
  const size_t fit = (size_t{1} << 20) / tt::kBufferAllocBytes;  // 31 buffers in 1 MiB
  std::vector<uint8_t*> held;
  for (size_t i = 0; i < fit; ++i) {
    uint8_t* buffer = nullptr;
    size_t size = 0;
    size_t maxRecords = 0;
    tt::_BufferRequest(&buffer, &size, &maxRecords);
    ASSERT_NE(buffer, nullptr) << i;
    held.push_back(buffer);
  }
  // Pending bytes count kBufferAllocBytes for each buffer handed out, not the 32768 bytes the
  // library is told.
  EXPECT_EQ(tt::testing::pendingBufferBytesForTesting(), fit * tt::kBufferAllocBytes);

  // Past the bound the out-parameters stay as the library preset them.
  uint8_t marker = 0;
  // A refused request leaves buffer, size and maxRecords as preset: here the marker's address, 7
  // and 9.
  uint8_t* buffer = &marker;
  size_t size = 7;
  size_t maxRecords = 9;
  for (int i = 0; i < 2; ++i) tt::_BufferRequest(&buffer, &size, &maxRecords);
  EXPECT_EQ(buffer, &marker);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(maxRecords, 9u);
  // Each refusal is counted, so the two requests past the bound count 2.
  EXPECT_EQ(tt::testing::refusedBufferRequestsForTesting(), 2u);

  // A converted buffer makes room for one more.
  tt::_BufferComplete(nullptr, 0, held.back(), 32768, 0);
  held.pop_back();
  buffer = nullptr;
  tt::_BufferRequest(&buffer, &size, &maxRecords);
  ASSERT_NE(buffer, nullptr);
  held.push_back(buffer);
  for (uint8_t* b : held) tt::_BufferComplete(nullptr, 0, b, 32768, 0);
  // Once every held buffer is completed, nothing is pending.
  EXPECT_EQ(tt::testing::pendingBufferBytesForTesting(), 0u);

  tt::kq_tracer_driver_deinit();
  // The shutdown line gives 0 library drops and 2 refusals at the 1 MiB bound.
  EXPECT_EQ(log.count("the trace misses activity records: 0 dropped as the library reported; 2 "
                      "were refused a buffer at the trace tool's bound of 1 MiB of pending buffers "
                      "(KQ_TRACER_MAX_PENDING_MB)\n",
                      4),
            1u);
}

// A forked child's shutdown line counts what the child's trace misses: the
// parent's drops and refusals stay with the parent.
TEST_F(TraceToolLifecycle, ForkedChildReportsOnlyItsOwnMissingRecords) {
  setenv(tt::kMaxPendingEnv, "1", 1);
  tt::kq_tracer_driver_init(true);
  fake.dropped = 3;
  // The parent's own 3 library drops are logged before any fork.
  completeOneRecord(1);
  // Past the 1 MiB bound: one refusal.
  const size_t fit = (size_t{1} << 20) / tt::kBufferAllocBytes;
  std::vector<uint8_t*> held;
  // The fit + 1 requests fill the bound and then meet one refusal.
  for (size_t i = 0; i <= fit; ++i) {
    uint8_t* b = nullptr;
    size_t size = 0;
    size_t maxRecords = 0;
    tt::_BufferRequest(&b, &size, &maxRecords);
    if (b != nullptr) held.push_back(b);
  }
  ASSERT_EQ(tt::testing::refusedBufferRequestsForTesting(), 1u);

  struct Case {
    const char* what;
    size_t childDropped;  // what the library reports to the child
    const char* line;     // the child's shutdown line, or null for none
  };
  const Case cases[] = {
      {"child that misses nothing", 0, nullptr},
      {"child that misses records of its own", 2,
       "the trace misses activity records: 2 dropped as the library reported; 0 were refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The closure runs in the forked child, on the child's copy of the tool's state, the fake and
    // the held buffers.
    const auto child = zrpti::testing::runForked([&] {
      log.clear();
      fake.dropped = c.childDropped;
      // The child frees a buffer of its copy so its own request fits under the bound.
      tt::_BufferComplete(nullptr, 0, held.back(), 32768, 0);  // room for one more
      completeOneRecord(2);
      tt::kq_tracer_driver_deinit();
      // A child that drops nothing logs no shutdown line at all, so the parent's 3 drops and 1
      // refusal are not carried into it.
      CHILD_CHECK(log.count("misses activity records") == (c.line != nullptr ? 1u : 0u));
      if (c.line != nullptr) CHILD_CHECK(log.count(c.line, 4) == 1u);
      return 0;
    });
    EXPECT_TRUE(child.ok()) << child.describe();
  }
  // The parent completes every held buffer, including the one each child freed only in its own
  // copy.
  for (uint8_t* b : held) tt::_BufferComplete(nullptr, 0, b, 32768, 0);
  fake.dropped = 0;
  tt::kq_tracer_driver_deinit();
  // The parent's line still shows 3 drops and 1 refusal; the children's counts stay in the
  // children.
  EXPECT_EQ(log.count("the trace misses activity records: 3 dropped as the library reported; 1 "
                      "were refused",
                      4),
            1u)
      << "the parent keeps its own counts";
}

// With no drop and no refusal, shutdown logs no line about missing records.
TEST_F(TraceToolLifecycle, NothingDroppedSaysNothing) {
  tt::kq_tracer_driver_init(true);
  tt::kq_tracer_driver_deinit();
  EXPECT_EQ(log.count("misses activity records"), 0u);
}

TEST_F(TraceToolLifecycle, BacklogBoundFromTheEnvironment) {
  constexpr char kNotWhole[] = "is not a whole number of MiB";
  constexpr char kZero[] = "is not at least 1 MiB";
  constexpr char kTooLarge[] = "is more MiB than the address space holds";
  struct Case {
    const char* value;  // null: unset
    size_t mib;
    const char* rejected;  // why, or null when taken
  };
  // Only plain decimal digits are taken: a sign, leading space, trailing letters or an empty value
  // are rejected; each rejection keeps the 64 MiB default.
  const Case cases[] = {
      {nullptr, 64, nullptr},
      {"1", 1, nullptr},
      {"4096", 4096, nullptr},
      {"0", 64, kZero},
      {"-1", 64, kNotWhole},
      {"", 64, kNotWhole},
      {" 5", 64, kNotWhole},
      {"12x", 64, kNotWhole},
      {"+3", 64, kNotWhole},
      {"99999999999999999999", 64, kTooLarge},  // beyond 64 bits
      {"17592186044416", 64, kTooLarge},        // 2^44 MiB: 2^64 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    tt::testing::ResetForTesting();
    log.clear();
    if (c.value)
      setenv(tt::kMaxPendingEnv, c.value, 1);
    else
      unsetenv(tt::kMaxPendingEnv);
    tt::kq_tracer_driver_init(true);
    // The bound is held in bytes: 4096 MiB gives 4096 << 20, that is 2^32 bytes.
    EXPECT_EQ(tt::testing::maxPendingBytesForTesting(), c.mib << 20);
    EXPECT_EQ(log.count("; 64 MiB of pending buffers at most"), c.rejected ? 1u : 0u);
    if (c.rejected != nullptr) {
      // A rejected value is logged at level 4 with the variable, the value, the reason and the
      // fallback.
      EXPECT_EQ(log.count(std::string(tt::kMaxPendingEnv) + "=" + c.value + " " + c.rejected +
                              "; 64 MiB of pending buffers at most\n",
                          4),
                1u);
    }
  }
}

// ---- a tear-down that comes after the static destructors ---------------------------

// Registered before any static initialiser of the tool runs, so this exit
// handler runs after the tool's static destructors: the latest a runtime's
// own exit handler could call the tear-down hook.
void lateTearDown() { tt::kq_tracer_driver_deinit(); }

// Priority 101 runs before constructors of default priority, and atexit handlers run in reverse
// order of registration together with static destructors, so this handler runs after the tool's
// destructors; it is registered only where the environment asks for it.
__attribute__((constructor(101))) void registerLateTearDown() {
  if (std::getenv("TRACETOOL_LATE_TEARDOWN") != nullptr) std::atexit(&lateTearDown);
}

ZRPTI_CHILD(StartAndExitWithoutTearDown) {
  // The fake is allocated and never freed, so it is still there when the late handler calls into
  // it.
  static auto* fake = new FakeActivityApi();  // outlives the exit handlers
  fake->install();
  setenv("KQ_TRACER_ENABLED", "ON", 1);
  // The child returns without calling the shutdown; only the late exit handler calls it.
  tt::kq_tracer_driver_init(true);
  return 0;
}

TEST(TraceToolLateTearDown, ClosingPieceStillReachesTheRecording) {
  TempDir dir;
  // KQ_TRACER_ENABLED is removed from the child's environment; the child sets the switch itself.
  auto result = zrpti::testing::runChild("StartAndExitWithoutTearDown",
                                         {{"TRACETOOL_LATE_TEARDOWN", "1"},
                                          {"ZRANALYZER_RECORD_DIR", dir.path()},
                                          {"KQ_TRACER_ENABLED", std::nullopt}});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exitCode, 0) << result.err;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    const std::string text = zrpti::testing::readFile(entry.path().string());
    const auto check = zrpti::testing::checkTraceDocument(text);
    EXPECT_TRUE(check.ok()) << check.describe() << text;
  }
  // Exactly one document results, and it checks out, so its closing piece was written after the
  // static destructors ran.
  EXPECT_EQ(files, 1);
}

}  // namespace
