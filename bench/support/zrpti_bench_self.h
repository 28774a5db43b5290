// Benchmarks whose rows each need a process of their own (the trace tool
// switches itself on while the library loads) start themselves again, once
// per row, with the environment changed for that row.
#pragma once

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace zrpti::bench {

// Runs this program again with `argv` and the inherited environment, minus
// every variable whose "NAME=value" starts with one of `dropPrefixes`, plus
// the "NAME=value" entries of `add`. Its standard output and error go to the
// named files, or stay as they are for an empty name. True when it exited
// with status 0.
inline bool runSelf(char** argv, const std::vector<std::string>& dropPrefixes,
                    const std::vector<std::string>& add, const std::string& outPath = {},
                    const std::string& errPath = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool dropped = false;
    for (const std::string& prefix : dropPrefixes) dropped = dropped || entry.starts_with(prefix);
    if (!dropped) env.push_back(entry);
  }
  env.insert(env.end(), add.begin(), add.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    if ((!outPath.empty() && std::freopen(outPath.c_str(), "w", stdout) == nullptr) ||
        (!errPath.empty() && std::freopen(errPath.c_str(), "w", stderr) == nullptr))
      _exit(126);
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The file the code at `symbol` was loaded from (a row run on another build's
// libraries says so), or "?".
inline std::string loadedFrom(const void* symbol) {
  Dl_info info{};
  if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return "?";
  return std::filesystem::weakly_canonical(info.dli_fname).string();
}

}  // namespace zrpti::bench
