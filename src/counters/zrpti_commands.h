// Profiler block commands: each object holds the arguments of exactly one
// runtime profiler call and makes it in submit(). The event groups, the
// perf-counter extension and the kernel-replay paths reach the hardware only
// through these, with records built by the BlockProgrammer below.
//
// A command lives for one call: made, submitted once, destroyed. It owns
// nothing it points to; the arrays behind its records belong to the caller,
// which may free them as soon as submit() returns.
//
// Thread safety: commands take no lock; the caller holds, across submit(),
// the lock its family submits under. The two families keep different locks
// (groupsMutex never nests with perfMutex, zrpti_profiler.h):
//
//   submission                            event groups        perf counters
//   configure                             groupsMutex         none
//   enable, disable                       groupsMutex         perfMutex
//   event mode                            groupsMutex         -
//   reset                                 perfMutex           perfMutex
//   read (each runtime read)              none                perfMutex
//   replay mode (enable/disable replay)   groupsMutex         -
//
// Event groups configure, enable and disable inside the enable and disable
// paths that hold groupsMutex for their table work; a group reset takes
// perfMutex (after releasing groupsMutex) so it never reaches the runtime
// beside a perf-counter read; a group read holds the group and its events by
// reference and needs no lock. Context::setReplayMode submits without one.
// The runtime never calls back into the library from inside a profiler call,
// and the library's fork handler runs before the runtime's (core/zrpti_fork.h),
// so a caller may hold its own locks across submit().
#pragma once

#include <cstdint>

#include "zrplatform/zr_profiler_abi.h"

struct ZRctx_st;

namespace zrpti {

class Context;

class Command {
 public:
  virtual ~Command();
  // Makes the runtime call; its result (0 is success).
  virtual unsigned long submit() = 0;

 protected:
  Command() = default;
  Command(const Command&) = default;
  Command& operator=(const Command&) = default;
};

// zrProfilerConfig: programs one block's counters.
class ConfigCommand final : public Command {
 public:
  explicit ConfigCommand(const _zrProfilerConfigProp& p) : prop(p) {}
  unsigned long submit() override;

  _zrProfilerConfigProp prop;
};

// zrProfilerConfigs: programs several blocks in one call (an array of
// records, 32 bytes apart). Keeps the runtime's answer in `result`.
class ConfigsCommand final : public Command {
 public:
  ConfigsCommand(_zrProfilerConfigProp* p, unsigned int n) : props(p), count(n) {}
  unsigned long submit() override;

  _zrProfilerConfigProp* props;
  unsigned int count;
  unsigned long result = 0;
};

// zrProfilerEnable: the block counts.
class EnableCommand final : public Command {
 public:
  explicit EnableCommand(const _zrProfilerControlProp& p) : prop(p) {}
  unsigned long submit() override;

  _zrProfilerControlProp prop;
};

// zrProfilerDisable: the block stops counting.
class DisableCommand final : public Command {
 public:
  explicit DisableCommand(const _zrProfilerControlProp& p) : prop(p) {}
  unsigned long submit() override;

  _zrProfilerControlProp prop;
};

// zrProfilerReset: the block's counters become 0.
class ResetCommand final : public Command {
 public:
  explicit ResetCommand(const _zrProfilerControlProp& p) : prop(p) {}
  unsigned long submit() override;

  _zrProfilerControlProp prop;
};

// zrProfilerGet: reads one DPC and instance into the record's `values`. The
// record is copied at submit(), so a change between two submits is seen.
class ReadCommand final : public Command {
 public:
  explicit ReadCommand(_zrProfilerGetProp* p) : prop(p) {}
  unsigned long submit() override;

  _zrProfilerGetProp* prop;
};

// zrProfilerSetEventMode: a block's event collection mode.
class SetEventModeCommand final : public Command {
 public:
  explicit SetEventModeCommand(const _zrProfilerEventModeProp& p) : prop(p) {}
  unsigned long submit() override;

  _zrProfilerEventModeProp prop;
};

// zrProfilerSetReplayMode: kernel replay of a context on or off.
class SetReplayModeCommand final : public Command {
 public:
  SetReplayModeCommand(ZRctx_st* c, bool on) : ctx(c), enable(on) {}
  unsigned long submit() override;

  ZRctx_st* ctx;
  bool enable;
};

// The block programmer: the records both families send, and the fan-out of
// a whole-device configuration over the DPCs. Event groups (zrpti_events.cpp)
// and perf counters (zrpti_target.cpp) program the hardware through it; the
// lock each submission needs is in the table above. No state, no lock.
class BlockProgrammer {
 public:
  static constexpr uint8_t kAllDpcs = 0xFF;
  static constexpr uint8_t kAllInstances = 0xFF;
  // A device with this many DPCs is configured by one command for all.
  static constexpr uint8_t kFullDeviceDpcs = 8;

  // The dpc values a whole-device configuration goes out with, one command
  // each: 0xFF alone on a device with 8 DPCs, else each DPC id in order;
  // none on a device without DPCs.
  struct dpc_targets_t {
    uint8_t count = 0;
    uint8_t dpcs[kFullDeviceDpcs] = {};
  };
  static dpc_targets_t configTargets(const Context& ctx);

  // The record starts zeroed; count keeps its low 32 bits, all it holds.
  // Inline: a group read builds one read record per DPC and instance.
  static _zrProfilerConfigProp configProp(uint8_t dpc, uint8_t instance, const uint32_t* ids,
                                          uint64_t count, uint32_t domainId, uint32_t blockType) {
    _zrProfilerConfigProp p{};
    p.dpc = dpc;
    p.instance = instance;
    p.counterIds = ids;
    p.counterCount = static_cast<uint32_t>(count);
    p.domainId = domainId;
    p.blockType = blockType;
    return p;
  }
  static _zrProfilerGetProp getProp(uint8_t dpc, uint8_t instance, const uint32_t* ids,
                                    uint64_t count, uint64_t* values, uint32_t blockType) {
    _zrProfilerGetProp p{};
    p.dpc = dpc;
    p.instance = instance;
    p.counterIds = ids;
    p.counterCount = static_cast<uint32_t>(count);
    p.values = values;
    p.blockType = blockType;
    return p;
  }
  static _zrProfilerControlProp controlProp(uint32_t blockType) {
    return _zrProfilerControlProp{blockType};
  }
};

}  // namespace zrpti
