// scripts/zrpti-trace as a user runs it: any program that uses the runtime,
// linked against the library or not, is traced with one command; every trace
// the run writes is listed (one per process, children included) and opens
// with every lane named; the program's exit status comes through; when no
// trace can be written the script says why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "traced_run.h"

namespace {

using zrpti::testing::readTrace;
using zrpti::testing::runBounded;
using zrpti::testing::TempDir;

constexpr char kScript[] = ZRPTI_SOURCE_DIR "/scripts/zrpti-trace";

// The libraries of this build: a build directory other than build/ (a
// sanitizer build) is not where the script looks by itself.
zrpti::testing::EnvChanges thisBuild() {
  return {{"ZRPTI_LIBRARY", ZRPTI_LIBRARY_PATH}, {"ZRPTI_RUNTIME", ZRPTI_RUNTIME_PATH}};
}

struct Listed {
  std::string path;
  std::string note;  // what follows the path: "", " (no events)", " (unfinished ...)"
};

// The script's "trace:" lines, in order.
std::vector<Listed> listed(const std::string& err) {
  std::vector<Listed> traces;
  const std::regex line(R"(zrpti-trace: trace: (\S+\.json)(.*))");
  std::istringstream in(err);
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line)) traces.push_back({match[1], match[2]});
  }
  return traces;
}

class ZrptiTrace : public ::testing::Test {
 protected:
  zrpti::testing::ProcessResult trace(std::vector<std::string> args,
                                      zrpti::testing::EnvChanges env = thisBuild()) {
    args.insert(args.begin(), kScript);
    return runBounded(args, env);
  }
  // The workload with `args`, its traces in a fresh `out`.
  zrpti::testing::ProcessResult traceWorkload(const std::vector<std::string>& args) {
    std::filesystem::remove_all(out);
    std::vector<std::string> all = {"-o", out, ZRPTI_WORKLOAD_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return trace(all);
  }

  TempDir tmp;
  const std::string out = tmp.path() + "/traces";  // made by the script
};

// The demo links the library; the workload links only the runtime; the
// plug-in program links neither and opens the runtime with dlopen. Each gets
// one trace, listed, complete and named lane by lane.
TEST_F(ZrptiTrace, TracesAProgramWhateverItLinks) {
  struct Case {
    const char* name;
    std::string program;
    const char* says;  // on standard output
  };
  std::vector<Case> cases = {
      {"linked against the runtime only", ZRPTI_WORKLOAD_PATH, "workload done\n"},
      {"linked against neither, the runtime opened with dlopen", ZRPTI_DLOPEN_PATH,
       "plugin done\n"},
  };
#ifdef ZRPTI_DEMO_PATH
  cases.push_back({"the demo, linked against the library", ZRPTI_DEMO_PATH, "trace: "});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out);
    const auto result = trace({"-o", out, c.program});
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find(c.says), std::string::npos) << result.out;
    const auto traces = listed(result.err);
    ASSERT_EQ(traces.size(), 1u) << result.err;
    EXPECT_EQ(traces[0].note, "");
    EXPECT_EQ(zrpti::testing::traceFiles(out).size(), 1u);
    const auto read = readTrace(traces[0].path);
    EXPECT_TRUE(read.closed);
    ASSERT_TRUE(read.check.ok()) << read.check.describe();
    EXPECT_GT(read.events, 0u);
    EXPECT_EQ(read.unnamed, std::vector<std::string>());
    // Nothing else on standard error: the tool is quiet when all is well.
    EXPECT_EQ(result.err, "zrpti-trace: trace: " + traces[0].path + "\n");
  }
}

// The workload's lanes: two devices, two streams each, named for what they hold.
TEST_F(ZrptiTrace, LanesOfTwoDevicesAreNamedForWhatTheyHold) {
  const auto result = trace({"-o", out, ZRPTI_WORKLOAD_PATH});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto traces = listed(result.err);
  ASSERT_EQ(traces.size(), 1u) << result.err;
  const auto read = readTrace(traces[0].path);
  ASSERT_TRUE(read.check.ok()) << read.check.describe();
  const auto names = zrpti::testing::laneNames(read.check.events());
  std::set<std::string> groups;
  for (const auto& [pid, name] : names.groups) groups.insert(name);
  EXPECT_EQ(groups, (std::set<std::string>{"Q618", "Runtime API", "Q618 device 1", "Memory copies",
                                           "Kernel markers"}));
  std::set<std::string> device1;
  std::set<std::string> copies;
  size_t threads = 0;
  for (const auto& [lane, name] : names.lanes) {
    if (lane.first == 258) device1.insert(name);
    if (lane.first == 3) copies.insert(name);
    threads += lane.first == 1 && name.starts_with("Thread ");
  }
  EXPECT_EQ(device1, (std::set<std::string>{"Kernels, stream 1", "Kernels, stream 2",
                                            "Memory sets, stream 1", "Memory sets, stream 2",
                                            "Graphs, stream 1", "Graphs, stream 2"}));
  EXPECT_EQ(copies, (std::set<std::string>{"Device 0, stream 1", "Device 0, stream 2",
                                           "Device 1, stream 1", "Device 1, stream 2"}));
  EXPECT_EQ(threads, 5u) << "four host threads and the main thread";
}

