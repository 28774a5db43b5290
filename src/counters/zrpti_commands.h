// Profiler block commands: each object holds the arguments of exactly one
// runtime profiler call and makes it in submit(). The event groups, the
// perf-counter extension and the kernel-replay paths reach the hardware only
// through these.
//
// A command lives for one call: made, submitted once, destroyed. It owns
// nothing it points to; the arrays behind its records belong to the caller,
// which may free them as soon as submit() returns.
//
// Thread safety: commands take no lock; the callers decide what is
// serialised. The runtime never calls back into the library from inside a
// profiler call, so a caller may hold its own locks across submit().
#pragma once

#include "zrplatform/zr_profiler_abi.h"

struct ZRctx_st;

namespace zrpti {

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

}  // namespace zrpti
