// A GPU program as a user has one: it uses the runtime (the simulated device's
// control API) and does not link libzrpti.so, so only scripts/zrpti-trace
// traces it. Four host threads work on two devices, two streams each: copies
// in and out, a memory set and two kernels per round, and a graph on every
// fourth; kernels run on the device while the host goes on. The program never
// tears the runtime down itself: the runtime does at exit.
//
//   trace_workload [--own-callbacks] [--fork] [--exec] [--background]
//                  [--teardown] [--become] [--exit N] [--signal N]
//
//   --own-callbacks  first register buffer callbacks of its own (twice), as
//                    a program with its own activity client does
//   --fork           then fork a child that works on device 1 and exits
//   --exec           then start this program again (fork and exec) with --small
//   --background     then fork a child that, half a second after this
//                    process has ended, works on device 1 and exits
//   --teardown       then tear the runtime down
//   --become         then become this program with --small (exec, no fork)
//   --daemon         then start this program with --held --small in a
//                    session of its own, wait until its trace is there, and
//                    print "daemon <pid>"
//   --held           (before --small) then wait for SIGTERM, and exit
//   --small          one thread, one round on device 0, nothing else
//   --nothing        no GPU call at all
//   --exit N         exit with status N
//   --signal N       end by signal N (no tear-down: the trace stays unfinished)
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_activity.h"

