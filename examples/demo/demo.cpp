// A GPU program on the simulated device, to be traced by the library's
// built-in trace tool:
//
//   KQ_TRACER_ENABLED=ON ZRANALYZER_RECORD_DIR=out ./zrpti_demo
//
// Two host threads, each with its own stream, allocate, copy, set and launch
// kernels with C++ (mangled) names; the main thread then launches a graph,
// drops a few markers, synchronises and tears the runtime down, which makes
// the trace tool close its document. The program itself never calls the
// library: the trace tool starts on its own while the library loads.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "demo_program.h"
#include "zrplatform/zrsim.h"

namespace {

// The trace this process writes. The recorder passes over a name that something
// else holds (a link, a FIFO: kq_tracer_log.<pid>.2.json and so on are taken
// then) and keeps its file open, so ours is the name whose file one of our
// descriptors holds. Empty when there is none.
std::string traceHeldOpen(const std::string& directory) {
  std::set<std::pair<dev_t, ino_t>> held;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(fds)) {
      struct stat info;
      const std::string fd = std::string("/proc/self/fd/") + entry->d_name;
      if (stat(fd.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        held.emplace(info.st_dev, info.st_ino);
    }
    closedir(fds);
  }
  const std::string base = directory + "/kq_tracer_log." + std::to_string(getpid());
  for (int image = 1; image <= 100; ++image) {
    const std::string name =
        image == 1 ? base + ".json" : base + "." + std::to_string(image) + ".json";
    struct stat info;
    if (lstat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        held.count({info.st_dev, info.st_ino}) != 0)
      return name;
  }
  return {};
}

}  // namespace

int main() {
  zrdemo::runProgram();

  // Completes what the device still runs and calls the tear-down hooks: the
  // trace tool delivers its last records and closes the document.
  zrsimTearDown();

  const char* tracing = std::getenv("KQ_TRACER_ENABLED");
  if (tracing == nullptr || std::strcmp(tracing, "ON") != 0) {
    std::printf("done (set KQ_TRACER_ENABLED=ON to write a trace)\n");
    return 0;
  }
  // The recorder has said on standard error why it could not open the file;
  // the path is printed only for a trace that is there.
  const char* dir = std::getenv("ZRANALYZER_RECORD_DIR");
  const std::string directory = dir != nullptr && *dir ? dir : ".";
  const std::string first = directory + "/kq_tracer_log." + std::to_string(getpid()) + ".json";
  const std::string path = traceHeldOpen(directory);
  if (!path.empty()) {
    std::printf("trace: %s\n", path.c_str());
    return 0;
  }
  struct stat info;
  // The likeliest reason first: a directory that is not there or not writable.
  const char* reason = "the recording was not written";
  if (stat(directory.c_str(), &info) != 0 || access(directory.c_str(), W_OK | X_OK) != 0)
    reason = std::strerror(errno);
  std::fprintf(stderr, "no trace: %s: %s (see the recorder's message above)\n", first.c_str(),
               reason);
  return 1;
}