// A forked child and an exec'd one write traces of their own, listed after
// the program's; each is complete and names its lanes.
TEST_F(ZrptiTrace, ChildrenThatForkOrExecGetTracesOfTheirOwn) {
  for (const char* child : {"--fork", "--exec"}) {
    SCOPED_TRACE(child);
#if defined(__SANITIZE_ADDRESS__)
    // As in the fork tests: the sanitizer's locks may hang a thread that a
    // forked child starts (the child's processing thread). An exec'd child
    // is a process of its own.
    if (std::string(child) == "--fork") continue;
#endif
    std::filesystem::remove_all(out);
    const auto result = trace({"-o", out, ZRPTI_WORKLOAD_PATH, child});
    ASSERT_TRUE(result.exited) << result.err;
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto traces = listed(result.err);
    ASSERT_EQ(traces.size(), 2u) << result.err;
    EXPECT_EQ(zrpti::testing::traceFiles(out).size(), 2u);
    std::vector<size_t> events;
    for (const auto& t : traces) {
      SCOPED_TRACE(t.path);
      EXPECT_EQ(t.note, "");
      const auto read = readTrace(t.path);
      EXPECT_TRUE(read.closed);
      ASSERT_TRUE(read.check.ok()) << read.check.describe();
      EXPECT_EQ(read.unnamed, std::vector<std::string>());
      events.push_back(read.events);
    }
    // The program's own trace first: four threads' rounds against a child's few.
    EXPECT_GT(events[0], events[1]);
    EXPECT_GT(events[1], 0u);
  }
}

// The program's exit status comes through, a signal's as 128 + N; a process
// that ends without the runtime's tear-down leaves its trace unfinished, and
// the listing says so.
TEST_F(ZrptiTrace, PassesTheExitStatusThrough) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool finished;
    const char* why;  // in the note of an unfinished trace
  };
  const Case cases[] = {
      {{}, 0, true, ""},
      {{"--exit", "3"}, 3, true, ""},
      {{"--signal", "15"}, 128 + 15, false, "signal TERM ended the process"},
      {{"--signal", "9"}, 128 + 9, false, "signal KILL ended the process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const auto result = traceWorkload(c.args);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exitCode, c.status) << result.err;
    const auto traces = listed(result.err);
    ASSERT_EQ(traces.size(), 1u) << result.err;
    const auto read = readTrace(traces[0].path);
    EXPECT_EQ(read.closed, c.finished);
    EXPECT_EQ(traces[0].note.starts_with(" (unfinished: " + std::string(c.why)), !c.finished)
        << traces[0].note;
    // Unfinished, it is repaired as the README says, and names what it holds.
    ASSERT_TRUE(read.check.ok()) << read.check.describe();
    EXPECT_EQ(read.unnamed, std::vector<std::string>());
  }
}

