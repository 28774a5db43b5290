// The analyzer stand-in: threshold logger and file recorder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tracetool_test_util.h"
#include "zrplatform/zranalyzer.h"
#include "zrpti_testing.h"

namespace {

using zrpti::testing::countOccurrences;
using zrpti::testing::readFile;
using zrpti::testing::redirectToFullDevice;
using zrpti::testing::runChild;
using zrpti::testing::TempDir;

void logf(const std::shared_ptr<zrlog::api::zrlogger>& logger, unsigned level, const char* fmt,
          ...) {
  va_list args;
  va_start(args, fmt);
  zrlog::api::zrLogArgs(logger, static_cast<zrlog::zrLevel_enum>(level), fmt, args);
  va_end(args);
}

ZRPTI_CHILD(LogEveryLevel) {
  auto logger = zrlog::api::registerLogger("PTI", true);
  for (unsigned level = 0; level <= 4; ++level) logf(logger, level, "line %u\n", level);
  logf(nullptr, 4, "no logger %s\n", "here");  // an empty handle is tolerated
  return 0;
}

TEST(AnalyzerLogger, ThresholdFromTheEnvironment) {
  struct Case {
    const char* threshold;  // null: unset
    size_t lines;           // of the five levels
  };
  // Unset (or unreadable), only errors are shown.
  const Case cases[] = {{nullptr, 1}, {"0", 5}, {"3", 2}, {"4", 1}, {"5", 0}, {"junk", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold ? c.threshold : "<unset>");
    auto result = runChild(
        "LogEveryLevel", {{"ZRANALYZER_LOG_LEVEL",
                           c.threshold ? std::optional<std::string>(c.threshold) : std::nullopt}});
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(countOccurrences(result.err, "[PTI]"), c.lines) << result.err;
    const bool errorsShown = c.threshold == nullptr || std::string(c.threshold) != "5";
    EXPECT_EQ(countOccurrences(result.err, "no logger here\n"), errorsShown ? 1u : 0u);
  }
}

TEST(AnalyzerLogger, CaptureSeesDroppedLevelsFormatted) {
  zrpti::testing::LogCapture capture;
  auto logger = zrlog::api::registerLogger("PTI", true);
  logf(logger, 0, "%s=%d\n", "x", 7);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 0u);
  EXPECT_EQ(lines[0].text, "x=7\n");
}

TEST(AnalyzerRecorder, OneFilePerProcessWithWholePiecesInOrder) {
  char dir[] = "/tmp/zrpti_recorder_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("ZRANALYZER_RECORD_DIR", dir, 1);
  auto file = zrsnapper::init("kq_tracer_log", true, false, true);
  ASSERT_TRUE(file);
  const std::string path = zrsnapper::path(file);
  EXPECT_EQ(path, std::string(dir) + "/kq_tracer_log." + std::to_string(getpid()) + ".json");

  EXPECT_EQ(zrsnapper::record("head|", file), 0);
  constexpr int kThreads = 8, kPieces = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string piece = "<" + std::string(1000, static_cast<char>('a' + t)) + ">";
      for (int i = 0; i < kPieces; ++i) zrsnapper::record(piece, file);
    });
  for (auto& t : threads) t.join();
  std::shared_ptr<zrsnapper::fileHelper> empty;
  EXPECT_EQ(zrsnapper::record("lost", empty), EBADF);  // an empty handle records nothing

  const std::string text = readFile(path);
  ASSERT_EQ(text.rfind("head|", 0), 0u);
  // Every piece is whole: each '<' is followed by 1000 equal letters and '>'.
  size_t pieces = 0;
  for (size_t pos = text.find('<'); pos != std::string::npos; pos = text.find('<', pos + 1)) {
    ASSERT_LE(pos + 1001, text.size());
    EXPECT_EQ(text.find_first_not_of(text[pos + 1], pos + 1), pos + 1001);
    EXPECT_EQ(text[pos + 1001], '>');
    ++pieces;
  }
  EXPECT_EQ(pieces, static_cast<size_t>(kThreads * kPieces));
  EXPECT_EQ(text.find("lost"), std::string::npos);
  std::remove(path.c_str());
  rmdir(dir);
}

