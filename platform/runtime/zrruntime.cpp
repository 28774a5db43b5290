// Stand-in for the GPU runtime: the 36 entry points zrpti binds by name, each
// journalled and answering what tests set. The simulated device (API calls,
// device events, clock, tear-down) lives in zrsim_device.cpp; the profiler
// slots (17-26), module information and chip name (33, 34) in
// zrsim_profiler.cpp; the hook slots (27-32) and the profiling parameters
// (35) in zrsim_hooks.cpp.
//
// All state is constant-initialised: zrpti may bind and register callbacks
// from its load-time start-up, before this library's static initialisers run.
#include <atomic>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "runtime_state.h"
#include "zrplatform/zr_profiler_abi.h"
#include "zrplatform/zrsim.h"

namespace zrsim {

constinit RuntimeState g_state;

namespace {

constexpr size_t kJournalCapacity = 1 << 16;

// Thread safety: guarded by g_journalMutex; the enable flag is read without it.
constinit std::mutex g_journalMutex;
constinit zrsim_call g_journal[kJournalCapacity]{};
constinit size_t g_journalCount = 0;
constinit size_t g_journalOverflow = 0;
constinit std::atomic<bool> g_journalOn{true};

template <typename T>
uint64_t widen(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return static_cast<uint64_t>(value);
  } else {
    // A by-value record: its first field.
    uint64_t first = 0;
    std::memcpy(&first, &value, sizeof value < sizeof first ? sizeof value : sizeof first);
    if constexpr (sizeof(T) < sizeof(uint64_t)) first &= (uint64_t{1} << (8 * sizeof(T))) - 1;
    return first;
  }
}

// The test's call gate (zrsimSetCallGate). The user value is stored before
// the gate (release) and read after it (acquire).
constinit std::atomic<zrsim_call_gate> g_callGate{nullptr};
constinit std::atomic<void*> g_callGateUser{nullptr};

}  // namespace

void journal(int slot, std::initializer_list<uint64_t> args) {
  // Every journalled entry point comes here first, with no lock held.
  if (const zrsim_call_gate gate = g_callGate.load(std::memory_order_acquire))
    gate(static_cast<uint32_t>(slot), g_callGateUser.load(std::memory_order_relaxed));
  if (!g_journalOn.load(std::memory_order_relaxed)) return;
  zrsim_call call{};
  call.slot = static_cast<uint32_t>(slot);
  for (uint64_t a : args) {
    if (call.argCount == 4) break;
    call.args[call.argCount++] = a;
  }
  std::lock_guard<std::mutex> lock(g_journalMutex);
  if (g_journalCount == kJournalCapacity) {
    ++g_journalOverflow;
    return;
  }
  g_journal[g_journalCount++] = call;
}

void resetAnswers() {
  g_callGate.store(nullptr, std::memory_order_release);
  for (int slot = 0; slot < zrpti::kZrrSlotCount; ++slot) {
    g_state.resultSet[slot].store(false, std::memory_order_relaxed);
    g_state.results[slot].store(0, std::memory_order_relaxed);
    g_state.outputs[slot].store(0, std::memory_order_relaxed);
  }
  resetProfiler();
  resetHooks();
}

uint64_t slotResult(int slot, uint64_t fallback) {
  uint64_t queued = 0;
  if (takeQueuedResult(slot, &queued)) return queued;
  if (!g_state.resultSet[slot].load(std::memory_order_acquire))
    return fallback;  // pairs with zrsimSetResult
  return g_state.results[slot].load(std::memory_order_relaxed);
}

void resetJournal() {
  std::lock_guard<std::mutex> lock(g_journalMutex);
  g_journalCount = 0;
  g_journalOverflow = 0;
}

template <typename... Args>
void note(int slot, Args... args) {
  journal(slot, {widen(args)...});
}

}  // namespace zrsim

using namespace zrsim;
using zrpti::ZrrSlot;

// ---- journal and answers -------------------------------------------------------

ZRSIM_API void zrsimSetCallGate(zrsim_call_gate gate, void* user) {
  g_callGateUser.store(user, std::memory_order_relaxed);
  g_callGate.store(gate, std::memory_order_release);  // pairs with journal()
}

ZRSIM_API void zrsimJournalEnable(int on) { g_journalOn.store(on != 0, std::memory_order_relaxed); }

ZRSIM_API void zrsimJournalClear(void) { resetJournal(); }

ZRSIM_API size_t zrsimJournalCount(void) {
  std::lock_guard<std::mutex> lock(g_journalMutex);
  return g_journalCount;
}

ZRSIM_API int zrsimJournalGet(size_t index, zrsim_call* out) {
  std::lock_guard<std::mutex> lock(g_journalMutex);
  if (out == nullptr || index >= g_journalCount) return 0;
  *out = g_journal[index];
  return 1;
}