// Configuration and filter files reach the tool, also as pipes the shell
// makes; a process that traces nothing is listed as such.
TEST_F(ZrptiTrace, ConfigurationAndFilterFiles) {
  const std::string config =
      tmp.write("config.json", R"({"activity":[{"action":"ENABLE","kind":[5]}]})");
  const std::string filter =
      tmp.write("filter.json", R"({"mode":"whitelist","runtime_api":["zrLaunchKernel"]})");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool typed;  // the options are shell words, as typed at a prompt
    const char* note;
    std::set<std::string> names;  // of the complete events
  };
  const Case cases[] = {
      {"API calls only",
       {"-c", config},
       false,
       "",
       {"zrMemcpyAsync", "zrMemsetAsync", "zrLaunchKernel", "zrGraphLaunch",
        "zrDeviceSynchronize"}},
      {"API calls, launches only", {"-c", config, "-f", filter}, false, "", {"zrLaunchKernel"}},
      // The shell hands each as /dev/fd/N, a pipe that can be read once.
      {"the same from pipes",
       {"-c", "<(cat " + config + ")", "-f", "<(cat " + filter + ")"},
       true,
       "",
       {"zrLaunchKernel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out);
    std::vector<std::string> args = {"-o", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(ZRPTI_WORKLOAD_PATH);
    std::string typed = kScript;
    for (const std::string& word : args) typed += " " + word;
    const auto result = c.typed ? runBounded({"/bin/bash", "-c", typed}, thisBuild()) : trace(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto traces = listed(result.err);
    ASSERT_EQ(traces.size(), 1u) << result.err;
    EXPECT_EQ(traces[0].note, c.note);
    const auto read = readTrace(traces[0].path);
    ASSERT_TRUE(read.check.ok());
    std::set<std::string> names;
    for (const Json::Value& event : read.check.events())
      if (event["ph"] == "X") names.insert(event["name"].asString());
    EXPECT_EQ(names, c.names);
  }

  // A program that makes no GPU call still loads the tool: a trace without events.
  std::filesystem::remove_all(out);
  const auto result = trace({"-o", out, ZRPTI_WORKLOAD_PATH, "--nothing"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto traces = listed(result.err);
  ASSERT_EQ(traces.size(), 1u) << result.err;
  EXPECT_EQ(traces[0].note, " (no events)");
}

// What the script refuses before running anything, and what it says when a
// run writes no trace.
TEST_F(ZrptiTrace, SaysWhyThereIsNoTrace) {
  const std::string plain = tmp.write("plain", "a regular file");
  const std::string notExecutable = tmp.write("script.sh", "#!/bin/sh\n");
  const std::string fifo = tmp.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string notALibrary = tmp.write("libzrpti.so", "not a library");
  const std::string spacedName = tmp.write("lib zrpti.so", "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    zrpti::testing::EnvChanges env;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"no program", {"-o", out}, thisBuild(), 125, "usage: zrpti-trace"},
      {"unknown option", {"-x", "/bin/true"}, thisBuild(), 125, "unknown option -x"},
      {"directory that cannot be made",
       {"-o", plain + "/out", "/bin/true"},
       thisBuild(),
       125,
       "cannot make the directory " + plain + "/out"},
      {"configuration that cannot be read",
       {"-c", tmp.path() + "/none.json", "/bin/true"},
       thisBuild(),
       125,
       "cannot read " + tmp.path() + "/none.json"},
      // Nobody writes it: reading it would hold up every process of the run.
      {"filter that is a FIFO",
       {"-f", fifo, "/bin/true"},
       thisBuild(),
       125,
       "cannot read " + fifo + ": not a regular file"},
      {"configuration that is a directory",
       {"-c", tmp.path(), "/bin/true"},
       thisBuild(),
       125,
       "cannot read " + tmp.path() + ": not a regular file"},
      // Root passes every permission test; the directory still takes no file.
      {"directory that cannot be written",
       {"-o", "/proc", "/bin/true"},
       thisBuild(),
       125,
       "cannot write into /proc: "},
      {"program not found",
       {"-o", out, tmp.path() + "/nowhere"},
       thisBuild(),
       127,
       tmp.path() + "/nowhere: No such file or directory"},
      {"program not executable",
       {"-o", out, notExecutable},
       thisBuild(),
       126,
       notExecutable + ": Permission denied"},
      {"library not found",
       {"-o", out, "/bin/true"},
       {{"ZRPTI_LIBRARY", tmp.path() + "/nowhere.so"}},
       125,
       "ZRPTI_LIBRARY=" + tmp.path() + "/nowhere.so is not a file"},
      // The dynamic loader would only warn and run the program untraced.
      {"library that does not load",
       {"-o", out, "/bin/true"},
       {{"ZRPTI_LIBRARY", notALibrary}, {"ZRPTI_RUNTIME", ZRPTI_RUNTIME_PATH}},
       125,
       "cannot load the libraries: "},
      {"library whose file name LD_PRELOAD cannot carry",
       {"-o", out, "/bin/true"},
       {{"ZRPTI_LIBRARY", spacedName}, {"ZRPTI_RUNTIME", ZRPTI_RUNTIME_PATH}},
       125,
       spacedName + ": LD_PRELOAD cannot name a file whose name has a space or colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = trace(c.args, c.env);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exitCode, c.status) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_TRUE(listed(result.err).empty());
    EXPECT_FALSE(std::filesystem::exists(out) && !zrpti::testing::traceFiles(out).empty());
  }
}

// A statically linked program cannot have libraries preloaded: it runs, and
// the script says why there is no trace.
TEST_F(ZrptiTrace, StaticProgramRunsUntracedWithTheReason) {
  const std::string source = tmp.write("static.c", "int main(void) { return 4; }\n");
  const std::string program = tmp.path() + "/static";
  const auto built = runBounded({"/usr/bin/cc", "-static", source, "-o", program});
  if (!built.exited || built.exitCode != 0) GTEST_SKIP() << "no static C library: " << built.err;
  const auto result = trace({"-o", out, program});
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_NE(result.err.find("zrpti-trace: no trace written: " + program +
                            " is not dynamically linked: nothing can be preloaded into it"),
            std::string::npos)
      << result.err;
}

// The script finds the libraries next to itself: installed (PREFIX/bin and
// PREFIX/lib) and in a build tree (scripts/ next to build/).
TEST_F(ZrptiTrace, FindsTheLibrariesInstalledOrInABuildTree) {
  struct Case {
    const char* name;
    const char* script;   // where the script is put, under the tree
    const char* library;  // where the two libraries are put
    const char* runtime;
  };
  const Case cases[] = {
      {"installed", "bin", "lib", "lib"},
      {"build tree", "scripts", "build/src", "build/platform"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = tmp.path() + "/" + c.name;
    for (const char* sub : {c.script, c.library, c.runtime})
      std::filesystem::create_directories(tree + "/" + sub);
    std::filesystem::copy_file(kScript, tree + "/" + c.script + "/zrpti-trace");
    std::filesystem::create_symlink(ZRPTI_LIBRARY_PATH, tree + "/" + c.library + "/libzrpti.so");
    std::filesystem::create_symlink(ZRPTI_RUNTIME_PATH,
                                    tree + "/" + c.runtime + "/libzrruntime.so");
    std::filesystem::remove_all(out);
    const auto result =
        runBounded({tree + "/" + c.script + "/zrpti-trace", "-o", out, ZRPTI_WORKLOAD_PATH},
                   {{"ZRPTI_LIBRARY", std::nullopt}, {"ZRPTI_RUNTIME", std::nullopt}});
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(listed(result.err).size(), 1u) << result.err;
  }
  // Neither: the script says where it looked.
  const std::string alone = tmp.path() + "/alone/bin";
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(kScript, alone + "/zrpti-trace");
  const auto result =
      runBounded({alone + "/zrpti-trace", ZRPTI_WORKLOAD_PATH}, {{"ZRPTI_LIBRARY", std::nullopt}});
  EXPECT_EQ(result.exitCode, 125);
  EXPECT_NE(result.err.find("libzrpti.so not found"), std::string::npos) << result.err;
}

// A program whose name starts with a dash is run, named after "--".
TEST_F(ZrptiTrace, RunsAProgramWhoseNameStartsWithADash) {
  const std::string bin = tmp.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(ZRPTI_WORKLOAD_PATH, bin + "/-dash");
  auto env = thisBuild();
  env.push_back({"PATH", bin + ":" + std::getenv("PATH")});
  const auto result = trace({"-o", out, "--", "-dash", "--small"}, env);
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const auto traces = listed(result.err);
  ASSERT_EQ(traces.size(), 1u) << result.err;
  EXPECT_EQ(traces[0].note, "");
  EXPECT_GT(readTrace(traces[0].path).events, 0u);
}

// For a shell driver that started the launcher as $job: waits (bounded)
// until the program has created $READY, sends $signal to $target (a pid, or
// a process group as -PGID), waits for the launcher and prints its status.
// If the program never gets ready, kills $target and fails.
constexpr char kSignalWhenReady[] =
    "n=0\n"
    "until [ -e \"$READY\" ]; do\n"
    "  n=$((n + 1)) && [ $n -lt 1200 ] || { kill -KILL -- $target; exit 1; }\n"
    "  sleep 0.05\n"
    "done\n"
    "kill -s \"$signal\" -- $target\n"
    "wait $job\n"
    "echo \"status $?\"\n";

// A signal sent to the launcher alone reaches the program: the launcher ends
// with the program, says which signal ended it, and leaves nothing running.
// timeout(1) in front of the launcher ends the run on time (3 seconds: the
// launcher has set its traps by then even on a loaded machine).
TEST_F(ZrptiTrace, SignalsToTheLauncherReachTheProgram) {
  // The program notes its pid in $READY and waits. A shell starts a command
  // in the background with INT ignored: env gives it back.
  const std::string driver =
      "env --default-signal=INT \"$0\" -o \"$1\" /bin/sh -c "
      "'echo $$ >\"$READY.new\" && mv \"$READY.new\" \"$READY\" && exec sleep 1000' &\n"
      "job=$! target=$! signal=$2\n" +
      std::string(kSignalWhenReady) +
      "if kill -0 \"$(cat \"$READY\")\" 2>/dev/null; then echo 'the program still runs'; fi\n";
  const std::string ready = tmp.path() + "/ready";
  auto env = thisBuild();
  env.push_back({"READY", ready});
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = sigabbrev_np(signal);
    SCOPED_TRACE(name);
    std::filesystem::remove(ready);
    const auto result = runBounded({"/bin/sh", "-c", driver, kScript, out, name}, env);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.out, "status " + std::to_string(128 + signal) + "\n") << result.err;
    EXPECT_NE(result.err.find("signal " + name + " ended the process"), std::string::npos)
        << result.err;
  }

  struct Timeout {
    const char* name;
    std::vector<std::string> options;
  };
  const Timeout timeouts[] = {
      {"the launcher's process group", {}},
      {"the launcher alone", {"--foreground"}},
  };
  for (const Timeout& t : timeouts) {
    SCOPED_TRACE(t.name);
    std::vector<std::string> args = {"/usr/bin/timeout"};
    args.insert(args.end(), t.options.begin(), t.options.end());
    args.insert(args.end(), {"3", kScript, "-o", out, "sleep", "1000"});
    const auto result = runBounded(args, thisBuild());
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exitCode, 124) << result.err;
    EXPECT_NE(result.err.find("signal TERM ended the process"), std::string::npos) << result.err;
  }
}

// Libraries whose path LD_PRELOAD would split (at a space or a colon) are
// preloaded all the same: installed under such a prefix, or named so.
TEST_F(ZrptiTrace, TracesWithLibrariesUnderAPathWithASpace) {
  struct Case {
    const char* name;
    const char* prefix;  // under the temporary directory
    bool named;          // ZRPTI_LIBRARY and ZRPTI_RUNTIME name them; else found installed
  };
  const Case cases[] = {
      {"installed under a prefix with a space", "my tools", false},
      {"named, in a directory with a colon", "lib:s", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = tmp.path() + "/" + c.prefix;
    std::filesystem::create_directories(prefix + "/bin");
    std::filesystem::create_directories(prefix + "/lib");
    // Copies: the script resolves links, which would lead out of the prefix.
    std::filesystem::copy_file(kScript, prefix + "/bin/zrpti-trace");
    std::filesystem::copy_file(ZRPTI_LIBRARY_PATH, prefix + "/lib/libzrpti.so");
    std::filesystem::copy_file(ZRPTI_RUNTIME_PATH, prefix + "/lib/libzrruntime.so");
    zrpti::testing::EnvChanges env = {{"ZRPTI_LIBRARY", std::nullopt},
                                      {"ZRPTI_RUNTIME", std::nullopt}};
    if (c.named)
      env = {{"ZRPTI_LIBRARY", prefix + "/lib/libzrpti.so"},
             {"ZRPTI_RUNTIME", prefix + "/lib/libzrruntime.so"}};
    std::filesystem::remove_all(out);
    const auto result =
        runBounded({prefix + "/bin/zrpti-trace", "-o", out, ZRPTI_WORKLOAD_PATH, "--small"}, env);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err.find("cannot be preloaded"), std::string::npos) << result.err;
    const auto traces = listed(result.err);
    ASSERT_EQ(traces.size(), 1u) << result.err;
    EXPECT_GT(readTrace(traces[0].path).events, 0u);
  }
}

// A process that replaces its program with exec keeps the first program's
// trace: each program writes its own, the later ones named
// kq_tracer_log.<pid>.<n>.json, and the launcher lists them in order.
TEST_F(ZrptiTrace, ExecWithoutForkKeepsEachProgramsTrace) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* firstNote;
  };
  const Case cases[] = {
      {"the runtime torn down first", {"--teardown", "--become"}, ""},
      {"the runtime still up",
       {"--become"},
       " (unfinished: the process replaced this program with exec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = traceWorkload(c.args);
    ASSERT_TRUE(result.exited) << result.err;
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto traces = listed(result.err);
    ASSERT_EQ(traces.size(), 2u) << result.err;
    const std::string first = std::filesystem::path(traces[0].path).filename();
    const std::string pid = first.substr(14, first.size() - 14 - 5);  // kq_tracer_log.<pid>.json
    EXPECT_EQ(first, "kq_tracer_log." + pid + ".json");
    EXPECT_EQ(std::filesystem::path(traces[1].path).filename(), "kq_tracer_log." + pid + ".2.json");
    EXPECT_TRUE(traces[0].note.starts_with(c.firstNote)) << traces[0].note;
    EXPECT_EQ(traces[1].note, "");
    const auto before = readTrace(traces[0].path);
    const auto after = readTrace(traces[1].path);
    ASSERT_TRUE(before.check.ok()) << before.check.describe();
    ASSERT_TRUE(after.check.ok()) << after.check.describe();
    EXPECT_TRUE(after.closed);
    if (before.closed) EXPECT_GT(before.events, after.events) << "four threads' rounds against one";
  }
}

// Only what is known is said of a trace: a child still writing one when the
// program ends is waited for, and its trace is complete when listed; a
// daemon is not waited for, and is said to be still running; a shell that
// leaves without its exit handlers (as dash does) is not said to have been
// killed.
TEST_F(ZrptiTrace, FinishedTracesAreNotCalledUnfinished) {
  const std::string script =
      tmp.write("script.sh", std::string("#!/bin/sh\n") + ZRPTI_WORKLOAD_PATH + " --small\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  const auto background = traceWorkload({"--background"});
  ASSERT_EQ(background.exitCode, 0) << background.err;
  auto traces = listed(background.err);
  ASSERT_EQ(traces.size(), 2u) << background.err;
  EXPECT_NE(background.err.find("zrpti-trace: waiting for processes of the run still writing"),
            std::string::npos)
      << background.err;
  for (const auto& t : traces) {
    EXPECT_EQ(t.note, "") << t.path;
    EXPECT_TRUE(readTrace(t.path).closed) << t.path;
  }

  // A daemon (a session of its own) is not waited for: its trace is listed
  // as still running.
  const auto daemon = traceWorkload({"--daemon"});
  const size_t said = daemon.out.find("daemon ");
  ASSERT_NE(said, std::string::npos) << daemon.out << daemon.err;
  const pid_t daemonPid = std::stoi(daemon.out.substr(said + 7));
  kill(daemonPid, SIGTERM);  // it leaves as a program does, its trace finished
  ASSERT_EQ(daemon.exitCode, 0) << daemon.err;
  traces = listed(daemon.err);
  ASSERT_EQ(traces.size(), 2u) << daemon.err;
  EXPECT_EQ(traces[0].note, "");
  EXPECT_EQ(std::filesystem::path(traces[1].path).filename(),
            "kq_tracer_log." + std::to_string(daemonPid) + ".json");
  EXPECT_EQ(traces[1].note, " (still running)");

  std::filesystem::remove_all(out);
  const auto shell = trace({"-o", out, script});
  ASSERT_EQ(shell.exitCode, 0) << shell.err;
  traces = listed(shell.err);
  ASSERT_EQ(traces.size(), 2u) << shell.err;
  // The shell's own trace: finished, or left without the exit handlers.
  EXPECT_TRUE(traces[0].note == " (no events)" ||
              traces[0].note ==
                  " (unfinished: the process left without running its exit "
                  "handlers (as _exit does); no events)")
      << traces[0].note;
  EXPECT_EQ(traces[1].note, "");
}

// A program that puts buffer callbacks of its own in place of the tool's
// takes the records: the tool says so once, at the level shown by default,
// and the listing says so too.
TEST_F(ZrptiTrace, SaysWhenTheProgramTakesTheBufferCallbacks) {
  const auto result = traceWorkload({"--own-callbacks"});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(zrpti::testing::countOccurrences(result.err, "[ERROR] kq_tracer_api            :"), 1u)
      << result.err;
  EXPECT_EQ(zrpti::testing::countOccurrences(
                result.err, "the program replaced the trace tool's buffer callbacks"),
            2u)
      << result.err;
  const auto traces = listed(result.err);
  ASSERT_EQ(traces.size(), 1u) << result.err;
  EXPECT_EQ(traces[0].note,
            " (no events; the program replaced the trace tool's buffer callbacks: the records the "
            "library handed to the program are not in this trace)");
  const auto read = readTrace(traces[0].path);
  EXPECT_TRUE(read.closed);
  EXPECT_TRUE(read.check.ok()) << read.check.describe();
}

// -h and --help print the usage, which names every option and every
// environment variable the script reads or sets.
TEST_F(ZrptiTrace, HelpNamesEveryOptionAndVariable) {
  std::set<std::string> variables;  // in the script's code, not its comments
  const std::regex variable(R"((?:\$\{?|export |-u )([A-Z][A-Z0-9_]*))");
  std::istringstream script(zrpti::testing::readFile(kScript));
  for (std::string line; std::getline(script, line);) {
    if (line.find_first_not_of(' ') == line.find('#')) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), variable), end; it != end; ++it)
      if (!(*it)[1].str().starts_with("BASH") && (*it)[1] != "EPOCHREALTIME")  // the shell's own
        variables.insert((*it)[1]);
  }
  EXPECT_TRUE(variables.contains("ZRPTI_LIBRARY"));  // the scan finds them
  for (const char* option : {"-h", "--help"}) {
    SCOPED_TRACE(option);
    const auto result = trace({option}, {{"ZRPTI_LIBRARY", std::nullopt}});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(
        result.out.starts_with("usage: zrpti-trace [-o DIR] [-c CONFIG] [-f FILTER] [--] "
                               "PROGRAM [ARGS...]\n"))
        << result.out;
    for (const char* listed : {"-o DIR", "-c CONFIG", "-f FILTER", "-h, --help", "--  "})
      EXPECT_NE(result.out.find(listed), std::string::npos) << listed;
    for (const std::string& name : variables)
      EXPECT_NE(result.out.find(name), std::string::npos) << name;
  }
}

// A program that cannot run gets what a shell would say of it, once, with a
// shell's status, and nothing about traces; a program that exits with 128 + N
// itself was not ended by a signal.
TEST_F(ZrptiTrace, AProgramThatCannotRunGetsAShellsWord) {
  const auto executable = [&](const std::string& name, const std::string& bytes) {
    const std::string path = tmp.write(name, bytes);
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  };
  const std::string garbage = executable("garbage", std::string("\x01\x02\0garbage\n", 11));
  // Executables the kernel refuses: one built for another machine, and one
  // whose loader is missing (its ELF interpreter renamed).
  std::string elf = zrpti::testing::readFile(ZRPTI_COUNT_SIGNALS_PATH);
  ASSERT_TRUE(
      elf.starts_with("\x7f"
                      "ELF\x02"))
      << "a 64-bit ELF file";
  std::string foreign = elf;
  foreign[18] = elf[18] == 62 ? char(183) : char(62);  // x86-64 or AArch64, the other one
  const std::string otherMachine = executable("other_machine", foreign);
  std::filesystem::create_directories(tmp.path() + "/bin");
  executable("bin/zrpti-other-machine", foreign);
  std::string noLoader = elf;
  const auto word = [&](size_t at, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= uint64_t(uint8_t(elf[at + i])) << (8 * i);
    return value;
  };
  bool renamed = false;
  for (uint64_t i = 0; i < word(56, 2); ++i) {
    const uint64_t header = word(32, 8) + i * word(54, 2);
    if (word(header, 4) != 3) continue;  // PT_INTERP
    const std::string missing = "/zrpti/no/loader";
    ASSERT_LT(missing.size(), word(header + 32, 8));
    noLoader.replace(word(header + 8, 8), missing.size() + 1, missing + '\0');
    renamed = true;
  }
  ASSERT_TRUE(renamed) << "a dynamically linked program";
  const std::string withoutLoader = executable("without_loader", noLoader);
  const std::string orphan = executable("orphan", "#!/nonexistent/interpreter -x\nexit 0\n");
  const std::string textOnly = executable("text", "exit 7\n");
  struct Case {
    const char* name;
    std::vector<std::string> program;
    int status;
    std::string says;     // the whole of standard error, or "" for a run
    bool onPath = false;  // the temporary bin directory first on PATH
  };
  const Case cases[] = {
      {"a directory", {tmp.path()}, 126, tmp.path() + ": Is a directory"},
      {"a binary that is not an executable of this machine",
       {garbage},
       126,
       garbage + ": cannot execute binary file: Exec format error"},
      {"a script whose interpreter is missing",
       {orphan},
       127,
       orphan + ": /nonexistent/interpreter: bad interpreter: No such file or directory"},
      {"a binary built for another machine",
       {otherMachine},
       126,
       otherMachine + ": cannot execute binary file: Exec format error"},
      // Named as typed, not as found.
      {"a binary built for another machine, found on PATH",
       {"zrpti-other-machine"},
       126,
       "zrpti-other-machine: cannot execute binary file: Exec format error",
       true},
      {"a binary whose loader is missing",
       {withoutLoader},
       127,
       withoutLoader + ": cannot execute: required file not found"},
      {"a name not on PATH",
       {"zrpti-no-such-program"},
       127,
       "zrpti-no-such-program: command not found"},
      // A shell runs a text file without #! itself.
      {"a script without #!", {textOnly}, 7, ""},
      {"a program that exits with 130", {"/bin/sh", "-c", "exit 130"}, 130, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-o", out};
    args.insert(args.end(), c.program.begin(), c.program.end());
    auto env = thisBuild();
    if (c.onPath) env.push_back({"PATH", tmp.path() + "/bin:" + std::getenv("PATH")});
    const auto result = trace(args, env);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exitCode, c.status) << result.err;
    if (!c.says.empty()) {
      EXPECT_EQ(result.err, "zrpti-trace: " + c.says + "\n");
      continue;
    }
    EXPECT_EQ(result.err.find("signal"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("could not be run"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("not dynamically linked"), std::string::npos) << result.err;
  }
}

// The output directory reached through a symbolic link (named, a linked
// parent, or the working directory): the launcher lists the traces under its
// physical path, and waits for a child still writing one.
TEST_F(ZrptiTrace, WorksOnTheOutputDirectorysPhysicalPath) {
  const std::string real = tmp.path() + "/real";
  std::filesystem::create_directories(real + "/out");
  std::filesystem::create_directory_symlink(real + "/out", tmp.path() + "/link");
  std::filesystem::create_directory_symlink(real, tmp.path() + "/lparent");
  struct Case {
    const char* name;
    std::string cwd;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"a link to the directory", tmp.path(), {"-o", "link"}},
      {"a linked parent", tmp.path(), {"-o", "lparent/out"}},
      {"the working directory, entered through a link", tmp.path() + "/link", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(real + "/out"))
      std::filesystem::remove(entry.path());
    std::vector<std::string> args = {"/bin/sh", "-c",  "cd \"$1\" && shift && exec \"$@\"",
                                     "-",       c.cwd, kScript};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {ZRPTI_WORKLOAD_PATH, "--background"});
    const auto result = runBounded(args, thisBuild());
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto traces = listed(result.err);
    ASSERT_EQ(traces.size(), 2u) << result.err;
    for (const auto& t : traces) {
      EXPECT_EQ(std::filesystem::path(t.path).parent_path(), real + "/out");
      EXPECT_EQ(t.note, "") << t.path;
      EXPECT_TRUE(readTrace(t.path).closed) << t.path;
    }
  }
}

// Without a readable /proc the launcher cannot follow the run: it says so
// and ends as for its other failures, before the program starts.
TEST_F(ZrptiTrace, RefusesToRunWithoutProc) {
  const auto probe = runBounded({"/usr/bin/unshare", "--mount", "--propagation", "private",
                                 "/bin/sh", "-c", "mount -t tmpfs none /proc"});
  if (!probe.exited || probe.exitCode != 0) GTEST_SKIP() << "no mount namespace: " << probe.err;
  const auto result =
      runBounded({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                  "mount -t tmpfs none /proc && exec \"$0\" -o \"$1\" "
                  "/bin/sh -c 'echo ran'",
                  kScript, out},
                 thisBuild());
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exitCode, 125) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("the launcher needs /proc"), std::string::npos) << result.err;
}

