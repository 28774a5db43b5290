// The simulated device of the runtime stand-in: API names, tear-down hooks,
// the device clock. Device work and traced API calls grow here.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "runtime_state.h"
#include "zrplatform/zrsim.h"

namespace zrsim {
namespace {

constexpr size_t kMaxTearDownHooks = 16;

// Thread safety: guarded by g_hookMutex; hooks are called without it.
constinit std::mutex g_hookMutex;
constinit zrpti::TearDownHook g_hooks[kMaxTearDownHooks]{};
constinit size_t g_hookCount = 0;
constinit std::once_flag g_atExitOnce;
constinit std::atomic<bool> g_tornDown{false};

constinit std::atomic<bool> g_virtualClock{false};
constinit std::atomic<uint64_t> g_clock{0};

constinit std::once_flag g_namesOnce;
constinit char g_names[zrpti::kMaxRuntimeCbid + 1][24]{};

}  // namespace

const char* apiName(uint32_t cbid) {
  if (cbid == 0 || cbid > zrpti::kMaxRuntimeCbid) return "zrUnknownApi";
  std::call_once(g_namesOnce, [] {
    for (uint32_t id = 1; id <= zrpti::kMaxRuntimeCbid; ++id)
      std::snprintf(g_names[id], sizeof g_names[id], "zrApi%03u", id);
  });
  return g_names[cbid];
}

void addTearDownHook(zrpti::TearDownHook hook) {
  std::call_once(g_atExitOnce, [] { std::atexit([] { zrsimTearDown(); }); });
  std::lock_guard<std::mutex> lock(g_hookMutex);
  if (hook != nullptr && g_hookCount < kMaxTearDownHooks) g_hooks[g_hookCount++] = hook;
}

void completeAllPending() {}

}  // namespace zrsim

using namespace zrsim;

ZRSIM_API size_t zrsimTearDownHookCount(void) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  return g_hookCount;
}

ZRSIM_API void zrsimTearDown(void) {
  if (g_tornDown.exchange(true)) return;
  completeAllPending();
  zrpti::TearDownHook hooks[kMaxTearDownHooks];
  size_t count;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    count = g_hookCount;
    std::copy(g_hooks, g_hooks + count, hooks);
  }
  for (size_t i = 0; i < count; ++i) hooks[i]();
}

ZRSIM_API void zrsimSetClock(uint64_t ns) {
  g_clock.store(ns);
  g_virtualClock.store(true);
}

ZRSIM_API void zrsimAdvanceClock(uint64_t ns) { g_clock.fetch_add(ns); }

ZRSIM_API uint64_t zrsimNow(void) {
  if (g_virtualClock.load()) return g_clock.load();
  if (auto generator = g_state.timestampGenerator.load()) return generator();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

ZRSIM_API void zrsimReset(void) {
  resetJournal();
  resetAnswers();
  g_state.apiCallback.store(nullptr);
  g_state.idCallback.store(nullptr);
  g_state.reportCallback.store(nullptr);
  g_state.timestampGenerator.store(nullptr);
  g_state.allProfilerGet.store(nullptr);
  g_state.tracerEnabled.store(0);
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hookCount = 0;
  }
  g_tornDown.store(false);
  g_virtualClock.store(false);
  g_clock.store(0);
}
