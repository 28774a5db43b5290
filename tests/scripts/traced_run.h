// Helpers for tests that run a program traced in processes of their own and
// read the traces it leaves.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "trace_checker.h"
#include "tracetool_test_util.h"
#include "zrpti_testing.h"

namespace zrpti::testing {

// A hung run is killed, with everything it started, after this long: the
// case fails instead of the suite timing out.
inline constexpr int kRunSeconds = 100;

// Runs `argv` under timeout(1), which kills the process group at the limit.
inline ProcessResult runBounded(const std::vector<std::string>& argv, EnvChanges env = {}) {
  std::vector<std::string> bounded = {"/usr/bin/timeout", "-s", "KILL",
                                      std::to_string(kRunSeconds)};
  bounded.insert(bounded.end(), argv.begin(), argv.end());
  // In a sanitizer build the libraries are instrumented and the programs
  // preload them ahead of the sanitizer's runtime; that order is accepted.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back({"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                     (asan != nullptr && *asan ? ":" : "") +
                                     "verify_asan_link_order=0"});
  return runProcess(bounded, env);
}

// The traces in `dir`, by file name.
inline std::vector<std::string> traceFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  return names;
}

// A trace as a viewer opens it: it parses, it is closed, every lane is named.
struct ReadTrace {
  std::string text;
  TraceCheck check;
  size_t events = 0;  // complete events
  std::vector<std::string> unnamed;
  bool closed = false;
};

inline ReadTrace readTrace(const std::string& path) {
  ReadTrace trace;
  trace.text = readFile(path);
  trace.closed = trace.text.ends_with("\t]\n}");
  trace.check = checkTraceDocument(trace.closed ? trace.text : trace.text + "]}");
  for (const Json::Value& event : trace.check.events()) trace.events += event["ph"] == "X";
  trace.unnamed = unnamedLanes(trace.check.events());
  return trace;
}

}  // namespace zrpti::testing