// How the traced program counts the signals sent to the run; the launcher
// is started with every signal at its default, as an interactive shell
// starts a command, so the program starts so too.
struct SignalWay {
  const char* name;
  const char* how;     // pid: the launcher's; group: its process group; timeout: as timeout(1)
  const char* signal;  // sent once
};

void PrintTo(const SignalWay& way, std::ostream* out) { *out << way.name; }

class SignalsReachTheProgramOnce : public ZrptiTrace,
                                   public ::testing::WithParamInterface<SignalWay> {};

// Each signal, sent once whichever way, reaches the program once: from the
// launcher when sent to it alone, directly when sent to the group (the
// launcher passes nothing on then), and once when timeout(1) sends it to the
// launcher and then to its group. QUIT among them: the program starts with
// it at its default and gets it. So do the signals a program may take for
// itself (USR1, USR2, ALRM, PIPE): none of them ends the launcher, which goes
// on waiting and exits with the program's status.
TEST_P(SignalsReachTheProgramOnce, WhicheverWayItIsSent) {
  const SignalWay& way = GetParam();
  // The launcher in the background, waited for; its status and the
  // program's counts on standard output.
  const std::string driver =
      std::string(
          "case \"$2\" in\n"
          "  pid) env --default-signal \"$0\" -o \"$1\" \"$COUNTER\" \"$READY\" & target=$! ;;\n"
          "  group) setsid env --default-signal \"$0\" -o \"$1\" \"$COUNTER\" \"$READY\" &\n"
          "    target=-$! ;;\n"
          "  timeout) env --default-signal timeout 1000 \"$0\" -o \"$1\" \"$COUNTER\" \"$READY\" "
          "&\n"
          "    target=$! ;;\n"
          "esac\n"
          "job=$! signal=$3\n") +
      kSignalWhenReady;
  const std::string ready = tmp.path() + "/ready";
  auto env = thisBuild();
  env.push_back({"READY", ready});
  env.push_back({"COUNTER", ZRPTI_COUNT_SIGNALS_PATH});
  const auto result = runBounded({"/bin/sh", "-c", driver, kScript, out, way.how, way.signal}, env);
  ASSERT_TRUE(result.exited) << result.err;
  const std::set<std::string> alwaysCounted = {"INT", "TERM", "HUP", "QUIT"};
  std::string counts = "ignored 0000000000000000";
  for (const char* name : {"INT", "TERM", "HUP", "QUIT"})
    counts += std::string(" ") + name + " " + (std::string(name) == way.signal ? "1" : "0");
  if (!alwaysCounted.contains(way.signal)) counts += std::string(" ") + way.signal + " 1";
  EXPECT_EQ(result.out, counts + "\nstatus 0\n") << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SignalsReachTheProgramOnce,
    ::testing::Values(SignalWay{"PidTerm", "pid", "TERM"}, SignalWay{"PidQuit", "pid", "QUIT"},
                      SignalWay{"GroupInt", "group", "INT"}, SignalWay{"GroupHup", "group", "HUP"},
                      SignalWay{"GroupQuit", "group", "QUIT"},
                      SignalWay{"TimeoutTerm", "timeout", "TERM"},
                      SignalWay{"TimeoutInt", "timeout", "INT"},
                      SignalWay{"PidUsr1", "pid", "USR1"}, SignalWay{"GroupUsr1", "group", "USR1"},
                      SignalWay{"PidUsr2", "pid", "USR2"}, SignalWay{"GroupUsr2", "group", "USR2"},
                      SignalWay{"PidAlrm", "pid", "ALRM"}, SignalWay{"GroupAlrm", "group", "ALRM"},
                      SignalWay{"PidPipe", "pid", "PIPE"}, SignalWay{"GroupPipe", "group", "PIPE"}),
    [](const ::testing::TestParamInfo<SignalWay>& info) { return info.param.name; });

