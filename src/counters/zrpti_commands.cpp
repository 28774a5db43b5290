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
  if (n == kFullDeviceDpcs) {
    targets.count = 1;
    targets.dpcs[0] = kAllDpcs;
    return targets;
  }
  targets.count = n;  // getvDpcInfo reports at most 8
  for (uint8_t d = 0; d < n; ++d) targets.dpcs[d] = static_cast<uint8_t>(ids[d]);
  return targets;
}

_zrProfilerConfigProp BlockProgrammer::configProp(uint8_t dpc, uint8_t instance,
                                                  const uint32_t* ids, uint64_t count,
                                                  uint32_t domainId, uint32_t blockType) {
  _zrProfilerConfigProp p{};
  p.dpc = dpc;
  p.instance = instance;
  p.reserved = 0;
  p.counterIds = ids;
  p.counterCount = static_cast<uint32_t>(count);
  p.domainId = domainId;
  p.blockType = blockType;
  return p;
}

_zrProfilerGetProp BlockProgrammer::getProp(uint8_t dpc, uint8_t instance, const uint32_t* ids,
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

}  // namespace zrpti
