// Stand-in for the analyzer library: a threshold logger on standard error, a
// per-process file recorder, and timing hooks that only count.
//
// Everything here may be reached before this library's static initialisers
// run (zrpti can start its trace tool while it is being loaded), so all state
// is constant-initialised.
#include "zrplatform/zranalyzer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

namespace zrlog::api {

class zrlogger {
 public:
  explicit zrlogger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
};

}  // namespace zrlog::api

namespace {

constexpr int kThresholdUnread = -1;
// Errors only: warnings are for whoever asks for them (ZRANALYZER_LOG_LEVEL=3).
constexpr int kDefaultThreshold = 4;

// Thread safety: written once with the value read from the environment; a
// racing first read writes the same value.
constinit std::atomic<int> g_threshold{kThresholdUnread};
constinit std::atomic<unsigned> g_registerCount{0};

struct Capture {
  zrlog::testing::CaptureFn fn;
  void* user;
};
// Guarded by g_captureMutex; the pointer is also published for the fast check.
constinit std::mutex g_captureMutex;
constinit Capture g_capture{nullptr, nullptr};
constinit std::atomic<bool> g_captureSet{false};

// The lowest level anyone takes: 0 while a capture is set, else the
// threshold; kThresholdUnread until the first line read the environment. A
// line below it is dropped with one compare. Written under g_captureMutex,
// so a capture set meanwhile is never overwritten by the threshold.
constinit std::atomic<int> g_lowestKept{kThresholdUnread};

int threshold() {
  int t = g_threshold.load(std::memory_order_relaxed);
  if (t != kThresholdUnread) return t;
  t = kDefaultThreshold;
  if (const char* env = std::getenv("ZRANALYZER_LOG_LEVEL"); env && *env) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (*end == '\0' && v >= 0 && v <= 5) t = static_cast<int>(v);
  }
  g_threshold.store(t, std::memory_order_relaxed);
  return t;
}

// Under g_captureMutex.
int refreshLowestKept() {
  const int lowest = g_captureSet.load(std::memory_order_relaxed) ? 0 : threshold();
  g_lowestKept.store(lowest, std::memory_order_release);  // pairs with zrLogArgs
  return lowest;
}

// Returns 0 once all of `data` is written, else the errno of the write that
// failed (a short write is continued, so a full disk ends in ENOSPC). A write
// that makes no progress and names no error reports EIO rather than spinning.
int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

constexpr const char* kLevelNames[] = {"DUMP", "TRACE", "INFO", "WARN", "ERROR"};

}  // namespace

namespace zrlog::api {

std::shared_ptr<zrlogger> registerLogger(std::string name, bool /*flag*/) {
  g_registerCount.fetch_add(1, std::memory_order_relaxed);
  return std::make_shared<zrlogger>(std::move(name));
}

void zrLogArgs(const std::shared_ptr<zrlogger>& logger, zrLevel_enum level, const char* format,
               va_list args) {
  // Pairs with the release store in refreshLowestKept.
  int lowest = g_lowestKept.load(std::memory_order_acquire);
  if (static_cast<int>(level) < lowest) return;  // the dropped line's one compare
  if (lowest == kThresholdUnread) {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    lowest = refreshLowestKept();
    if (static_cast<int>(level) < lowest) return;
  }
  const bool captured = g_captureSet.load(std::memory_order_acquire);  // pairs with setCapture
  const bool printed = static_cast<int>(level) >= threshold();
  if (!captured && !printed) return;
  if (format == nullptr) return;

  char text[4096];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  if (n < 0) return;
  const char* name = logger ? logger->name().c_str() : "";

  if (captured) {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    if (g_capture.fn) g_capture.fn(g_capture.user, name, level, text);
  }
  if (printed) {
    char line[4200];
    const char* levelName = level < 5 ? kLevelNames[level] : "?";
    int m = std::snprintf(line, sizeof line, "[%s][%s] %s", name, levelName, text);
    if (m > 0) writeAll(STDERR_FILENO, line, std::min(static_cast<size_t>(m), sizeof line - 1));
  }
}

}  // namespace zrlog::api

namespace zrlog::testing {

void setCapture(CaptureFn fn, void* user) {
  std::lock_guard<std::mutex> lock(g_captureMutex);
  g_capture = {fn, user};
  g_captureSet.store(fn != nullptr, std::memory_order_release);  // pairs with zrLogArgs
  refreshLowestKept();
}

unsigned registerCount() { return g_registerCount.load(std::memory_order_relaxed); }

}  // namespace zrlog::testing

