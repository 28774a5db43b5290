// The hook side of the runtime stand-in: the registration slots (27-32), the
// profiling parameters (35), the per-context replay flag that slot 26 sets,
// and simulated kernel launches that call the registered hooks with either
// the event-group protocol or the range protocol (see zrsim.h).
//
// Thread safety: the state is guarded by g_hookMutex, a leaf: it is taken
// after the profiler store's mutex when slot 26 reports a flag, never
// before it, and is never held while a hook runs or while the counters
// advance. A launch works on a copy of the registrations.
#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime_state.h"
#include "zrplatform/zr_profiler_abi.h"
#include "zrplatform/zrsim.h"

namespace zrsim {
namespace {

using enable_list_t = std::list<std::pair<zrpti::ZrptiEnableHook, void*>>;

struct hooks_t {
  enable_list_t enable;  // in first-registration order
  zrpti::ZrptiGroupHook disable = nullptr;
  zrpti::ZrptiGroupHook read = nullptr;
  zrpti::ZrptiGroupHook store = nullptr;
  zrpti::ZrptiCreateHook create = nullptr;
  zrpti::ZrptiAllocBuffHook alloc = nullptr;
};

struct hook_state_t {
  hooks_t hooks;
  // arg -> its entry of hooks.enable: a registration or a withdrawal costs
  // the same however long the list. Not part of hooks_t, which launches copy.
  std::unordered_map<void*, enable_list_t::iterator> enableAt;
  std::map<ZRctx_st*, bool> replay;
  zrpti::zr_profiling_control_s params{};
  std::vector<zrsim_hook_call> calls;
};

constexpr uint32_t kRangeReplay = 2;
constexpr uint32_t kRangeUserReplay = 3;

constinit std::mutex g_hookMutex;
// Made on first use under g_hookMutex, never freed (entry points may run
// from exit handlers).
constinit hook_state_t* g_hooks = nullptr;

hook_state_t& stateLocked() {
  if (g_hooks == nullptr) g_hooks = new hook_state_t();
  return *g_hooks;
}

uint64_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The test's hook gate (zrsimSetHookGate). The user value is stored before
// the gate (release) and read after it (acquire).
constinit std::atomic<zrsim_hook_gate> g_hookGate{nullptr};
constinit std::atomic<void*> g_hookGateUser{nullptr};

// One hook call between the gate's two calls, on this thread, no lock held.
template <typename Call>
uint64_t gated(uint32_t kind, Call call) {
  const zrsim_hook_gate gate = g_hookGate.load(std::memory_order_acquire);
  void* const user = g_hookGateUser.load(std::memory_order_relaxed);
  if (gate != nullptr) gate(kind, 0, user);
  const uint64_t result = call();
  if (gate != nullptr) gate(kind, 1, user);
  return result;
}

void record(uint32_t kind, uint32_t pass, const void* arg, uint64_t result, uint32_t isBegin = 0) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  stateLocked().calls.push_back(zrsim_hook_call{kind, pass, address(arg), result, isBegin});
}

uint32_t runGroupProtocol(const hooks_t& h, uint64_t ticks) {
  std::vector<void*> args;
  std::unordered_map<void*, zrpti::ZrptiEnableHook> fnOf;
  args.reserve(h.enable.size());
  for (const auto& [fn, arg] : h.enable) {
    args.push_back(arg);
    fnOf.emplace(arg, fn);
  }
  zrpti::ReplayPassTable table;
  const uint64_t created =
      gated(ZRSIM_HOOK_CREATE, [&] { return h.create(args.data(), args.size(), &table); });
  record(ZRSIM_HOOK_CREATE, 0, &table, created);
  if (created != 0) return 0;
  if (h.alloc != nullptr)
    record(ZRSIM_HOOK_ALLOC, 0, nullptr, gated(ZRSIM_HOOK_ALLOC, [&] { return h.alloc(); }));
  for (const auto& [pass, groups] : table) {
    const auto k = static_cast<uint32_t>(pass);
    for (void* g : groups) {
      const auto it = fnOf.find(g);
      if (it != fnOf.end() && it->second != nullptr)
        record(ZRSIM_HOOK_ENABLE, k, g, gated(ZRSIM_HOOK_ENABLE, [&] { return it->second(g); }));
    }
    zrsimAdvanceCounters(ticks);
    for (void* g : groups)
      if (h.read != nullptr)
        record(ZRSIM_HOOK_READ, k, g, gated(ZRSIM_HOOK_READ, [&] { return h.read(g); }));
    for (void* g : groups)
      if (h.disable != nullptr)
        record(ZRSIM_HOOK_DISABLE, k, g, gated(ZRSIM_HOOK_DISABLE, [&] { return h.disable(g); }));
  }
  return static_cast<uint32_t>(table.size());
}

// The hooks as registered now: a hook may register or clear hooks, or stop
// the replay, and the launch sees it from its next call on.
hooks_t currentHooks() {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  return stateLocked().hooks;
}

uint32_t runRangePass(uint32_t p, uint64_t ticks) {
  uint32_t pass = p;
  for (const auto& hook : currentHooks().enable) {
    const auto fn = hook.first;  // clang 14 cannot capture a structured binding
    if (fn != nullptr)
      record(ZRSIM_HOOK_ENABLE, p, &pass, gated(ZRSIM_HOOK_ENABLE, [&] { return fn(&pass); }));
  }
  zrsim_range_read begin{p, 1};
  if (const auto read = currentHooks().read)
    record(ZRSIM_HOOK_READ, p, &begin, gated(ZRSIM_HOOK_READ, [&] { return read(&begin); }), 1);
  zrsimAdvanceCounters(ticks);
  zrsim_range_read end{p, 0};
  if (const auto read = currentHooks().read)
    record(ZRSIM_HOOK_READ, p, &end, gated(ZRSIM_HOOK_READ, [&] { return read(&end); }), 0);
  if (const auto disable = currentHooks().disable)
    record(ZRSIM_HOOK_DISABLE, p, &pass, gated(ZRSIM_HOOK_DISABLE, [&] { return disable(&pass); }));
  return 1;
}

// Kernel replay runs passes 0..passCount-1, user replay the one pass its
// index names; then the store hook once.
uint32_t runRangeProtocol(const zrpti::zr_profiling_control_s& params, const char* name,
                          uint64_t ticks) {
  uint32_t passes = 0;
  if (params.mode == kRangeUserReplay) {
    passes = runRangePass(params.passIndex, ticks);
  } else {
    for (uint32_t p = 0; p < params.passCount; ++p) passes += runRangePass(p, ticks);
  }
  if (const auto store = currentHooks().store) {
    void* arg = const_cast<char*>(name);
    record(ZRSIM_HOOK_STORE, 0, arg, gated(ZRSIM_HOOK_STORE, [&] { return store(arg); }));
  }
  return passes;
}

uint32_t launch(ZRctx_st* ctx, const char* name, uint64_t ticks) {
  hooks_t h;
  bool replay = false;
  zrpti::zr_profiling_control_s params{};
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    hook_state_t& s = stateLocked();
    h = s.hooks;
    const auto it = s.replay.find(ctx);
    replay = it != s.replay.end() && it->second;
    params = s.params;
  }
  const bool rangeProtocol = params.mode == kRangeReplay || params.mode == kRangeUserReplay;
  if (!rangeProtocol && replay && h.create != nullptr && !h.enable.empty())
    return runGroupProtocol(h, ticks);
  if (rangeProtocol) return runRangeProtocol(params, name, ticks);
  zrsimAdvanceCounters(ticks);
  return 0;
}