// A record directory that does not exist yet is made, parents included, with
// mode 0755 under the umask.
TEST(AnalyzerRecorder, CreatesAMissingRecordDirectoryAndItsParents) {
  struct Case {
    const char* dir;  // under a fresh temporary directory; "" is that directory itself
    mode_t umask;
    const char* created;  // the first directory made, whose mode is checked with the last
    mode_t mode;
  };
  const Case cases[] = {
      {"/out", 022, "/out", 0755}, {"/a/b/c", 022, "/a", 0755},
      {"/a/b/c", 077, "/a", 0700},  // the umask applies
      {"/x//y/", 022, "/x", 0755},  // doubled and trailing slashes
      {"", 022, nullptr, 0},        // an existing directory is used as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " umask " + std::to_string(c.umask));
    char base[] = "/tmp/zrpti_recorder_XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string dir = base + std::string(c.dir);
    setenv("ZRANALYZER_RECORD_DIR", dir.c_str(), 1);
    const mode_t saved = umask(c.umask);
    auto file = zrsnapper::init("kq_tracer_log", true, false, true);
    umask(saved);
    ASSERT_TRUE(file);
    EXPECT_EQ(zrsnapper::record("text", file), 0);
    EXPECT_EQ(readFile(zrsnapper::path(file)), "text");
    if (c.created != nullptr) {
      for (const std::string& made : {base + std::string(c.created), dir}) {
        struct stat info;
        ASSERT_EQ(stat(made.c_str(), &info), 0) << made;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << made;
        EXPECT_EQ(info.st_mode & 07777, c.mode) << made;
      }
    }
    std::filesystem::remove_all(base);
  }
}

// Recordings of this process under ZRANALYZER_RECORD_DIR, by name.
std::vector<std::string> recordingsIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Records "first", then replaces its program with this test binary, whose
// child function records "second" (a process that execs keeps its pid).
ZRPTI_CHILD(RecordThenExec) {
  auto file = zrsnapper::init("kq_tracer_log", true, false, true);
  if (zrsnapper::record("first", file) != 0) return 10;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 11;
  self[n] = '\0';
  execl(self, self, "--zrpti-child=RecordAfterExec", static_cast<char*>(nullptr));
  return 12;
}
ZRPTI_CHILD(RecordAfterExec) {
  auto file = zrsnapper::init("kq_tracer_log", true, false, true);
  std::printf("%s\n", zrsnapper::path(file).c_str());
  return zrsnapper::record("second", file) == 0 ? 0 : 13;
}

// A process that replaces its program with exec keeps the earlier program's
// recording: the later one records into NAME.<pid>.2.json.
TEST(AnalyzerRecorder, EachProgramOfAProcessKeepsItsRecording) {
  char dir[] = "/tmp/zrpti_recorder_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const auto result = runChild("RecordThenExec", {{"ZRANALYZER_RECORD_DIR", dir}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string second = result.out.substr(0, result.out.find('\n'));
  ASSERT_TRUE(second.ends_with(".2.json")) << second;
  const std::string first = second.substr(0, second.size() - 7) + ".json";
  EXPECT_EQ(readFile(first), "first");
  EXPECT_EQ(readFile(second), "second");
  EXPECT_EQ(recordingsIn(dir).size(), 2u);
  std::filesystem::remove_all(dir);
}

