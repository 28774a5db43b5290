/*
 * Runs programs and registered child functions in fresh processes, collecting their output and
 * exit status, and captures library log lines. runChild re-executes this binary with a child flag,
 * which main passes to runChildIfAsked; that function looks the name up in the registry that
 * ChildRegistrar filled during static initialisation.
 */
#include "zrpti_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "zrplatform/zranalyzer.h"

extern char** environ;

namespace zrpti::testing {
namespace {

// A function-local static, so registrars in any translation unit can add to it during static
// initialisation, whatever the order.
std::map<std::string, ChildFn>& children() {
  static std::map<std::string, ChildFn> registry;
  return registry;
}

constexpr char kChildFlag[] = "--zrpti-child=";

// Reads both pipes together until each reaches end of file or a read error, so a child filling one
// pipe never blocks while the other is read. An interrupted poll or read is retried.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char chunk[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? out : err).append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

ChildRegistrar::ChildRegistrar(const char* name, ChildFn fn) { children()[name] = fn; }

ProcessResult runProcess(const std::vector<std::string>& argv, const EnvChanges& env) {
  std::vector<std::string> envStrings;
  // Copies the inherited environment minus every variable named in env, then appends the entries
  // that have a value, so a nullopt entry leaves that variable unset.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [name, value] : env) overridden |= name == key;
    if (!overridden) envStrings.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) envStrings.push_back(name + "=" + *value);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe ends out of the exec'd program, while dup2 makes unflagged copies
  // on descriptors 1 and 2 that survive execve.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    // execve does not search PATH, so argv[0] must be a path; 127 reports a failed exec.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  ProcessResult result;
  // Drained before waitpid, because a child writing more than a pipe holds would otherwise never
  // exit.
  drain(outPipe[0], errPipe[0], result.out, result.err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exited = WIFEXITED(status);
  if (result.exited) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

ProcessResult runChild(const std::string& name, const EnvChanges& env) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) std::abort();
  self[n] = '\0';
  return runProcess({self, kChildFlag + name}, env);
}

size_t countOccurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // Counts non-overlapping matches: needle aa in aaaa gives 2, because the search resumes after
  // each match.
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size()))
    ++count;
  return count;
}

LogCapture::LogCapture() { zrlog::testing::setCapture(&LogCapture::onLine, this); }

LogCapture::~LogCapture() { zrlog::testing::setCapture(nullptr, nullptr); }

void LogCapture::onLine(void* user, const char*, unsigned level, const char* text) {
  auto* self = static_cast<LogCapture*>(user);
  // Lines may arrive from other threads, so every access to lines_ takes the mutex, and lines()
  // returns a copy.
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.push_back({level, text});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

size_t LogCapture::count(const std::string& needle, std::optional<unsigned> level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& line : lines_)
    n += line.text.find(needle) != std::string::npos && (!level || *level == line.level);
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

// Children run instead of the test suite when the binary is started as one.
int runChildIfAsked(int argc, char** argv) {
  // A return of -1 tells main this is not a child run. An unknown child name exits with 126.
  if (argc < 2 || std::strncmp(argv[1], kChildFlag, sizeof kChildFlag - 1) != 0) return -1;
  auto it = children().find(argv[1] + sizeof kChildFlag - 1);
  if (it == children().end()) return 126;
  int code = it->second();
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace zrpti::testing
