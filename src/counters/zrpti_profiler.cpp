#include "counters/zrpti_profiler.h"

#include <cmath>
#include <cstdlib>

#include "core/zrpti_debug.h"
#include "core/zrpti_loader.h"
#include "counters/zrpti_profiler_testing.h"

namespace zrpti {
namespace {

constexpr char kLogSource[] = "zrpti_profiler";

// Module-information kinds.
constexpr uint32_t kModuleInfoCounts = 0;  // 9 x u32: instances per domain, [1] DPC count
constexpr uint32_t kModuleInfoDpcMasks = 1;
constexpr uint32_t kModuleInfoVf = 2;

// Rewrites the instance counts of the global domain table from the device's
// counts, by each domain's rule. Each count keeps its low byte (the fields
// are u8). A count shared by the DPCs binds one DPC's share, rounded up;
// without a DPC count, the whole instance count.
void rewriteDomainTable(const uint32_t (&counts)[9], uint32_t dpcNum) {
  for (auto& [domain, block] : domainIdToBlockMap) {
    if (domain >= 9) continue;  // the device reports nine domains
    uint32_t instances = 0;
    uint32_t bound = 0;
    switch (block.countRule) {
      case count_rule_t::one:
        instances = bound = 1;
        break;
      case count_rule_t::device:
        instances = bound = counts[domain];
        break;
      case count_rule_t::deviceSharedByDpcs:
        instances = counts[domain];
        bound = dpcNum == 0
                    ? static_cast<uint8_t>(instances)
                    : static_cast<uint32_t>(std::ceil(static_cast<double>(instances) / dpcNum));
        break;
    }
    block.instanceCount = static_cast<uint8_t>(instances);
    block.boundInstanceCount = static_cast<uint8_t>(bound);
  }
}

}  // namespace

// At exit the Context goes before the catalogue (zrpti_conversion, initialised
// earlier).
constinit std::unique_ptr<Context> Context::ctxInstance_;
constinit std::mutex Context::ctxMutex_;
constinit uint32_t Context::dpcNum_ = 8;

uint32_t contextDpcNumForTesting() {
  std::lock_guard<std::mutex> lock(Context::ctxMutex_);
  return Context::dpcNum_;
}

std::unique_ptr<Context> makeContextForTesting() {
  std::lock_guard<std::mutex> lock(Context::ctxMutex_);
  return Context::create();
}

Context* Context::getInstance() {
  // Held for the whole call, creation included: a tool's first counter call
  // builds everything here while other callers wait.
  std::lock_guard<std::mutex> lock(ctxMutex_);
  if (!ctxInstance_) ctxInstance_ = create();
  return ctxInstance_.get();
}

std::unique_ptr<Context> Context::create() {
  constEventMetricInfo info;
  for (const auto& [name, event] : gpti2ZrptiEventMap) {
    info.events.nameToExpr[name] = event.counters;
    info.events.nameToId[name] = event.id;
    info.eventDomain[name] = event.domain;
    info.domainName[event.domain] = event.domainName;
  }
  for (const auto& [name, metric] : gpti2ZrptiMetricMap) {
    info.metrics.nameToExpr[name] = metric.formula;
    info.metrics.nameToId[name] = metric.id;
  }

  uint32_t counts[9] = {};
  const unsigned long rc = runtime().zrGetModuleInfo(kModuleInfoCounts, counts);
  if (rc != 0) {
    ZRPTI_LOG(4, "getModuleInfo err: %d\n", static_cast<int>(rc));
  } else {
    dpcNum_ = counts[1];
    rewriteDomainTable(counts, dpcNum_);
    ZRPTI_LOG(2, "getModuleInfo:%d,%d,%d,%d,%d,%d,%d,%d,%d\n\n", counts[0], counts[1], counts[2],
              counts[3], counts[4], counts[5], counts[6], counts[7], counts[8]);
  }
  return std::unique_ptr<Context>(new Context(info));
}

Context::Context(const constEventMetricInfo& info) {
  conversion = std::make_unique<constEventMetricInfo>(info);
  for (const auto& [domain, name] : conversion->domainName)
    domainStatus[domain] = domainProfilingStatus::free;
  attribute = std::make_unique<Attribute>(this);
  // The dictionaries own their entries through raw pointers, which only
  // ~Context frees: a failed build frees them here before it is reported.
  try {
    registerPerfCounterEvent();
    registerMetricDict();
    indexMetrics();
  } catch (...) {
    unregisterMetricDict();
    unregisterPerfCounterEvent();
    throw;
  }

  // Neither answer is checked: a failed query leaves the masks zero (no
  // DPCs) and the device not virtual.
  runtime().zrGetModuleInfo(kModuleInfoVf, &isVfDev_);
  ZRPTI_LOG(1, "is VF device: %d\n", isVfDev_);
  runtime().zrGetModuleInfo(kModuleInfoDpcMasks, DPCAPMask_);
  for (int i = 0; i < 8; ++i) ZRPTI_LOG(1, "DPCAPMask_[%d]: %x\n", i, DPCAPMask_[i]);
}

Context::~Context() {
  releaseEventGroups();
  unregisterMetricDict();
  unregisterPerfCounterEvent();
  attribute.reset();
  conversion.reset();
  replayBuffers.clear();
  // The session goes with its own deleter.
}

// ---- topology ---------------------------------------------------------------------

void Context::getvDpcInfo(uint8_t& count, std::vector<uint32_t>& ids) const {
  count = 0;
  for (uint32_t mask : DPCAPMask_) {
    if (mask == 0) break;
    ++count;
    ids.push_back((mask >> 16) & 0xF);
  }
}

bool getDpcIdGlobal(uint32_t domain, uint8_t* count, uint8_t* ids) {
  const auto it = domainIdToBlockMap.find(domain);
  if (it == domainIdToBlockMap.end()) return false;
  uint8_t n = 0;
  std::vector<uint32_t> list;
  Context::getInstance()->getvDpcInfo(n, list);

  switch (it->second.dpcLayout) {
    case dpc_layout_t::everyDpc:
      *count = n;
      for (uint8_t i = 0; i < n; ++i) ids[i] = static_cast<uint8_t>(list[i]);
      break;
    case dpc_layout_t::evenOfPair:
    case dpc_layout_t::oddOfPair: {
      // Without a known DPC the pair of DPC 0 stands in.
      const bool even = it->second.dpcLayout == dpc_layout_t::evenOfPair;
      const uint8_t half = n / 2 > 0 ? n / 2 : 1;
      *count = half;
      for (uint8_t i = 0; i < half; ++i) {
        const uint32_t base = n == 0 ? 0 : list[i];
        ids[i] = static_cast<uint8_t>(even ? base & ~1u : base | 1u);
      }
      break;
    }
    case dpc_layout_t::dpc0:
      *count = 1;
      ids[0] = 0;
      break;
  }
  return true;
}

bool getBloundInstanceCountGlobal(uint32_t domain, bool flag, uint8_t* count) {
  if (!flag) return true;
  const auto it = domainIdToBlockMap.find(domain);
  if (it == domainIdToBlockMap.end()) return false;
  *count = it->second.boundInstanceCount;
  return true;
}

Context::domain_span_t Context::domainSpan(uint32_t domain, int dpcLogLine,
                                           int instancesLogLine) const {
  domain_span_t span;
  if (!getDpcIdGlobal(domain, &span.dpcCount, span.dpcIds))
    ZRPTI_LOG_AT(4, dpcLogLine, "Invalid evnetDomainID!\n");
  if (!getBloundInstanceCountGlobal(domain, true, &span.instances))
    ZRPTI_LOG_AT(4, instancesLogLine, "Invalid evnetDomainID!\n");
  return span;
}

ZRptiResult Context::getXcoreAttribute(uint32_t domain, ZRptiXcoreAttribute which, uint8_t* count,
                                       uint8_t* values) const {
  switch (which) {
    case ZRPTI_XCORE_ATTRIBUTE_DPC_IDS:
      if (domainIdToBlockMap.count(domain) == 0) break;
      if (count == nullptr || values == nullptr) {
        ZRPTI_LOG(4, "Invalid parameter!\n");
        return ZRPTI_ERROR_INVALID_PARAMETER;
      }
      if (!getDpcIdGlobal(domain, count, values)) break;
      return ZRPTI_SUCCESS;
    case ZRPTI_XCORE_ATTRIBUTE_BOUND_INSTANCE_COUNT:
      // Only values[0] is written; count is left alone.
      if (domainIdToBlockMap.count(domain) == 0) break;
      if (values == nullptr) {
        ZRPTI_LOG(4, "Invalid parameter!\n");
        return ZRPTI_ERROR_INVALID_PARAMETER;
      }
      if (!getBloundInstanceCountGlobal(domain, true, values)) break;
      return ZRPTI_SUCCESS;
    default:
      ZRPTI_LOG(4, "Invalid parameter!\n");
      return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  ZRPTI_LOG(4, "Invalid evnetDomainID!\n");
  return ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID;
}

ZRptiResult Context::getBlockTypeFromEventDomainID(uint32_t domain, uint32_t& blockType) const {
  const auto it = domainIdToBlockMap.find(domain);
  if (it == domainIdToBlockMap.end()) {
    ZRPTI_LOG(4, "Invalid evnetDomainID!\n");
    return ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID;
  }
  blockType = it->second.blockId;
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::checkDevice(int device) const {
  return runtime().zrDeviceIdIsValid(device) ? ZRPTI_SUCCESS : ZRPTI_ERROR_INVALID_DEVICE;
}

ZRptiResult Context::getDeviceIsaName(int device, const char** name) const {
  switch (runtime().zrGetDeviceIsaName(device, name)) {
    case 0:
      return ZRPTI_SUCCESS;
    case 1:
      return ZRPTI_ERROR_INVALID_PARAMETER;
    default:
      return ZRPTI_ERROR_INVALID_DEVICE;
  }
}

// ---- domain status ----------------------------------------------------------------

Context::domainProfilingStatus Context::getDomainStatus(uint32_t domain) const {
  const auto it = domainStatus.find(domain);
  if (it == domainStatus.end()) {
    // Callers pass only the domain of a group holding events, which has one.
    ZRPTI_LOG(4, "Invalid EventDomainID!\n");
    std::abort();
  }
  return it->second;
}

void Context::setDomainStatus(uint32_t domain, domainProfilingStatus status) {
  domainStatus[domain] = status;
}

bool Context::eventDomainIsReady(uint32_t domain) {
  std::lock_guard<std::mutex> lock(perfMutex);
  if (perfDomains.count(domain) != 0) return true;
  ZRPTI_LOG(4, "Domain is not initialized! domainId:%d\n", static_cast<int>(domain));
  return false;
}

// ---- event dictionary -------------------------------------------------------------

void Context::registerPerfCounterEvent() {
  for (const auto& [name, counter] : zrEventMap) {
    auto fresh = std::make_unique<BaseEvent>(name, counter_t{name, counter.counterId});
    const Event*& slot = eventDict[name];
    delete slot;
    slot = fresh.release();
  }
}

void Context::unregisterPerfCounterEvent() {
  // The entries stay, emptied, so that a second call frees nothing twice.
  for (auto& [name, event] : eventDict) {
    delete event;
    event = nullptr;
  }
}

}  // namespace zrpti

// ---- entry-point bodies -------------------------------------------------------------

using zrpti::Context;

ZRptiResult zrptiDeviceGetAttributeImpl() { return ZRPTI_ERROR_API_NOT_IMPLEMENTED; }

ZRptiResult zrptiDeviceGetChipNameImpl(ZRpti_Device_GetChipName_Params* params) {
  if (params == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  // The size field is not checked; the device is the low 32 bits.
  return Context::getInstance()->getDeviceIsaName(
      static_cast<int>(static_cast<uint32_t>(params->device)), &params->chipName);
}
