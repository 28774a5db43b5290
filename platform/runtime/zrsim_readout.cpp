// The runtime's side of the perf-counter read-out: calling the library's
// registered read-out callback, on the caller's thread or a runtime thread,
// and showing what zrRegisterProfilerSet was given. The registrations
// themselves (slots 1 and 2) are in zrruntime.cpp.
//
// Thread safety: the registrations are atomics of g_state; nothing here takes
// a lock, so the callback may re-enter every entry point.
#include <thread>

#include "runtime_state.h"
#include "zrplatform/zrsim.h"

using zrsim::g_state;

ZRSIM_API int zrsimCallAllProfilerGet(uint8_t mode, const char* kernelName) {
  // Acquire pairs with the release in zrRegisterAllProfilerGet.
  const zrpti::AllProfilerGetCallback callback =
      g_state.allProfilerGet.load(std::memory_order_acquire);
  if (callback == nullptr) return -1;
  return callback(mode, kernelName);
}

ZRSIM_API int zrsimCallAllProfilerGetOnThread(uint8_t mode, const char* kernelName) {
  int result = -1;
  std::thread thread([&] { result = zrsimCallAllProfilerGet(mode, kernelName); });
  thread.join();
  return result;
}

ZRSIM_API void* zrsimProfilerSetCallback(void) {
  return g_state.profilerSet.load(std::memory_order_acquire);  // pairs with zrRegisterProfilerSet
}
