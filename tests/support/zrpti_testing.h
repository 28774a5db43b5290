// Test support: run code in a fresh process (the library keeps process-wide
// singletons and reads its environment once), wait for what another thread
// brings about, and capture the log lines the library sends to the analyzer
// logger. (Private correlation counters: zrpti_private_counters.h.)
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zrpti::testing {

// Environment changes for a child: a value sets the variable, nullopt unsets it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ProcessResult {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int exitCode = -1;    // when exited
  int termSignal = 0;   // when not exited
  std::string out;
  std::string err;
};

// Runs argv[0] with the given arguments and environment changes; collects the
// exit status, standard output and standard error.
ProcessResult runProcess(const std::vector<std::string>& argv, const EnvChanges& env = {});

// Runs the child function `name` (defined with ZRPTI_CHILD in this test
// binary) in a fresh process. Its return value is the exit code.
ProcessResult runChild(const std::string& name, const EnvChanges& env = {});

// Polls `done` until it holds: for a condition another thread brings about.
// False once `limit` has passed; the bound only keeps a broken build from
// hanging, so it is generous (sanitizer builds are slow).
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return done();
}

// Number of times `needle` occurs in `text`.
size_t countOccurrences(const std::string& text, const std::string& needle);

using ChildFn = int (*)();
struct ChildRegistrar {
  ChildRegistrar(const char* name, ChildFn fn);
};

#define ZRPTI_CHILD(name)                                                                       \
  static int zrptiChild_##name();                                                               \
  static const ::zrpti::testing::ChildRegistrar zrptiChildReg_##name(#name, zrptiChild_##name); \
  static int zrptiChild_##name()

// Collects every log line while alive (all levels, after formatting).
class LogCapture {
 public:
  struct Line {
    unsigned level;
    std::string text;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // Lines that contain `needle`, at `level` when given.
  size_t count(const std::string& needle, std::optional<unsigned> level = std::nullopt) const;
  void clear();

 private:
  static void onLine(void* user, const char* logger, unsigned level, const char* text);

  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace zrpti::testing