ZRSIM_API size_t zrsimJournalCountSlot(int slot) {
  std::lock_guard<std::mutex> lock(g_journalMutex);
  size_t n = 0;
  for (size_t i = 0; i < g_journalCount; ++i) n += g_journal[i].slot == static_cast<uint32_t>(slot);
  return n;
}

ZRSIM_API size_t zrsimJournalOverflow(void) {
  std::lock_guard<std::mutex> lock(g_journalMutex);
  return g_journalOverflow;
}

ZRSIM_API void zrsimSetResult(int slot, uint64_t value) {
  if (slot < 0 || slot >= zrpti::kZrrSlotCount) return;
  g_state.results[slot].store(value, std::memory_order_relaxed);
  g_state.resultSet[slot].store(true, std::memory_order_release);  // pairs with result()
}

ZRSIM_API void zrsimSetOutput(int slot, uint64_t value) {
  // Answers are plain values set before the call that reads them (relaxed).
  if (slot >= 0 && slot < zrpti::kZrrSlotCount)
    g_state.outputs[slot].store(value, std::memory_order_relaxed);
}

ZRSIM_API int zrsimTracerEnabled(void) {
  return g_state.tracerEnabled.load(std::memory_order_relaxed);
}
ZRSIM_API zrpti::RuntimeApiCallback zrsimApiCallback(void) {
  return g_state.apiCallback.load(std::memory_order_acquire);
}
ZRSIM_API zrpti::EventIdCallback zrsimEventIdCallback(void) {
  return g_state.idCallback.load(std::memory_order_acquire);
}
ZRSIM_API zrpti::EventReportCallback zrsimEventReportCallback(void) {
  return g_state.reportCallback.load(std::memory_order_acquire);
}
ZRSIM_API zrpti::TimestampGenerator zrsimTimestampGenerator(void) {
  return g_state.timestampGenerator.load(std::memory_order_acquire);
}

// ---- the entry points ------------------------------------------------------------