template <typename Fn>
void setHook(Fn hooks_t::*member, Fn fn) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  stateLocked().hooks.*member = fn;
}

}  // namespace

void noteReplayMode(ZRctx_st* ctx, bool replay) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  stateLocked().replay[ctx] = replay;
}

void resetHooks() {
  g_hookGate.store(nullptr, std::memory_order_release);
  std::lock_guard<std::mutex> lock(g_hookMutex);
  stateLocked() = hook_state_t{};
}

void lockHooksForFork() { g_hookMutex.lock(); }
void unlockHooksAfterFork() { g_hookMutex.unlock(); }

}  // namespace zrsim

using namespace zrsim;

// ---- control -----------------------------------------------------------------------

ZRSIM_API uint32_t zrsimLaunchKernel(ZRctx_st* ctx, const char* kernelName, uint64_t ticks) {
  return launch(ctx, kernelName, ticks);
}

ZRSIM_API uint32_t zrsimLaunchKernelOnThread(ZRctx_st* ctx, const char* kernelName,
                                             uint64_t ticks) {
  uint32_t passes = 0;
  std::thread runtimeThread([&] { passes = launch(ctx, kernelName, ticks); });
  runtimeThread.join();
  return passes;
}

ZRSIM_API void zrsimSetHookGate(zrsim_hook_gate gate, void* user) {
  g_hookGateUser.store(user, std::memory_order_relaxed);
  g_hookGate.store(gate, std::memory_order_release);  // pairs with gated()
}

ZRSIM_API size_t zrsimHookCallCount(void) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  return stateLocked().calls.size();
}

ZRSIM_API int zrsimHookCallGet(size_t index, zrsim_hook_call* out) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  const hook_state_t& s = stateLocked();
  if (out == nullptr || index >= s.calls.size()) return 0;
  *out = s.calls[index];
  return 1;
}

ZRSIM_API void zrsimHookCallClear(void) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  stateLocked().calls.clear();
}

ZRSIM_API int zrsimReplayMode(ZRctx_st* ctx) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  const hook_state_t& s = stateLocked();
  const auto it = s.replay.find(ctx);
  return it != s.replay.end() && it->second ? 1 : 0;
}

ZRSIM_API size_t zrsimEnableHookCount(void) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  return stateLocked().hooks.enable.size();
}

ZRSIM_API void zrsimProfilingControl(uint32_t out[3]) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  const zrpti::zr_profiling_control_s& p = stateLocked().params;
  out[0] = p.mode;
  out[1] = p.passCount;
  out[2] = p.passIndex;
}

// ---- the entry points --------------------------------------------------------------