// A recording already under this process's name: one older than the process
// is a leftover of an earlier process with the same pid and is replaced; one
// made since the process started belongs to an earlier program of it and is
// kept. Opened again within one program, a recording starts afresh.
TEST(AnalyzerRecorder, ALeftoverOfAnotherProcessIsReplaced) {
  struct Case {
    const char* name;
    std::time_t age;  // seconds before now of the file's last change
    const char* opened;
    const char* first;  // what NAME.<pid>.json holds at the end
  };
  const Case cases[] = {
      {"a leftover", 3600, ".json", "again"},
      {"an earlier program's", 0, ".2.json", "there before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char dir[] = "/tmp/zrpti_recorder_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("ZRANALYZER_RECORD_DIR", dir, 1);
    const std::string base = std::string(dir) + "/kq_tracer_log." + std::to_string(getpid());
    std::ofstream(base + ".json") << "there before";
    const timespec times[2] = {{std::time(nullptr) - c.age, 0}, {std::time(nullptr) - c.age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (base + ".json").c_str(), times, 0), 0);

    auto file = zrsnapper::init("kq_tracer_log", true, false, true);
    ASSERT_TRUE(file);
    EXPECT_EQ(zrsnapper::path(file), base + c.opened);
    EXPECT_EQ(zrsnapper::record("new", file), 0);
    file = zrsnapper::init("kq_tracer_log", true, false, true);
    EXPECT_EQ(zrsnapper::path(file), base + c.opened) << "the same program opens it again";
    EXPECT_EQ(zrsnapper::record("again", file), 0);
    EXPECT_EQ(readFile(base + c.opened), "again");
    EXPECT_EQ(readFile(base + ".json"), c.first);
    std::filesystem::remove_all(dir);
  }
}

// ---- entries under a recording's name that are not the recorder's to write ----

// Every child here gives up after this long: a recorder that waits or spins
// fails the test instead of hanging it.
constexpr unsigned kChildSeconds = 20;

bool makeOld(const std::string& path) {  // an hour before now: older than the process
  const timespec old = {std::time(nullptr) - 3600, 0};
  const timespec times[2] = {old, old};
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Entries planted at `at`; `outside` is a file in another directory. Each
// returns 0 when the entry is made.
using Plant = int (*)(const char* at, const std::string& outside);
int plantDanglingLink(const char* at, const std::string& outside) {
  return symlink((outside + ".missing").c_str(), at);
}
int plantLink(const char* at, const std::string& outside) { return symlink(outside.c_str(), at); }
int plantHardLink(const char* at, const std::string& outside) { return link(outside.c_str(), at); }
int plantFifo(const char* at, const std::string&) { return mkfifo(at, 0600); }
int plantDirectory(const char* at, const std::string&) { return mkdir(at, 0700); }
int plantFile(const char* at, const std::string&) {
  return (std::ofstream(at) << "leftover") ? 0 : -1;
}

// A user other than this process's effective one.
uid_t otherUser() { return geteuid() == 54321 ? 54322 : 54321; }

// Whether this process may give a file to another user (root may).
bool canChangeOwner() {
  TempDir dir;
  const std::string file = dir.write("owned", "");
  return chown(file.c_str(), otherUser(), static_cast<gid_t>(-1)) == 0;
}

// Another user's file, writable by everyone, as one planted in a shared
// directory for the pids to come.
int plantOtherUsersFile(const char* at, const std::string& outside) {
  if (plantFile(at, outside) != 0 || chmod(at, 0666) != 0) return -1;
  return chown(at, otherUser(), static_cast<gid_t>(-1));
}

struct Planted {
  const char* name;
  Plant plant;
  mode_t type;        // of the planted entry afterwards: it is left as it was
  int image;          // of the name the recording takes (see recordingName)
  bool afterOpening;  // planted in place of the open recording, which is then opened again
  const char* holds;  // what the entry reads afterwards; null: not read
};
const Planted kPlanted[] = {
    {"a dangling link", plantDanglingLink, S_IFLNK, 2, false, nullptr},
    {"a link to an older file", plantLink, S_IFLNK, 2, false, "kept"},
    {"a hard link to an older file", plantHardLink, S_IFREG, 2, false, "kept"},
    {"a FIFO older than the process", plantFifo, S_IFIFO, 2, false, nullptr},
    {"a directory older than the process", plantDirectory, S_IFDIR, 2, false, nullptr},
    // A leftover of an earlier process of this user with the same pid: replaced.
    {"a file older than the process", plantFile, S_IFREG, 1, false, "trace"},
    {"a link in place of the open recording", plantLink, S_IFLNK, 2, true, "kept"},
    {"a FIFO in place of the open recording", plantFifo, S_IFIFO, 2, true, nullptr},
    // Whoever owns it could read the trace as it is written and change it.
    {"another user's file older than the process", plantOtherUsersFile, S_IFREG, 2, false,
     "leftover"},
};

// DIR/kq_tracer_log.<pid>.json, or .<pid>.<image>.json for a later image.
std::string recordingName(const std::string& dir, pid_t pid, int image = 1) {
  const std::string base = dir + "/kq_tracer_log." + std::to_string(pid);
  return image == 1 ? base + ".json" : base + "." + std::to_string(image) + ".json";
}

// Whether the child exited with 0; otherwise a failure that says how it
// ended, and the caller goes on with its next case.
bool exitedWell(const zrpti::testing::ProcessResult& result) {
  if (result.exited && result.exitCode == 0) return true;
  ADD_FAILURE() << (result.exited ? "exit code " : "signal ")
                << (result.exited ? result.exitCode : result.termSignal)
                << (result.termSignal == SIGALRM ? " (it waited or spun)\n" : "\n") << result.err;
  return false;
}

// Prints the pid, then the recording's path or "none".
int openAndRecord() {
  auto file = zrsnapper::init("kq_tracer_log", true, false, true);
  if (file && zrsnapper::record("trace", file) != 0) return 30;
  std::printf("%d %s\n", getpid(), file ? zrsnapper::path(file).c_str() : "none");
  return 0;
}

// Plants kPlanted[$ZRPTI_TEST_CASE] under this process's first recording name,
// then opens the recording.
ZRPTI_CHILD(OpenBesidePlantedEntry) {
  alarm(kChildSeconds);
  const Planted& c = kPlanted[std::atoi(std::getenv("ZRPTI_TEST_CASE"))];
  const std::string name = recordingName(std::getenv("ZRANALYZER_RECORD_DIR"), getpid());
  std::shared_ptr<zrsnapper::fileHelper> first;
  if (c.afterOpening) {
    first = zrsnapper::init("kq_tracer_log", true, false, true);
    if (!first || unlink(name.c_str()) != 0) return 20;
  }
  if (c.plant(name.c_str(), std::getenv("ZRPTI_TEST_OUTSIDE")) != 0 || !makeOld(name)) return 21;
  return openAndRecord();
}

// The child's pid and the path it printed.
std::pair<pid_t, std::string> pidAndPath(const std::string& out) {
  std::istringstream in(out);
  pid_t pid = 0;
  std::string path;
  in >> pid >> path;
  return {pid, path};
}

// What stands under the recording's name is used only when it is a file of
// its own and of this user (the recorder's, or a leftover of an earlier
// process of this user with the same pid). Anything else is left as it is,
// never followed, written through or waited on: the recording takes the next
// free name.
TEST(AnalyzerRecorder, AnEntryThatIsNotAFileOfItsOwnIsLeftAsItIs) {
  const bool ownersChange = canChangeOwner();
  const char* skipped = nullptr;
  for (size_t i = 0; i < std::size(kPlanted); ++i) {
    const Planted& c = kPlanted[i];
    SCOPED_TRACE(c.name);
    if (c.plant == plantOtherUsersFile && !ownersChange) {
      skipped = c.name;
      continue;
    }
    TempDir dir, elsewhere;
    const std::string outside = elsewhere.path() + "/file";
    std::ofstream(outside) << "kept";
    ASSERT_TRUE(makeOld(outside));

    const auto result = runChild("OpenBesidePlantedEntry", {{"ZRANALYZER_RECORD_DIR", dir.path()},
                                                            {"ZRPTI_TEST_CASE", std::to_string(i)},
                                                            {"ZRPTI_TEST_OUTSIDE", outside}});
    if (!exitedWell(result)) continue;
    EXPECT_EQ(result.err, "");
    const auto [pid, path] = pidAndPath(result.out);
    const std::string name = recordingName(dir.path(), pid);
    EXPECT_EQ(path, recordingName(dir.path(), pid, c.image));
    EXPECT_EQ(readFile(path), "trace");
    struct stat entry;
    ASSERT_EQ(lstat(name.c_str(), &entry), 0);
    EXPECT_EQ(entry.st_mode & S_IFMT, c.type);
    if (c.type == S_IFDIR) {
      EXPECT_TRUE(std::filesystem::is_empty(name));
    }
    if (c.holds != nullptr) {
      EXPECT_EQ(readFile(name), c.holds);
    }
    EXPECT_EQ(readFile(outside), "kept");
    EXPECT_FALSE(std::filesystem::exists(outside + ".missing")) << "nothing made through a link";
  }
  if (skipped != nullptr) GTEST_SKIP() << "no file can be given to another user here: " << skipped;
}

// Plants $ZRPTI_TEST_TAKEN entries that are not files (links, FIFOs and
// directories in turn) under the recording's first names, then opens it.
ZRPTI_CHILD(OpenWithNamesTaken) {
  alarm(kChildSeconds);
  const std::string dir = std::getenv("ZRANALYZER_RECORD_DIR");
  const Plant plants[] = {plantDanglingLink, plantFifo, plantDirectory};
  const int taken = std::atoi(std::getenv("ZRPTI_TEST_TAKEN"));
  for (int image = 1; image <= taken; ++image) {
    const std::string name = recordingName(dir, getpid(), image);
    if (plants[image % 3](name.c_str(), dir + "/elsewhere") != 0) return 20;
  }
  return openAndRecord();
}

// The search for a free name is bounded: with the first 100 names taken the
// recorder says so and gives no recording, and the program runs on.
TEST(AnalyzerRecorder, NamesTakenUpToTheBoundGiveNoRecording) {
  struct Case {
    int taken;
    int image;  // of the recording's name (see recordingName); 0: none opens
  };
  const Case cases[] = {{99, 100}, {100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken);
    TempDir dir;
    const auto result = runChild(
        "OpenWithNamesTaken",
        {{"ZRANALYZER_RECORD_DIR", dir.path()}, {"ZRPTI_TEST_TAKEN", std::to_string(c.taken)}});
    if (!exitedWell(result)) continue;
    const auto [pid, path] = pidAndPath(result.out);
    if (c.image != 0) {
      EXPECT_EQ(path, recordingName(dir.path(), pid, c.image));
      EXPECT_EQ(readFile(path), "trace");
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(path, "none");
      EXPECT_EQ(result.err, "zranalyzer: cannot open recording " + recordingName(dir.path(), pid) +
                                ": every name up to " + recordingName(dir.path(), pid, 100) +
                                " is taken\n");
    }
  }
}

ZRPTI_CHILD(OpenRecording) {
  auto file = zrsnapper::init("kq_tracer_log", true, false, true);
  std::printf("%s\n", file ? "open" : "none");
  return 0;
}

// A directory that cannot be made (here a component is a regular file, which
// stops root too) gives no recording and says why.
TEST(AnalyzerRecorder, DirectoryThatCannotBeMadeGivesNoRecording) {
  char base[] = "/tmp/zrpti_recorder_XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  const std::string plain = std::string(base) + "/plain";
  std::ofstream(plain) << "not a directory";
  for (const std::string& dir : {plain, plain + "/sub"}) {
    SCOPED_TRACE(dir);
    auto result = runChild("OpenRecording", {{"ZRANALYZER_RECORD_DIR", dir}});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "none\n");
    EXPECT_EQ(result.err,
              "zranalyzer: cannot create record directory " + dir + ": Not a directory\n");
  }
  std::filesystem::remove_all(base);
}

// A recording whose descriptor leads to /dev/full: every write fails as on a
// full disk.
TEST(AnalyzerRecorder, FullDiskIsReportedOnEveryLaterRecord) {
  char dir[] = "/tmp/zrpti_recorder_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("ZRANALYZER_RECORD_DIR", dir, 1);
  auto file = zrsnapper::init("full", true, false, true);
  ASSERT_TRUE(file);
  ASSERT_TRUE(redirectToFullDevice(zrsnapper::path(file)));
  EXPECT_EQ(zrsnapper::record("head", file), ENOSPC);
  EXPECT_EQ(zrsnapper::record("more", file), ENOSPC);
  EXPECT_EQ(zrsnapper::record("", file), ENOSPC) << "the failure is final";
  std::filesystem::remove_all(dir);
}

// A piece that crosses the file size limit is written in part (a short write)
// and reported; nothing after it is appended, even once the limit is lifted,
// so the file keeps a clean prefix.
ZRPTI_CHILD(RecordPastTheSizeLimit) {
  std::signal(SIGXFSZ, SIG_IGN);  // the write reports EFBIG instead of killing us
  auto file = zrsnapper::init("limited", true, false, true);
  if (!file) return 10;
  if (zrsnapper::record("0123", file) != 0) return 11;
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  const rlimit saved = limit;
  limit.rlim_cur = 10;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 12;
  const int crossing = zrsnapper::record("456789abcdef", file);
  setrlimit(RLIMIT_FSIZE, &saved);
  const int after = zrsnapper::record("later", file);
  std::printf("%d %d %s\n", crossing, after, readFile(zrsnapper::path(file)).c_str());
  return 0;
}

TEST(AnalyzerRecorder, ShortWriteIsReportedAndLeavesAPrefix) {
  char dir[] = "/tmp/zrpti_recorder_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto result = runChild("RecordPastTheSizeLimit", {{"ZRANALYZER_RECORD_DIR", std::string(dir)}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, std::to_string(EFBIG) + " " + std::to_string(EFBIG) + " 0123456789\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
