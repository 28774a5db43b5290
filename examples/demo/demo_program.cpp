// The demo's GPU program on the simulated device (see demo.cpp for how to
// trace it). Two host threads, each with its own stream, allocate, copy, set
// and launch kernels with C++ (mangled) names; the main thread then launches a
// graph on stream 1, drops a few markers and synchronises. The device runs
// each stream's work in order, so in the trace a stream's copies, sets and
// kernels follow one another while the two streams overlap.
#include "demo_program.h"

#include <cstdint>
#include <cstring>
#include <thread>

#include "zrplatform/zrsim.h"

namespace {

// Callback ids of the runtime API functions the program calls.
constexpr uint32_t kZrDeviceSynchronize = 18;
constexpr uint32_t kZrMalloc = 35;
constexpr uint32_t kZrFree = 36;
constexpr uint32_t kZrLaunchKernel = 56;
constexpr uint32_t kZrMemcpyAsync = 119;
constexpr uint32_t kZrMemsetAsync = 147;
constexpr uint32_t kZrStreamCreate = 187;
constexpr uint32_t kZrGraphLaunch = 333;

constexpr uint32_t kActivityMemcpy = 1;
constexpr uint32_t kActivityMemset = 2;
constexpr uint32_t kActivityKernel = 10;
constexpr uint32_t kActivityGraph = 51;

constexpr uint8_t kCopyHostToDevice = 1;
constexpr uint8_t kCopyDeviceToHost = 2;

using zrdemo::kIterations;

// Kernels as a C++ compiler names them.
constexpr const char* kKernels[] = {
    "_Z6vecAddPKfS0_Pfi",            // vecAdd(float const*, float const*, float*, int)
    "_Z9transposeILi32EEvPfPKfii",   // void transpose<32>(float*, float const*, int, int)
    "_ZN6reduce3sumIdEEvPKT_PS1_m",  // void reduce::sum<double>(double const*, double*, unsigned
                                     // long)
};

ZRctx_st* const kContext = reinterpret_cast<ZRctx_st*>(0x1000);

zrpti::async_activity_record_t deviceEvent(uint32_t kind, uint32_t stream) {
  zrpti::async_activity_record_t event{};
  event.kind = kind;
  event.deviceId = 0;
  event.contextId = 1;
  event.streamId = stream;
  event.context = kContext;
  return event;
}

struct Copy {
  uint32_t stream;
  uint8_t direction;
  uint64_t bytes;
};

void copyWork(void* user) {
  const auto* copy = static_cast<const Copy*>(user);
  auto event = deviceEvent(kActivityMemcpy, copy->stream);
  event.u.memcpy.copyKind = copy->direction;
  event.u.memcpy.srcKind = copy->direction == kCopyHostToDevice ? 1 : 2;
  event.u.memcpy.dstKind = copy->direction == kCopyHostToDevice ? 2 : 1;
  event.u.memcpy.bytes = copy->bytes;
  // Copies of this size take about a microsecond per 16 KB.
  zrsimSubmit(&event, ZRSIM_COMPLETE_AT_ONCE, copy->bytes / 16);
}

struct Set {
  uint32_t stream;
  uint64_t bytes;
};

void setWork(void* user) {
  const auto* set = static_cast<const Set*>(user);
  auto event = deviceEvent(kActivityMemset, set->stream);
  event.u.memset.value = 0;
  event.u.memset.bytes = set->bytes;
  event.u.memset.memoryKind = 2;
  zrsimSubmit(&event, ZRSIM_COMPLETE_AT_ONCE, set->bytes / 32);
}

struct Launch {
  uint32_t stream;
  const char* kernel;
  uint32_t gridX;
  uint64_t durationNs;
};

void launchWork(void* user) {
  const auto* launch = static_cast<const Launch*>(user);
  auto event = deviceEvent(kActivityKernel, launch->stream);
  event.kernelName = launch->kernel;
  // Queued, submitted, start, end and completed come from the device, which
  // places the kernel behind the stream's earlier work.
  event.u.kernel.grid[0] = launch->gridX;
  event.u.kernel.grid[1] = 1;
  event.u.kernel.grid[2] = 1;
  event.u.kernel.block[0] = 256;
  event.u.kernel.block[1] = 1;
  event.u.kernel.block[2] = 1;
  event.u.kernel.staticSharedMemory = 4096;
  event.u.kernel.registersPerThread = 32;
  // Kernels run on the device while the host goes on: they complete later,
  // from the device's own thread.
  zrsimSubmit(&event, ZRSIM_COMPLETE_AFTER_DURATION, launch->durationNs);
}

void graphWork(void*) {
  auto event = deviceEvent(kActivityGraph, 1);
  event.graphId = 7;
  zrsimSubmit(&event, ZRSIM_COMPLETE_AT_ONCE, 250000);
}

void synchronizeWork(void*) { zrsimCompleteAll(); }

// One API call; `params` carries the kernel name for launches.
void call(uint32_t cbid, zrsim_work_fn work = nullptr, void* user = nullptr,
          const char* kernel = nullptr) {
  uint8_t params[zrpti::kApiParamBytes] = {};
  if (kernel != nullptr) std::memcpy(params, &kernel, sizeof kernel);
  zrsimApiCall(cbid, kContext, params, 0, work, user);
}

// One host thread working on its own stream.
void hostThread(uint32_t stream) {
  call(kZrStreamCreate);
  call(kZrMalloc);
  for (int i = 0; i < kIterations; ++i) {
    Copy toDevice{stream, kCopyHostToDevice, 1u << 20};
    call(kZrMemcpyAsync, copyWork, &toDevice);
    Set clear{stream, 1u << 18};
    call(kZrMemsetAsync, setWork, &clear);
    const char* kernel = kKernels[(i + stream) % 3];
    Launch launch{stream, kernel, 64u * stream, 40000u + 5000u * static_cast<uint64_t>(i)};
    call(kZrLaunchKernel, launchWork, &launch, kernel);
    Copy toHost{stream, kCopyDeviceToHost, 1u << 19};
    call(kZrMemcpyAsync, copyWork, &toHost);
  }
  call(kZrFree);
}

void marker(const char* name, uint32_t id) {
  zrpti::async_marker_record_t record{};
  record.markerId = id;
  record.name = name;
  record.domain = "demo";
  record.context = kContext;
  zrsimSubmitMarker(&record);
}

}  // namespace

namespace zrdemo {

void runProgram() {
  marker("start", 1);
  std::thread first(hostThread, 1u);
  std::thread second(hostThread, 2u);
  first.join();
  second.join();

  marker("graph", 2);
  call(kZrGraphLaunch, graphWork);
  call(kZrDeviceSynchronize, synchronizeWork);
  marker("end", 3);
}

}  // namespace zrdemo