// The launcher's signal watcher killed (as the OOM killer may), a signal sent
// to the group still reaches the program once: the launcher, which can no
// longer tell the group's signal from its own, says so once and passes
// nothing on.
TEST_F(ZrptiTrace, WithoutItsWatcherTheLauncherPassesNothingOn) {
  const std::string driver =
      "setsid env --default-signal \"$0\" -o \"$1\" \"$COUNTER\" \"$READY\" &\n"
      "job=$!\n"
      "n=0\n"
      "until [ -e \"$READY\" ]; do\n"
      "  n=$((n + 1)) && [ $n -lt 1200 ] || { kill -KILL -- -$job; exit 1; }\n"
      "  sleep 0.05\n"
      "done\n"
      // The launcher's python3 child is its watcher.
      "for stat in /proc/[0-9]*/stat; do\n"
      "  read -r pid name state parent rest <\"$stat\" 2>/dev/null || continue\n"
      "  if [ \"$parent\" = \"$job\" ] && [ \"$name\" = '(python3)' ]; then\n"
      "    kill -KILL \"$pid\" && echo 'watcher killed'\n"
      "  fi\n"
      "done\n"
      "kill -s TERM -- -$job\n"
      "wait $job\n"
      "echo \"status $?\"\n";
  const std::string ready = tmp.path() + "/ready";
  auto env = thisBuild();
  env.push_back({"READY", ready});
  env.push_back({"COUNTER", ZRPTI_COUNT_SIGNALS_PATH});
  const auto result = runBounded({"/bin/sh", "-c", driver, kScript, out}, env);
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.out,
            "watcher killed\nignored 0000000000000000 INT 0 TERM 1 HUP 0 QUIT 0\nstatus 0\n")
      << result.err;
  EXPECT_EQ(zrpti::testing::countOccurrences(result.err, "signal watcher (pid "), 1u) << result.err;
  EXPECT_EQ(result.err.find("Killed"), std::string::npos) << result.err;
}

