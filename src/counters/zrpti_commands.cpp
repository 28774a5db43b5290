/*
 * Each command's submit() forwards its stored arguments to the matching runtime profiler call, and
 * configTargets spreads a whole-device configuration over the device's DPCs.
 */
#include "counters/zrpti_commands.h"

#include <vector>

#include "core/zrpti_loader.h"
#include "counters/zrpti_profiler.h"

namespace zrpti {

Command::~Command() = default;

unsigned long ConfigCommand::submit() { return runtime().zrProfilerConfig(prop); }

unsigned long ConfigsCommand::submit() {
  result = runtime().zrProfilerConfigs(props, count);
  return result;
}

unsigned long EnableCommand::submit() { return runtime().zrProfilerEnable(prop); }

unsigned long DisableCommand::submit() { return runtime().zrProfilerDisable(prop); }

unsigned long ResetCommand::submit() { return runtime().zrProfilerReset(prop); }

unsigned long ReadCommand::submit() {
  const _zrProfilerGetProp copy = *prop;
  return runtime().zrProfilerGet(copy);
}

unsigned long SetEventModeCommand::submit() { return runtime().zrProfilerSetEventMode(prop); }

unsigned long SetReplayModeCommand::submit() {
  return runtime().zrProfilerSetReplayMode(ctx, enable);
}

BlockProgrammer::dpc_targets_t BlockProgrammer::configTargets(const Context& ctx) {
  uint8_t n = 0;
  std::vector<uint32_t> ids;
  ctx.getvDpcInfo(n, ids);
  dpc_targets_t targets;
  // A full device takes one command with dpc 0xFF: n = 8 gives count 1 and dpcs[0] = 0xFF.
  if (n == kFullDeviceDpcs) {
    targets.count = 1;
    targets.dpcs[0] = kAllDpcs;
    return targets;
  }
  targets.count = n;  // getvDpcInfo reports at most 8
  // Each id is narrowed to 8 bits: n = 2 with ids {0, 3} gives count 2 and dpcs {0, 3}, and n = 0
  // gives no targets.
  for (uint8_t d = 0; d < n; ++d) targets.dpcs[d] = static_cast<uint8_t>(ids[d]);
  return targets;
}

}  // namespace zrpti