namespace {

constexpr uint32_t kZrMemcpyAsync = 119;
constexpr uint32_t kZrMemsetAsync = 147;
constexpr uint32_t kZrLaunchKernel = 56;
constexpr uint32_t kZrGraphLaunch = 333;
constexpr uint32_t kZrDeviceSynchronize = 18;

constexpr const char* kKernels[] = {
    "_Z6vecAddPKfS0_Pfi",           // vecAdd(float const*, float const*, float*, int)
    "_Z9transposeILi32EEvPfPKfii",  // void transpose<32>(float*, float const*, int, int)
};

ZRctx_st* const kContext = reinterpret_cast<ZRctx_st*>(0x2000);

struct Work {
  uint32_t kind;
  uint32_t device;
  uint32_t stream;
  const char* kernel;
  uint64_t durationNs;
  zrsim_completion how;
};

void submit(void* user) {
  const auto* work = static_cast<const Work*>(user);
  zrpti::async_activity_record_t event{};
  event.kind = work->kind;
  event.deviceId = work->device;
  event.streamId = work->stream;
  event.contextId = 1 + work->device;
  event.context = kContext;
  event.kernelName = work->kernel;
  if (work->kind == 1) event.u.memcpy.bytes = 1 << 20;
  if (work->kind == 2) event.u.memset.bytes = 1 << 18;
  if (work->kind == 51) event.graphId = 10 + work->device;
  if (work->kind == 10) {
    event.u.kernel.grid[0] = 128;
    event.u.kernel.grid[1] = event.u.kernel.grid[2] = 1;
    event.u.kernel.block[0] = 256;
    event.u.kernel.block[1] = event.u.kernel.block[2] = 1;
  }
  zrsimSubmit(&event, work->how, work->durationNs);
}

void call(uint32_t cbid, Work work) {
  uint8_t params[zrpti::kApiParamBytes] = {};
  if (work.kernel != nullptr) std::memcpy(params, &work.kernel, sizeof work.kernel);
  zrsimApiCall(cbid, kContext, params, 0, submit, &work);
}

// One host thread's rounds on one stream of one device.
void rounds(uint32_t device, uint32_t stream, int count) {
  for (int i = 0; i < count; ++i) {
    call(kZrMemcpyAsync, {1, device, stream, nullptr, 60000, ZRSIM_COMPLETE_AFTER_DURATION});
    call(kZrMemsetAsync, {2, device, stream, nullptr, 8000, ZRSIM_COMPLETE_AFTER_DURATION});
    for (const char* kernel : kKernels)
      call(kZrLaunchKernel, {10, device, stream, kernel, 20000u + 10000u * ((i + stream) % 4),
                             ZRSIM_COMPLETE_AFTER_DURATION});
    if (i % 4 == 3)
      call(kZrGraphLaunch, {51, device, stream, nullptr, 50000, ZRSIM_COMPLETE_AFTER_DURATION});
    call(kZrMemcpyAsync, {1, device, stream, nullptr, 30000, ZRSIM_COMPLETE_AFTER_DURATION});
  }
}

void synchronize() { zrsimApiCall(kZrDeviceSynchronize, kContext, nullptr, 0, nullptr, nullptr); }

// An activity client's own buffers, found in the preloaded library: the
// program does not link it.
void ownBufferRequest(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
  constexpr size_t kBytes = 1 << 16;
  *buffer = static_cast<uint8_t*>(std::malloc(kBytes));
  *size = *buffer != nullptr ? kBytes : 0;
  *maxNumRecords = 0;
}
void ownBufferComplete(ZRctx_st*, uint32_t, uint8_t* buffer, size_t, size_t) { std::free(buffer); }

bool registerOwnCallbacks() {
  void* symbol = dlsym(RTLD_DEFAULT, "zrptiActivityRegisterCallbacks");
  if (symbol == nullptr) return false;
  auto* registerCallbacks = reinterpret_cast<decltype(&zrptiActivityRegisterCallbacks)>(symbol);
  return registerCallbacks(ownBufferRequest, ownBufferComplete) == ZRPTI_SUCCESS &&
         registerCallbacks(ownBufferRequest, ownBufferComplete) == ZRPTI_SUCCESS;
}

volatile sig_atomic_t g_stop = 0;
void stop(int) { g_stop = 1; }

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  bool fork = false;
  bool exec = false;
  bool background = false;
  bool teardown = false;
  bool become = false;
  bool daemon = false;
  bool held = false;
  int exitStatus = 0;
  int signal = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--nothing") return 0;
    if (arg == "--held") {
      held = true;
      std::signal(SIGTERM, stop);
    }
    if (arg == "--small") {
      rounds(0, 1, 1);
      synchronize();
      while (held && !g_stop) usleep(10000);
      return 0;
    }
    if (arg == "--fork") fork = true;
    if (arg == "--exec") exec = true;
    if (arg == "--background") background = true;
    if (arg == "--teardown") teardown = true;
    if (arg == "--become") become = true;
    if (arg == "--daemon") daemon = true;
    if (arg == "--own-callbacks" && !registerOwnCallbacks()) return 1;
    if (arg == "--exit" && i + 1 < argc) exitStatus = std::atoi(argv[++i]);
    if (arg == "--signal" && i + 1 < argc) signal = std::atoi(argv[++i]);
  }

  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) threads.emplace_back(rounds, t % 2, 1 + t / 2, 8);
  for (std::thread& t : threads) t.join();
  synchronize();

  if (fork) {
    const pid_t child = ::fork();
    if (child == 0) {
      rounds(1, 3, 2);
      synchronize();
      std::exit(0);  // exit handlers run: the runtime tears down, the child's trace closes
    }
    if (waitFor(child) != 0) return 1;
  }
  if (exec) {
    const pid_t child = ::fork();
    if (child == 0) {
      execl("/proc/self/exe", argv[0], "--small", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (waitFor(child) != 0) return 1;
  }
  // The parent's pid is read before the fork: a parent that has already gone
  // when the child first asks would leave it waiting for ever.
  const pid_t parent = getpid();
  if (background && ::fork() == 0) {
    while (getppid() == parent) usleep(1000);  // until the parent has gone,
    usleep(500000);                            // and a while after
    rounds(1, 3, 2);
    synchronize();
    std::exit(0);
  }
  if (daemon) {
    const pid_t child = ::fork();
    if (child == 0) {
      setsid();
      const int null = open("/dev/null", O_RDWR);  // a daemon lets go of the terminal's files
      for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, fd);
      execl("/proc/self/exe", argv[0], "--held", "--small", static_cast<char*>(nullptr));
      _exit(127);
    }
    const char* dir = std::getenv("ZRANALYZER_RECORD_DIR");
    const std::string trace = std::string(dir != nullptr ? dir : ".") + "/kq_tracer_log." +
                              std::to_string(child) + ".json";
    struct stat info;
    while (stat(trace.c_str(), &info) != 0) usleep(1000);
    std::printf("daemon %d\n", static_cast<int>(child));
  }
  if (teardown) zrsimTearDown();
  std::printf("workload done\n");
  std::fflush(stdout);
  if (become) {
    execl("/proc/self/exe", argv[0], "--small", static_cast<char*>(nullptr));
    return 127;
  }
  if (signal != 0) std::raise(signal);
  return exitStatus;
}
