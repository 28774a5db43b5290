// State of the runtime stand-in shared by its entry points (zrruntime.cpp,
// zrsim_profiler.cpp, zrsim_hooks.cpp) and the simulated device
// (zrsim_device.cpp).
// Constant-initialised.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "zrplatform/zr_runtime_abi.h"

namespace zrsim {

struct RuntimeState {
  // What the library registered. Written by its registration calls (release),
  // read by the device on any thread (acquire), so a callback is seen together
  // with everything the library set up before registering it.
  std::atomic<zrpti::RuntimeApiCallback> apiCallback{nullptr};
  std::atomic<zrpti::EventIdCallback> idCallback{nullptr};
  std::atomic<zrpti::EventReportCallback> reportCallback{nullptr};
  std::atomic<zrpti::TimestampGenerator> timestampGenerator{nullptr};
  std::atomic<zrpti::AllProfilerGetCallback> allProfilerGet{nullptr};
  std::atomic<void*> profilerSet{nullptr};  // what zrRegisterProfilerSet got
  std::atomic<int> tracerEnabled{0};

  // Answers set by tests, per slot; a slot whose result was never set answers
  // its default.
  std::atomic<uint64_t> results[zrpti::kZrrSlotCount]{};
  std::atomic<bool> resultSet[zrpti::kZrrSlotCount]{};
  std::atomic<uint64_t> outputs[zrpti::kZrrSlotCount]{};
};

// zrDeviceIdIsValid answers with the number of valid devices (one: device 0);
// every other slot answers 0, which is success for those with a result.
inline constexpr uint64_t defaultResult(int slot) {
  return slot == zrpti::kZrDeviceIdIsValid ? 1 : 0;
}

extern constinit RuntimeState g_state;

// Journal one entry-point call (arguments already widened).
void journal(int slot, std::initializer_list<uint64_t> args);
void resetJournal();
// Default answers of every slot; also restores the profiler side.
void resetAnswers();
// What a slot answers now: a queued one-shot answer (consumed), else the
// sticky zrsimSetResult value, else `fallback`.
uint64_t slotResult(int slot, uint64_t fallback);
inline uint64_t slotResult(int slot) { return slotResult(slot, defaultResult(slot)); }

// Profiler side (zrsim_profiler.cpp).
// Pops the next queued answer of `slot`; false when none is queued.
bool takeQueuedResult(int slot, uint64_t* value);
// Topology, chip name, counters, queued answers and the profiler journal.
void resetProfiler();

// Hook side (zrsim_hooks.cpp).
// The context's replay flag, as zrProfilerSetReplayMode set it.
void noteReplayMode(ZRctx_st* ctx, bool replay);
// Registrations, parameters, replay flags and the hook journal.
void resetHooks();

// fork: each file's locks, taken before a fork and released after it in both
// processes (zrsim_device.cpp registers the handlers), so a child never finds
// one held by a parent thread it does not have. All are leaves.
void lockJournalForFork();
void unlockJournalAfterFork();
void lockProfilerForFork();
void unlockProfilerAfterFork();
void lockHooksForFork();
void unlockHooksAfterFork();

// Simulated device (zrsim_device.cpp).
const char* apiName(uint32_t cbid);
void addTearDownHook(zrpti::TearDownHook hook);
// Sends the completing report of every pending event, in submission order, on
// the calling thread, and waits for those other threads are sending.
void completeAllPending();
// Stops and joins the device thread that completes timed events, if running.
void stopDeviceThread();

}  // namespace zrsim