extern "C" {

__attribute__((visibility("default"))) unsigned long zrRegisterZrptiEnableHook(
    zrpti::ZrptiEnableHook hook, void* arg) {
  journal(zrpti::kZrRegisterZrptiEnableHook,
          {reinterpret_cast<uintptr_t>(hook), reinterpret_cast<uintptr_t>(arg)});
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    hook_state_t& state = stateLocked();
    enable_list_t& list = state.hooks.enable;
    const auto at = state.enableAt.find(arg);
    if (hook == nullptr && arg == nullptr) {
      list.clear();
      state.enableAt = {};  // fresh: a cleared map keeps its largest bucket array
    } else if (hook == nullptr) {
      if (at != state.enableAt.end()) {
        list.erase(at->second);
        state.enableAt.erase(at);
      }
    } else if (at != state.enableAt.end()) {
      at->second->first = hook;
    } else {
      state.enableAt.emplace(arg, list.emplace(list.end(), hook, arg));
    }
  }
  return slotResult(zrpti::kZrRegisterZrptiEnableHook);
}

__attribute__((visibility("default"))) unsigned long zrRegisterZrptiDisableHook(
    zrpti::ZrptiGroupHook hook) {
  journal(zrpti::kZrRegisterZrptiDisableHook, {reinterpret_cast<uintptr_t>(hook)});
  setHook(&hooks_t::disable, hook);
  return slotResult(zrpti::kZrRegisterZrptiDisableHook);
}

__attribute__((visibility("default"))) unsigned long zrRegisterZrptiReadHook(
    zrpti::ZrptiGroupHook hook) {
  journal(zrpti::kZrRegisterZrptiReadHook, {reinterpret_cast<uintptr_t>(hook)});
  setHook(&hooks_t::read, hook);
  return slotResult(zrpti::kZrRegisterZrptiReadHook);
}

__attribute__((visibility("default"))) unsigned long zrRegisterZrptiStoreHook(
    zrpti::ZrptiGroupHook hook) {
  journal(zrpti::kZrRegisterZrptiStoreHook, {reinterpret_cast<uintptr_t>(hook)});
  setHook(&hooks_t::store, hook);
  return slotResult(zrpti::kZrRegisterZrptiStoreHook);
}

__attribute__((visibility("default"))) unsigned long zrRegisterZrptiCreateHook(
    zrpti::ZrptiCreateHook hook) {
  journal(zrpti::kZrRegisterZrptiCreateHook, {reinterpret_cast<uintptr_t>(hook)});
  setHook(&hooks_t::create, hook);
  return slotResult(zrpti::kZrRegisterZrptiCreateHook);
}

__attribute__((visibility("default"))) unsigned long zrRegisterZrptiAllocBuffHook(
    zrpti::ZrptiAllocBuffHook hook) {
  journal(zrpti::kZrRegisterZrptiAllocBuffHook, {reinterpret_cast<uintptr_t>(hook)});
  setHook(&hooks_t::alloc, hook);
  return slotResult(zrpti::kZrRegisterZrptiAllocBuffHook);
}

#ifndef ZRSIM_OMIT_PROFILING_SET_PARAMS
__attribute__((visibility("default"))) unsigned long zrProfilingSetParams(
    zrpti::zr_profiling_control_s* control) {
  // The values: the caller's record may live on its stack.
  if (control != nullptr)
    journal(zrpti::kZrProfilingSetParams, {control->mode, control->passCount, control->passIndex});
  else
    journal(zrpti::kZrProfilingSetParams, {});
  const uint64_t rc = slotResult(zrpti::kZrProfilingSetParams);
  if (rc == 0 && control != nullptr) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    stateLocked().params = *control;
  }
  return rc;
}
#endif

}  // extern "C"

// Each definition against its row of the slot list.
#define ZRSIM_CHECK_HOOK_TYPE(name) \
  static_assert(std::is_same_v<decltype(&::name), zrpti::zrr::name##_t>, #name);
ZRSIM_CHECK_HOOK_TYPE(zrRegisterZrptiEnableHook)
ZRSIM_CHECK_HOOK_TYPE(zrRegisterZrptiDisableHook)
ZRSIM_CHECK_HOOK_TYPE(zrRegisterZrptiReadHook)
ZRSIM_CHECK_HOOK_TYPE(zrRegisterZrptiStoreHook)
ZRSIM_CHECK_HOOK_TYPE(zrRegisterZrptiCreateHook)
ZRSIM_CHECK_HOOK_TYPE(zrRegisterZrptiAllocBuffHook)
#ifndef ZRSIM_OMIT_PROFILING_SET_PARAMS
ZRSIM_CHECK_HOOK_TYPE(zrProfilingSetParams)
#endif
#undef ZRSIM_CHECK_HOOK_TYPE

// The read record as the library reads it.
static_assert(sizeof(zrsim_range_read) == sizeof(zrpti::zr_profiling_read_s));
static_assert(offsetof(zrsim_range_read, pass) == offsetof(zrpti::zr_profiling_read_s, pass));
static_assert(offsetof(zrsim_range_read, isBegin) == offsetof(zrpti::zr_profiling_read_s, isBegin));
