#include "counters/zrpti_commands.h"

#include "core/zrpti_loader.h"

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

}  // namespace zrpti
