#include "counters/zrpti_target.h"

#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/zrpti_debug.h"
#include "core/zrpti_loader.h"
#include "counters/zrpti_commands.h"
#include "counters/zrpti_events.h"
#include "counters/zrpti_profiler.h"

namespace zrpti {
namespace {

constexpr char kLogSource[] = "zrpti_profiler";

// A runtime configuration entry and read request hold a 32-bit count: a
// larger one is refused, never cut to its low bits (2^32 + 3 would program 3
// counters, 2^32 none, and report success).
constexpr uint64_t kMaxCount = std::numeric_limits<uint32_t>::max();

// Sends one configuration command; a refusal is logged and reported as false.
bool submitConfigs(_zrProfilerConfigProp* entries, unsigned int n) {
  ConfigsCommand command(entries, n);
  const unsigned long rc = command.submit();
  if (rc == 0) return true;
  ZRPTI_LOG(4, "submit configsPerfCounter ret: %zu!\n", static_cast<size_t>(rc));
  return false;
}

// The steps enable, disable and reset share; the runtime's answer is not
// looked at.
template <typename ControlCommand>
ZRptiResult controlBlock(Context& ctx, uint32_t domainId) {
  uint32_t blockType = 0;
  if (const ZRptiResult rc = ctx.getBlockTypeFromEventDomainID(domainId, blockType);
      rc != ZRPTI_SUCCESS)
    return rc;
  if (!ctx.eventDomainIsReady(domainId)) return ZRPTI_ERROR_NOT_INITIALIZED;
  std::lock_guard<std::mutex> lock(ctx.perfMutex);
  ControlCommand(BlockProgrammer::controlProp(blockType)).submit();
  return ZRPTI_SUCCESS;
}

// The checks both reads share, in their order: domain, configured, arguments.
ZRptiResult checkRead(Context& ctx, uint32_t domainId, uint64_t count, const uint32_t* eventIds,
                      uint8_t nDpc, const uint8_t* dpcIds, uint8_t nInstances, const uint64_t* out,
                      uint32_t& blockType) {
  if (const ZRptiResult rc = ctx.getBlockTypeFromEventDomainID(domainId, blockType);
      rc != ZRPTI_SUCCESS)
    return rc;
  if (!ctx.eventDomainIsReady(domainId)) return ZRPTI_ERROR_NOT_INITIALIZED;
  if (count == 0 || count > kMaxCount || eventIds == nullptr || nDpc == 0 || dpcIds == nullptr ||
      nInstances == 0 || out == nullptr)
    return invalidParameter();
  return ZRPTI_SUCCESS;
}

}  // namespace

// ---- configure ------------------------------------------------------------------

ZRptiResult Context::configsPerfCounter(const uint32_t* domainIds, const uint64_t* counts,
                                        const uint32_t* const* eventIds, int32_t n) {
  if (eventIds == nullptr || counts == nullptr || domainIds == nullptr || n < 1)
    return invalidParameter();
  try {
    const BlockProgrammer::dpc_targets_t targets = BlockProgrammer::configTargets(*this);
    std::vector<uint32_t> blockTypes(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      if (const ZRptiResult rc = getBlockTypeFromEventDomainID(domainIds[i], blockTypes[i]);
          rc != ZRPTI_SUCCESS)
        return rc;
    }
    if (isVfDev_ != 0) {
      for (int32_t i = 0; i < n; ++i) {
        if (!refusedOnVf(domainIds[i])) continue;
        ZRPTI_LOG(4, "in vf mode, do not support config CE/L2A/L2C/L2X perf counter!\n");
        return ZRPTI_ERROR_INVALID_OPERATION;
      }
    }

    // Every command is sent even after a refusal, and any refusal is
    // reported: a caller that enables on success would otherwise count with a
    // DPC left unprogrammed.
    bool allAccepted = true;
    if (targets.count != 0) {
      for (int32_t i = 0; i < n; ++i)
        if (eventIds[i] == nullptr || counts[i] == 0 || counts[i] > kMaxCount)
          return invalidParameter();
      std::vector<_zrProfilerConfigProp> entries(static_cast<size_t>(n));
      for (uint8_t t = 0; t < targets.count; ++t) {
        for (int32_t i = 0; i < n; ++i)
          entries[i] =
              BlockProgrammer::configProp(targets.dpcs[t], BlockProgrammer::kAllInstances,
                                          eventIds[i], counts[i], domainIds[i], blockTypes[i]);
        allAccepted &= submitConfigs(entries.data(), static_cast<unsigned int>(n));
      }
    }

    {
      std::lock_guard<std::mutex> lock(perfMutex);
      perfDomains.insert(domainIds, domainIds + n);
    }
    return allAccepted ? ZRPTI_SUCCESS : ZRPTI_ERROR_HARDWARE_BUSY;
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

ZRptiResult Context::configPerfCounterFineGrained(uint32_t domainId, uint64_t count,
                                                  const uint32_t* eventIds, uint8_t dpcId,
                                                  uint8_t instance) {
  if (eventIds == nullptr || count == 0 || count > kMaxCount) return invalidParameter();
  uint32_t blockType = 0;
  if (const ZRptiResult rc = getBlockTypeFromEventDomainID(domainId, blockType);
      rc != ZRPTI_SUCCESS)
    return rc;
  // No virtual-function rule here: the caller picks the DPC and instance.
  _zrProfilerConfigProp entry =
      BlockProgrammer::configProp(dpcId, instance, eventIds, count, domainId, blockType);
  const bool accepted = submitConfigs(&entry, 1);
  try {
    std::lock_guard<std::mutex> lock(perfMutex);
    perfDomains.insert(domainId);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  return accepted ? ZRPTI_SUCCESS : ZRPTI_ERROR_HARDWARE_BUSY;
}

// ---- enable, disable, reset --------------------------------------------------------

ZRptiResult Context::enablePerfCounter(uint32_t domainId) {
  return controlBlock<EnableCommand>(*this, domainId);
}

ZRptiResult Context::disablePerfCounter(uint32_t domainId) {
  return controlBlock<DisableCommand>(*this, domainId);
}

ZRptiResult Context::resetPerfCounter(uint32_t domainId) {
  return controlBlock<ResetCommand>(*this, domainId);
}

// ---- read ----------------------------------------------------------------------------

void Context::read(uint8_t dpcId, uint8_t nInstances, uint32_t blockType, uint64_t count,
                   const uint32_t* eventIds, std::vector<uint64_t>& values) {
  // The value slots first: when they cannot be had, the ids are not copied.
  values.assign(count * nInstances, 0);
  // The runtime gets a private copy of the ids, never the caller's array.
  const std::vector<uint32_t> ids(eventIds, eventIds + count);
  for (uint8_t i = 0; i < nInstances; ++i) {
    _zrProfilerGetProp request = BlockProgrammer::getProp(
        dpcId, i, ids.data(), count, values.data() + uint64_t{i} * count, blockType);
    std::lock_guard<std::mutex> lock(perfMutex);
    ReadCommand(&request).submit();  // a refused read leaves its values 0
  }
}

void Context::granularRead(uint8_t dpcId, uint8_t instance, uint32_t blockType, uint64_t count,
                           const uint32_t* eventIds, std::vector<uint64_t>& values) {
  values.assign(count, 0);
  const std::vector<uint32_t> ids(eventIds, eventIds + count);
  _zrProfilerGetProp request =
      BlockProgrammer::getProp(dpcId, instance, ids.data(), count, values.data(), blockType);
  std::lock_guard<std::mutex> lock(perfMutex);
  ReadCommand(&request).submit();
}

ZRptiResult Context::readPerfCounter(uint32_t domainId, uint64_t count, const uint32_t* eventIds,
                                     uint8_t nDpc, const uint8_t* dpcIds, uint8_t nInstances,
                                     uint64_t* out) {
  uint32_t blockType = 0;
  if (const ZRptiResult rc =
          checkRead(*this, domainId, count, eventIds, nDpc, dpcIds, nInstances, out, blockType);
      rc != ZRPTI_SUCCESS)
    return rc;
  try {
    std::vector<uint64_t> values;
    const uint64_t perDpc = count * nInstances;
    for (uint8_t d = 0; d < nDpc; ++d) {
      read(dpcIds[d], nInstances, blockType, count, eventIds, values);
      std::memcpy(out + d * perDpc, values.data(), perDpc * sizeof(uint64_t));
    }
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::readPerfCounter(uint32_t domainId, uint64_t count, const uint32_t* eventIds,
                                     uint8_t nDpc, const uint8_t* dpcIds, uint8_t nInstances,
                                     const uint8_t* instanceIds, uint64_t* out) {
  uint32_t blockType = 0;
  if (const ZRptiResult rc =
          checkRead(*this, domainId, count, eventIds, nDpc, dpcIds, nInstances, out, blockType);
      rc != ZRPTI_SUCCESS)
    return rc;
  if (instanceIds == nullptr) return invalidParameter();
  try {
    std::vector<uint64_t> values;
    for (uint8_t d = 0; d < nDpc; ++d) {
      for (uint8_t i = 0; i < nInstances; ++i) {
        granularRead(dpcIds[d], instanceIds[i], blockType, count, eventIds, values);
        std::memcpy(out + (uint64_t{d} * nInstances + i) * count, values.data(),
                    count * sizeof(uint64_t));
      }
    }
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  return ZRPTI_SUCCESS;
}

// ---- configuration loads, condition, collect state ------------------------------------

ZRptiResult Context::loadConfig(const void* config, bool fineGrained) {
  if (config == nullptr) return invalidParameter();
  // A block named as a member the read-out writes itself would be replaced
  // by it, or would make it fail: refused before anything changes.
  const auto refusedName = [](const std::string& name) {
    if (!isReadoutMember(name)) return false;
    ZRPTI_LOG(4,
              "Block name \"%s\" is refused: the read-out's records use it for a member of their "
              "own!\n",
              name.c_str());
    return true;
  };
  if (fineGrained) {
    for (const auto& [name, inner] : *static_cast<const fine_grained_config_t*>(config))
      if (refusedName(name)) return ZRPTI_ERROR_INVALID_PARAMETER;
  } else {
    for (const auto& [name, block] : *static_cast<const profiler_config_t*>(config))
      if (refusedName(name)) return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  try {
    // Under configMutex: a read-out walks these maps and counters.
    std::lock_guard<std::mutex> lock(configMutex);
    // Copied whole before anything changes, so a failed copy leaves both maps
    // as they were. Loading a member onto itself keeps it.
    if (fineGrained) {
      if (config != &fineGrainedConfig) {
        fine_grained_config_t copy = *static_cast<const fine_grained_config_t*>(config);
        fineGrainedConfig.swap(copy);
      }
      profilerConfig.clear();
    } else {
      if (config != &profilerConfig) {
        profiler_config_t copy = *static_cast<const profiler_config_t*>(config);
        profilerConfig.swap(copy);
      }
      fineGrainedConfig.clear();
    }
    tag = 0xFFFFFFFF;
    setIndex = 0;
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::perfCounterConditionSet(void* condition) {
  return runtime().zrProfilerConditionSet(condition) == 0 ? ZRPTI_SUCCESS
                                                          : ZRPTI_ERROR_NOT_SUPPORTED;
}

ZRptiResult Context::SetKernelCollectState(bool state) {
  runtime().zrProfilerSetKernelCollectState(state);
  return ZRPTI_SUCCESS;
}

}  // namespace zrpti

// ---- entry-point bodies -------------------------------------------------------------

ZRptiResult zrptiProfilerConfigImpl(void* config, uint8_t fineGrained) {
  return zrpti::Context::getInstance()->loadConfig(config, fineGrained != 0);
}

ZRptiResult zrptiSetKernelCollectStateImpl(uint8_t state) {
  return zrpti::Context::getInstance()->SetKernelCollectState(state != 0);
}