namespace {

uint64_t result(ZrrSlot slot) { return slotResult(slot); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void zrRegisterTracerCallback(
    zrpti::RuntimeApiCallback callback) {
  note(zrpti::kZrRegisterTracerCallback, callback);
  g_state.apiCallback.store(callback, std::memory_order_release);  // pairs with zrsimApiCall
}

__attribute__((visibility("default"))) void zrRegisterAllProfilerGet(
    zrpti::AllProfilerGetCallback callback) {
  note(zrpti::kZrRegisterAllProfilerGet, callback);
  g_state.allProfilerGet.store(callback, std::memory_order_release);
}

__attribute__((visibility("default"))) void zrRegisterProfilerSet(void* callback) {
  note(zrpti::kZrRegisterProfilerSet, callback);
  // Release pairs with the acquire in zrsimProfilerSetCallback.
  g_state.profilerSet.store(callback, std::memory_order_release);
}

__attribute__((visibility("default"))) void zrRemoveTracerCallback() {
  note(zrpti::kZrRemoveTracerCallback);
  g_state.apiCallback.store(nullptr, std::memory_order_release);
}

__attribute__((visibility("default"))) void zrEnableTracer(int on) {
  note(zrpti::kZrEnableTracer, on);
  g_state.tracerEnabled.store(on != 0, std::memory_order_relaxed);  // a plain switch
}

__attribute__((visibility("default"))) void zrTracerSynchronize() {
  note(zrpti::kZrTracerSynchronize);
  completeAllPending();
}

__attribute__((visibility("default"))) void zrFlushSetStatusData() {
  note(zrpti::kZrFlushSetStatusData);
}

__attribute__((visibility("default"))) unsigned long zrGetContextStreamId(ZRctx_st* ctx,
                                                                          void* stream,
                                                                          uint32_t* id) {
  note(zrpti::kZrGetContextStreamId, ctx, stream, id);
  if (id != nullptr)
    *id = static_cast<uint32_t>(
        g_state.outputs[zrpti::kZrGetContextStreamId].load(std::memory_order_relaxed));
  return result(zrpti::kZrGetContextStreamId);
}

__attribute__((visibility("default"))) void zrRegisterTearDownHook(zrpti::TearDownHook hook) {
  note(zrpti::kZrRegisterTearDownHook, hook);
  addTearDownHook(hook);
}

__attribute__((visibility("default"))) void zrRegisterTracerEventCallback(
    zrpti::EventIdCallback idCallback, zrpti::EventReportCallback reportCallback, void* reserved) {
  note(zrpti::kZrRegisterTracerEventCallback, idCallback, reportCallback, reserved);
  // Release pairs with the acquire loads in zrsimSubmit and the reports.
  g_state.idCallback.store(idCallback, std::memory_order_release);
  g_state.reportCallback.store(reportCallback, std::memory_order_release);
}

__attribute__((visibility("default"))) const char* zrApiName(uint32_t cbid) {
  return apiName(cbid);
}

__attribute__((visibility("default"))) uint32_t zrGetContextDeviceId(ZRctx_st* ctx) {
  note(zrpti::kZrGetContextDeviceId, ctx);
  return static_cast<uint32_t>(result(zrpti::kZrGetContextDeviceId));
}

__attribute__((visibility("default"))) int zrGetProfilingDeviceId() {
  note(zrpti::kZrGetProfilingDeviceId);
  return static_cast<int>(result(zrpti::kZrGetProfilingDeviceId));
}

__attribute__((visibility("default"))) uint32_t zrGetGraphNodeId(void* node) {
  note(zrpti::kZrGetGraphNodeId, node);
  return static_cast<uint32_t>(result(zrpti::kZrGetGraphNodeId));
}

__attribute__((visibility("default"))) uint32_t zrGetGraphId(void* graph) {
  note(zrpti::kZrGetGraphId, graph);
  return static_cast<uint32_t>(result(zrpti::kZrGetGraphId));
}

__attribute__((visibility("default"))) bool zrDeviceIdIsValid(int device) {
  note(zrpti::kZrDeviceIdIsValid, device);
  // The result is the number of valid devices, counted from 0.
  return device >= 0 && static_cast<uint64_t>(device) < result(zrpti::kZrDeviceIdIsValid);
}

__attribute__((visibility("default"))) void registerPtiTimestampGenerator(
    zrpti::TimestampGenerator generator) {
  note(zrpti::kRegisterPtiTimestampGenerator, generator);
  g_state.timestampGenerator.store(generator, std::memory_order_release);  // pairs with zrsimNow
}

}  // extern "C"

// Both sides must agree on every entry point's type: each definition against
// its row of the slot list (the profiler slots are defined in
// zrsim_profiler.cpp, the hook slots in zrsim_hooks.cpp, and declared here
// through their types).
#ifdef ZRSIM_OMIT_PROFILING_SET_PARAMS
// Declared, never defined in this build, so its row is still checked.
extern "C" std::remove_pointer_t<zrpti::zrr::zrProfilingSetParams_t> zrProfilingSetParams;
#endif
#define ZRSIM_DECLARE_ELSEWHERE(name) extern "C" std::remove_pointer_t<zrpti::zrr::name##_t> name;
ZRSIM_DECLARE_ELSEWHERE(zrProfilerConfig)
ZRSIM_DECLARE_ELSEWHERE(zrProfilerConfigs)
ZRSIM_DECLARE_ELSEWHERE(zrProfilerEnable)
ZRSIM_DECLARE_ELSEWHERE(zrProfilerDisable)
ZRSIM_DECLARE_ELSEWHERE(zrProfilerSetKernelCollectState)
ZRSIM_DECLARE_ELSEWHERE(zrProfilerReset)
ZRSIM_DECLARE_ELSEWHERE(zrProfilerGet)
ZRSIM_DECLARE_ELSEWHERE(zrProfilerConditionSet)
ZRSIM_DECLARE_ELSEWHERE(zrProfilerSetEventMode)
ZRSIM_DECLARE_ELSEWHERE(zrProfilerSetReplayMode)
ZRSIM_DECLARE_ELSEWHERE(zrGetModuleInfo)
ZRSIM_DECLARE_ELSEWHERE(zrGetDeviceIsaName)
ZRSIM_DECLARE_ELSEWHERE(zrRegisterZrptiEnableHook)
ZRSIM_DECLARE_ELSEWHERE(zrRegisterZrptiDisableHook)
ZRSIM_DECLARE_ELSEWHERE(zrRegisterZrptiReadHook)
ZRSIM_DECLARE_ELSEWHERE(zrRegisterZrptiStoreHook)
ZRSIM_DECLARE_ELSEWHERE(zrRegisterZrptiCreateHook)
ZRSIM_DECLARE_ELSEWHERE(zrRegisterZrptiAllocBuffHook)
#ifndef ZRSIM_OMIT_PROFILING_SET_PARAMS
ZRSIM_DECLARE_ELSEWHERE(zrProfilingSetParams)
#endif
#undef ZRSIM_DECLARE_ELSEWHERE
#define ZRSIM_CHECK_TYPE(slot, enumerator, name, type) \
  static_assert(std::is_same_v<decltype(&::name), zrpti::zrr::name##_t>, #name);
ZR_RUNTIME_SLOTS(ZRSIM_CHECK_TYPE)
#undef ZRSIM_CHECK_TYPE

namespace zrsim {
void lockJournalForFork() { g_journalMutex.lock(); }
void unlockJournalAfterFork() { g_journalMutex.unlock(); }
}  // namespace zrsim