namespace zrsnapper {

class fileHelper {
 public:
  fileHelper(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fileHelper() {
    if (fd_ >= 0) ::close(fd_);
  }
  fileHelper(const fileHelper&) = delete;
  fileHelper& operator=(const fileHelper&) = delete;

  // After a failed write nothing more is appended, so the file stays a prefix
  // of what was recorded instead of gaining a hole in the middle.
  int append(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_ == 0) error_ = writeAll(fd_, text.data(), text.size());
    return error_;
  }
  const std::string& path() const { return path_; }

 private:
  std::mutex mutex_;  // keeps each piece whole against concurrent appends
  int error_ = 0;     // the first failed write's errno; guarded by mutex_
  const int fd_;
  const std::string path_;
};

namespace {

// Creates `dir` and its missing parents (mode 0755 under the umask), as
// `mkdir -p` does. Returns 0, or the errno of the component that failed; a
// component that exists but is not a directory fails with ENOTDIR.
int makeDirectories(const std::string& dir) {
  for (size_t slash = 0; slash != std::string::npos;) {
    slash = dir.find('/', slash + 1);
    const std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  struct stat info;
  if (::stat(dir.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// When this process started, in CLOCK_REALTIME nanoseconds (what file times
// are); 0 when /proc does not say. Process start times count clock ticks
// since boot.
int64_t processStartRealtimeNs() {
  char text[1024];
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The command name, in parentheses, may hold anything; the fields follow
  // the last ')'. The start time is the 20th of them (field 22 of the line).
  const char* at = std::strrchr(text, ')');
  if (at == nullptr) return 0;
  for (int field = 0; field < 20 && at != nullptr; ++field) at = std::strchr(at + 1, ' ');
  if (at == nullptr) return 0;
  const unsigned long long ticks = std::strtoull(at + 1, nullptr, 10);
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  timespec boot{}, real{};
  if (perSecond <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0 ||
      clock_gettime(CLOCK_REALTIME, &real) != 0)
    return 0;
  const auto ns = [](const timespec& t) { return t.tv_sec * 1000000000ll + t.tv_nsec; };
  return ns(real) - ns(boot) + static_cast<int64_t>(ticks) * (1000000000ll / perSecond);
}

// Recordings opened by this image of the process, by their first name: opening
// one again replaces it, as a fresh start of the same recording. A child made
// by fork has another pid, hence other names. Guarded by g_openedMutex; never
// destroyed (a recording may be opened from another library's exit handler).
constinit std::mutex g_openedMutex;
std::map<std::string, std::string>& openedByThisImage() {
  static auto* opened = new std::map<std::string, std::string>();
  return *opened;
}

// A recording older than this (by its last change) against the process's
// start is another process's that had the same pid; within it, one of an
// earlier image of this process. The margin covers file times that lag the
// clock by a tick and start times counted in ticks.
constexpr int64_t kStartMarginNs = 1000000000;
constexpr int64_t kAnyAge = INT64_MAX;

// Names tried for one recording, NAME.<pid>.json to NAME.<pid>.100.json;
// and how often one name that changes under us is tried again.
constexpr unsigned kMaxNames = 100;
constexpr unsigned kMaxTriesOfAName = 8;

enum class Opened { kYes, kNameTaken, kFailed };

// A descriptor kept past the call that opened it never stays on standard
// input, output or error: a program started with one of them closed would
// otherwise write its own output (and this library its log lines) into the
// recording, and a child it forks would inherit the recording in their place.
// Such a descriptor is moved above them, close-on-exec kept, so that the
// program's writes to the closed one fail as they would untraced. Returns the
// descriptor to keep, or -1 with errno set (`fd` is closed then).
int keepAboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

// Opens `path` for appending: a new file, or an existing one made empty when
// it is a file of its own, owned by this process's effective user, whose last
// change is before `staleBefore`. Nothing else that stands there (a link, a
// FIFO, a directory, a file with a second name: another file's contents; a
// file of another user, who could read and change what is recorded) is
// followed, written, waited on or reused: that name is taken.
Opened openName(const std::string& path, int64_t staleBefore, int& fd) {
  const uid_t user = ::geteuid();
  for (unsigned tries = 0; tries < kMaxTriesOfAName; ++tries) {
    // O_EXCL creates only where nothing stands, not even a dangling link.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      fd = keepAboveStandardStreams(fd);
      return fd >= 0 ? Opened::kYes : Opened::kFailed;
    }
    if (errno != EEXIST) return Opened::kFailed;
    struct stat entry;
    if (::lstat(path.c_str(), &entry) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return Opened::kFailed;
    }
    const int64_t changed = entry.st_mtim.tv_sec * 1000000000ll + entry.st_mtim.tv_nsec;
    if (!S_ISREG(entry.st_mode) || entry.st_nlink != 1 || entry.st_uid != user ||
        changed >= staleBefore)
      return Opened::kNameTaken;
    // O_NONBLOCK: whatever was put there since the lstat, opening it never
    // waits (a FIFO with no reader fails); it changes nothing for a file.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return Opened::kNameTaken;
    }
    fd = keepAboveStandardStreams(fd);
    if (fd < 0) return Opened::kFailed;
    // The entry looked at, still of its own and still ours, is what is made
    // empty: nothing put in its place since the lstat.
    struct stat opened;
    if (::fstat(fd, &opened) == 0 && opened.st_dev == entry.st_dev &&
        opened.st_ino == entry.st_ino && opened.st_nlink == 1 && opened.st_uid == user &&
        ::ftruncate(fd, 0) == 0)
      return Opened::kYes;
    ::close(fd);  // another entry than the one looked at, or no longer ours
    return Opened::kNameTaken;
  }
  return Opened::kNameTaken;
}

// Opens the recording `base`.json, or, when an earlier image of this process
// (before an exec) wrote that one, `base`.2.json, `base`.3.json, ...: each
// image keeps a document of its own. A leftover of an earlier process of this
// user with the same pid is replaced; a name something else stands under is
// skipped. Returns
// the descriptor and sets `path`; -1 with errno set when none opens (EEXIST
// when every name tried is taken, `path` the last of them).
int openRecording(const std::string& base, std::string& path) {
  std::lock_guard<std::mutex> lock(g_openedMutex);
  auto& opened = openedByThisImage();
  int fd = -1;
  if (auto known = opened.find(base); known != opened.end()) {
    path = known->second;
    if (const Opened result = openName(path, kAnyAge, fd); result != Opened::kNameTaken)
      return result == Opened::kYes ? fd : -1;
    opened.erase(known);  // something else stands there now: a name of its own
  }
  const int64_t started = processStartRealtimeNs();
  const int64_t staleBefore = started != 0 ? started - kStartMarginNs : kAnyAge;
  for (unsigned image = 1; image <= kMaxNames; ++image) {
    path = image == 1 ? base + ".json" : base + "." + std::to_string(image) + ".json";
    // A file changed since the process started is an earlier image's.
    switch (openName(path, staleBefore, fd)) {
      case Opened::kYes:
        opened.emplace(base, path);
        return fd;
      case Opened::kFailed:
        return -1;
      case Opened::kNameTaken:
        break;
    }
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::shared_ptr<fileHelper> init(const std::string& name, bool, bool, bool) {
  std::string dir = ".";
  if (const char* env = std::getenv("ZRANALYZER_RECORD_DIR"); env && *env) dir = env;
  if (const int error = makeDirectories(dir); error != 0) {
    std::fprintf(stderr, "zranalyzer: cannot create record directory %s: %s\n", dir.c_str(),
                 std::strerror(error));
    return nullptr;
  }
  const std::string base = dir + "/" + name + "." + std::to_string(::getpid());
  std::string path;
  const int fd = openRecording(base, path);
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST)
      std::fprintf(stderr, "zranalyzer: cannot open recording %s: every name up to %s is taken\n",
                   (base + ".json").c_str(), path.c_str());
    else
      std::fprintf(stderr, "zranalyzer: cannot open recording %s: %s\n", path.c_str(),
                   std::strerror(error));
    return nullptr;
  }
  return std::make_shared<fileHelper>(fd, std::move(path));
}

int record(const std::string& text, std::shared_ptr<fileHelper>& file) {
  return file ? file->append(text) : EBADF;
}

std::string path(const std::shared_ptr<fileHelper>& file) { return file ? file->path() : ""; }

}  // namespace zrsnapper

// ---- timing ------------------------------------------------------------------

namespace {
constinit std::atomic<uint32_t> g_featureMask{0};
constinit std::atomic<uint64_t> g_hotspotAdds{0};
}  // namespace

extern "C" {

uint8_t HOTSPOT_CUSTOMIZE_LEVEL0 = 0;
uint8_t HOTSPOT_FOLLOW_PTI_ACTIVITY = 0;
uint64_t TRACER_RECORD_NUM = 0;

uint64_t zrHotspotNow(void) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void zrHotspotAdd(const char*, uint64_t, uint64_t, int) {
  g_hotspotAdds.fetch_add(1, std::memory_order_relaxed);
}

void zrHotspotSetFeatureMask(uint32_t mask) {
  g_featureMask.store(mask, std::memory_order_relaxed);
}

uint32_t zrHotspotFeatureMask(void) { return g_featureMask.load(std::memory_order_relaxed); }

uint64_t zrHotspotAddCount(void) { return g_hotspotAdds.load(std::memory_order_relaxed); }
}
