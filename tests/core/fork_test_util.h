// Runs a function in a forked child of the calling process and waits for it
// with a deadline, so a child that hangs fails the test instead of the run.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// GCC 12's AddressSanitizer keeps none of its own internal locks across fork:
// a thread that a forked child starts may wait for ever on one that a thread
// of the parent held at the fork (a futex wait inside the sanitizer, seen in a
// few runs in a hundred under load). Cases whose children start the
// processing thread again skip under it; the plain build runs them, and
// children that start no thread run under the sanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define ZRPTI_SKIP_IF_CHILD_THREADS_HANG() \
  GTEST_SKIP() << "the sanitizer's internal locks may hang a thread started after fork"
#else
#define ZRPTI_SKIP_IF_CHILD_THREADS_HANG() static_cast<void>(0)
#endif

// In a child a failed check prints what failed and ends it with the line number.
#define CHILD_CHECK(condition)                                                               \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "child %d: %s failed\n", static_cast<int>(getpid()), #condition); \
      return __LINE__;                                                                       \
    }                                                                                        \
  } while (0)

// Include from one translation unit per test program: it defines the
// sanitizers' hooks for forked children.
#if defined(__SANITIZE_ADDRESS__)
// Memory the parent's other threads held at the fork (their API records and
// device events in flight) is unreachable in a child, which does not have
// those threads: only the test process itself checks for leaks at exit.
namespace {
const pid_t kTestProcess = getpid();
}
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return getpid() != kTestProcess ? 1 : 0;
}
#endif

#if defined(__SANITIZE_THREAD__)
// Else every child sleeps a second at exit, the sanitizer's wait for reports
// from other threads, of which a child has none.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "atexit_sleep_ms=0";
}
#endif

namespace zrpti::testing {

struct ForkResult {
  bool timedOut = false;  // killed after the deadline
  bool exited = false;    // ended by exit(); otherwise by a signal
  int exitCode = -1;
  int termSignal = 0;

  bool ok() const { return !timedOut && exited && exitCode == 0; }
  std::string describe() const {
    if (timedOut) return "hung: killed after the deadline";
    if (!exited) return "ended by signal " + std::to_string(termSignal);
    return "exit code " + std::to_string(exitCode);
  }
};

// Waits for `pid` until `timeout`, and kills it then.
inline ForkResult waitForChild(pid_t pid, std::chrono::milliseconds timeout) {
  ForkResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return result;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.timedOut = true;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  result.exited = WIFEXITED(status);
  if (result.exited) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

// Forks; the child runs `body` and ends with exit(body()), so its exit
// handlers run as in a program that returns from main.
template <typename Body>
ForkResult runForked(Body&& body, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) std::exit(body());
  return waitForChild(pid, timeout);
}

// Forks; the child runs `body` under alarm(seconds), so a hung child dies of
// SIGALRM, and ends with _exit (no exit handlers: the parent's other threads
// are not there to join). The parent's deadline only backs the alarm up.
template <typename Body>
ForkResult runForkedUnderAlarm(Body&& body, unsigned seconds) {
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    signal(SIGALRM, SIG_DFL);
    alarm(seconds);
    _exit(body());
  }
  return waitForChild(pid, std::chrono::seconds(seconds * 4));
}

// While alive, a parent that is still in its case after `seconds` (a fork
// that deadlocked) ends with a message: the case fails, not the suite.
class ParentAlarm {
 public:
  explicit ParentAlarm(unsigned seconds) {
    signal(SIGALRM, &onAlarm);
    alarm(seconds);
  }
  ~ParentAlarm() { alarm(0); }
  ParentAlarm(const ParentAlarm&) = delete;
  ParentAlarm& operator=(const ParentAlarm&) = delete;

 private:
  static void onAlarm(int) {
    static const char kText[] = "\nthe parent hung (alarm): a deadlock\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, kText, sizeof kText - 1);
    _exit(3);
  }
};

}  // namespace zrpti::testing