// A trace that the trace tool could not finish for want of space is listed as
// cut, not as ended by _exit or a signal: the program exits normally, having
// said "trace write failed", into a file system of 64 KiB.
TEST_F(ZrptiTrace, ATraceCutByAFullFileSystemIsListedAsCut) {
  std::filesystem::create_directories(out);
  const auto probe = runBounded({"/usr/bin/unshare", "--mount", "--propagation", "private",
                                 "/bin/sh", "-c", "mount -t tmpfs -o size=64k none \"$0\"", out});
  if (!probe.exited || probe.exitCode != 0) GTEST_SKIP() << "no mount namespace: " << probe.err;
  const auto result =
      runBounded({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                  "mount -t tmpfs -o size=64k none \"$1\" && exec \"$0\" -o \"$1\" \"$2\"", kScript,
                  out, ZRPTI_WORKLOAD_PATH},
                 thisBuild());
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find("trace write failed: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
  const auto traces = listed(result.err);
  ASSERT_EQ(traces.size(), 1u) << result.err;
  EXPECT_TRUE(traces[0].note.starts_with(" (unfinished: cut: its file system is full"))
      << traces[0].note;
  EXPECT_EQ(traces[0].note.find("_exit"), std::string::npos) << traces[0].note;
  EXPECT_EQ(traces[0].note.find("signal"), std::string::npos) << traces[0].note;
}

// An interactive shell on a pseudo-terminal, as a user has one. Every wait
// for what it prints is bounded: a run that hangs fails the case.
class Terminal {
 public:
  explicit Terminal(const zrpti::testing::EnvChanges& env) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      for (const auto& [name, value] : env) setenv(name.c_str(), value->c_str(), 1);
      setenv("PS1", "ready> ", 1);
      setenv("TERM", "dumb", 1);
      execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    close(master_);  // hangs the terminal up: what runs on it gets HUP
    waitpid(pid_, nullptr, 0);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool started() const { return pid_ > 0; }
  void type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // True once the terminal has shown `text` after what earlier waits took.
  bool shows(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (screen_.find(text, seen_) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd = {master_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(master_, buffer, sizeof buffer);
      if (got <= 0) return false;
      screen_.append(buffer, static_cast<size_t>(got));
    }
    seen_ = screen_.find(text, seen_) + text.size();
    return true;
  }
  const std::string& screen() const { return screen_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
  size_t seen_ = 0;
};

// At a terminal the run is one job of the shell: the program reads the
// terminal, ^C and ^\ reach it once each, ^Z stops the program and the
// launcher and fg resumes them.
TEST_F(ZrptiTrace, AtATerminalTheRunIsOneJob) {
  const std::string ready = tmp.path() + "/ready";
  auto env = thisBuild();
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(
      {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"});
  Terminal terminal(env);
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.shows("ready> ")) << terminal.screen();
  const std::string command =
      std::string(kScript) + " -o " + out + " " + ZRPTI_COUNT_SIGNALS_PATH + " " + ready;
  const auto isReady = [&] {
    return zrpti::testing::eventually([&] { return std::filesystem::exists(ready); },
                                      std::chrono::seconds(20));
  };
  // Reads a line, then gets ^C and ^\ once each.
  terminal.type(command + " --read; echo \"status $?\"\n");
  ASSERT_TRUE(isReady());
  terminal.type("typed\n");
  ASSERT_TRUE(terminal.shows("read: typed")) << terminal.screen();
  terminal.type("\x03");
  terminal.type("\x1c");
  ASSERT_TRUE(terminal.shows("ignored 0000000000000000 INT 1 TERM 0 HUP 0 QUIT 1\r\n"))
      << terminal.screen();
  ASSERT_TRUE(terminal.shows("status 0\r\n")) << terminal.screen();

  // ^Z stops the run (the program and the launcher), fg resumes it, and a
  // later QUIT from the terminal still reaches the program once.
  std::filesystem::remove(ready);
  ASSERT_TRUE(terminal.shows("ready> ")) << terminal.screen();
  terminal.type(command + "\n");
  ASSERT_TRUE(isReady());
  const pid_t program = std::stoi(zrpti::testing::readFile(ready));
  terminal.type("\x1a");
  ASSERT_TRUE(terminal.shows("Stopped")) << terminal.screen();
  // The state and the parent, from /proc/PID/stat.
  const auto stat = [](pid_t pid) {
    std::istringstream fields(
        zrpti::testing::readFile("/proc/" + std::to_string(pid) + "/stat").substr(0, 4096));
    std::string skip;
    while (fields >> skip && !skip.ends_with(")")) {
    }
    std::pair<std::string, pid_t> stateAndParent;
    fields >> stateAndParent.first >> stateAndParent.second;
    return stateAndParent;
  };
  const auto state = [&](pid_t pid) { return stat(pid).first; };
  const pid_t launcher = stat(program).second;
  // The shell reports the job stopped once the launcher is; the program, sent
  // the same ^Z, may stop a moment later on a loaded machine.
  EXPECT_TRUE(zrpti::testing::eventually(
      [&] { return state(program) == "T" && state(launcher) == "T"; }, std::chrono::seconds(20)))
      << "program " << state(program) << ", launcher " << state(launcher);
  // Stopped for longer than the launcher's watcher waits for a signal at a
  // time: the watcher must come back from that wait still watching.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  terminal.type("fg\n");
  ASSERT_TRUE(zrpti::testing::eventually(
      [&] { return state(program) != "T" && state(launcher) != "T"; }, std::chrono::seconds(20)));
  terminal.type("\x1c");
  ASSERT_TRUE(terminal.shows("ignored 0000000000000000 INT 0 TERM 0 HUP 0 QUIT 1\r\n"))
      << terminal.screen();
  ASSERT_TRUE(terminal.shows("ready> ")) << terminal.screen();
  terminal.type("echo \"status $?\"\n");
  ASSERT_TRUE(terminal.shows("status 0\r\n")) << terminal.screen();
}

}  // namespace
