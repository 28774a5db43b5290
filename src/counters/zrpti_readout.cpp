#include "counters/zrpti_readout.h"

#include <charconv>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "core/zrpti_debug.h"
#include "core/zrpti_loader.h"
#include "counters/zrpti_call_frame.h"
#include "counters/zrpti_events.h"
#include "counters/zrpti_profiler.h"

namespace zrpti {
namespace {

constexpr char kLogSource[] = "zrpti_profiler";

// Read-out modes: 0 per process (args), 2 and 3 per device set (device_info;
// 3 also advances the set). 1 and above 3 add nothing.
constexpr uint8_t kModeProcess = 0;
constexpr uint8_t kModeDeviceSet = 2;
constexpr uint8_t kModeNextDeviceSet = 3;

// The record's own members, beside one per block.
constexpr char kArgsMember[] = "args";
constexpr char kDeviceInfoMember[] = "device_info";

// A member name: `prefix` followed by `n` in decimal.
struct member_name_t {
  char text[32];
  member_name_t(const char* prefix, uint64_t n) {
    size_t len = 0;
    while (prefix[len] != '\0') {
      text[len] = prefix[len];
      ++len;
    }
    char* end = std::to_chars(text + len, text + sizeof text - 1, n).ptr;
    *end = '\0';
  }
};

// The counters a read-out advances, committed only once its record is kept.
struct readout_counters_t {
  uint32_t tag;
  uint32_t setIndex;
};

// Any other exception of the read-out: its text, and ZRPTI_ERROR_UNKNOWN.
ZRptiResult readoutFailed(const std::exception& e) {
  ZRPTI_LOG(4, "Read-out failed: %s\n", e.what());
  return ZRPTI_ERROR_UNKNOWN;
}

ZRptiResult internalError(ZRptiResult rc) {
  ZRPTI_LOG(4, "Internal error\n");
  return rc;
}

// The read-out callback of the runtime's type (int, not ZRptiResult). The
// Context may be built here, on first use: no exception of that leaves.
int _allProfilerGet(uint8_t mode, const char* kernelName) {
  return runtimeCallFrame("read-out callback",
                          [=] { return zrptiAllProfilerGetImpl(mode, kernelName); });
}
static_assert(std::is_same_v<decltype(&_allProfilerGet), AllProfilerGetCallback>);

}  // namespace

bool Context::isReadoutMember(const std::string& name) {
  return name == kArgsMember || name == kDeviceInfoMember;
}

void Context::logToJson(const uint64_t* values, uint8_t eventCount, uint64_t stride,
                        uint8_t dpcCount, uint8_t instanceCount, const uint32_t* eventIds,
                        const char* name, Json::Value& record) {
  // Built in place, each array by append: jsoncpp keeps every element in a
  // map node, so an element made and then assigned would cost two lookups.
  Json::Value& block = record[name];
  block = Json::Value(Json::objectValue);
  for (uint8_t e = 0; e < eventCount; ++e) {
    Json::Value& event = block[member_name_t("", eventIds[e]).text];
    event = Json::Value(Json::objectValue);
    for (uint8_t d = 0; d < dpcCount; ++d) {
      Json::Value& instances = event[member_name_t("dpcId", d).text];
      instances = Json::Value(Json::arrayValue);
      const uint64_t* first = values + uint64_t{d} * instanceCount * stride + e;
      for (uint8_t i = 0; i < instanceCount; ++i)
        instances.append(Json::Value(static_cast<Json::UInt64>(first[uint64_t{i} * stride])));
    }
  }
}

void Context::logToJsonFineGrained(const uint64_t* values, uint8_t eventCount,
                                   const uint32_t* eventIds, uint8_t dpcCount,
                                   const uint8_t* dpcIds, uint8_t instanceCount,
                                   const uint8_t* instanceIds, const char* name,
                                   Json::Value& list) {
  Json::Value entry(Json::objectValue);
  entry["dpcId"] = Json::Value(static_cast<int>(dpcIds[0]));
  entry["blockId"] = Json::Value(static_cast<int>(instanceIds[0]));
  Json::Value events(Json::objectValue);
  for (uint8_t e = 0; e < eventCount; ++e)
    events[member_name_t("", eventIds[e]).text] = Json::Value(static_cast<Json::UInt64>(values[e]));
  entry["events"] = std::move(events);
  list.append(std::move(entry));
}

ZRptiResult Context::allProfilerGet(uint8_t mode, const char* kernelName) {
  try {
    // Held for the whole read-out: a configuration load waits, and so does a
    // second read-out (tag and setIndex advance one read-out at a time).
    std::lock_guard<std::mutex> configLock(configMutex);
    readout_counters_t next{tag, setIndex};
    Json::Value record;
    std::vector<uint32_t> ids;
    std::vector<uint64_t> values;

    for (const auto& [name, block] : profilerConfig) {
      ids.assign(block.eventIds.begin(), block.eventIds.end());
      const uint64_t n = ids.size();
      const domain_span_t span = domainSpan(block.domainId, __LINE__, __LINE__);
      values.assign(uint64_t{span.dpcCount} * span.instances * n, 0);
      if (const ZRptiResult rc = readPerfCounter(block.domainId, n, ids.data(), span.dpcCount,
                                                 span.dpcIds, span.instances, values.data());
          rc != ZRPTI_SUCCESS)
        return internalError(rc);
      // The record names the first (n mod 256) ids; their values are found
      // with the full count, as they were read.
      logToJson(values.data(), static_cast<uint8_t>(n), n, span.dpcCount, span.instances,
                ids.data(), name.c_str(), record);
    }

    for (const auto& [name, inner] : fineGrainedConfig) {
      Json::Value list;
      for (const auto& [key, block] : inner) {
        ids.assign(block.eventIds.begin(), block.eventIds.end());
        const uint64_t n = ids.size();
        const uint8_t dpc = static_cast<uint8_t>(key >> 8);
        const uint8_t instance = static_cast<uint8_t>(key & 0xFF);
        uint32_t blockType = 0;
        if (const ZRptiResult rc = getBlockTypeFromEventDomainID(block.domainId, blockType);
            rc != ZRPTI_SUCCESS)
          return internalError(rc);
        if (!eventDomainIsReady(block.domainId)) return internalError(ZRPTI_ERROR_NOT_INITIALIZED);
        if (n == 0) {
          ZRPTI_LOG(4, "Invalid parameter!\n");
          return internalError(ZRPTI_ERROR_INVALID_PARAMETER);
        }
        granularRead(dpc, instance, blockType, n, ids.data(), values);
        logToJsonFineGrained(values.data(), static_cast<uint8_t>(n), ids.data(), 1, &dpc, 1,
                             &instance, name.c_str(), list);
      }
      record[name] = std::move(list);
    }

    if (mode == kModeProcess) {
      Json::Value& args = record[kArgsMember];
      if (kernelName == nullptr) {
        ++next.tag;
        args["processIndex"].append(Json::Value(static_cast<int>(next.tag)));
      } else {
        args["kernelName"].append(Json::Value(kernelName));
        args["tag"].append(Json::Value(static_cast<int>(next.tag)));
      }
    }

    // Every read-out asks for the device, whatever its mode.
    const int device = runtime().zrGetProfilingDeviceId();
    Json::Value deviceInfo;
    deviceInfo[kDeviceInfoMember]["devId"] = Json::Value(device);
    ZRPTI_LOG(1, "ProcessGet is end, get device info info: %s \n", "");
    if (mode == kModeDeviceSet || mode == kModeNextDeviceSet) {
      Json::Value& set = deviceInfo["setDevice"];
      set["setIndex"].append(Json::Value(static_cast<int>(next.setIndex)));
      set["tag"].append(Json::Value(static_cast<int>(next.tag)));
      record[kDeviceInfoMember] = std::move(deviceInfo);
      if (mode == kModeNextDeviceSet) ++next.setIndex;
    }

    {
      std::lock_guard<std::mutex> recordsLock(recordsMutex);
      profilerRecords.append(std::move(record));
    }
    tag = next.tag;
    setIndex = next.setIndex;
    return ZRPTI_SUCCESS;
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  } catch (const std::exception& e) {
    // jsoncpp reports misuse by throwing; it never reaches the runtime's
    // callback thread or the tool.
    return readoutFailed(e);
  }
}

ZRptiResult Context::profilerProcessGet(void* out) {
  std::lock_guard<std::mutex> lock(recordsMutex);
  if (profilerRecords.empty()) return ZRPTI_SUCCESS;
  // Only a null or array value can take appended records; anything else
  // would make jsoncpp throw.
  auto* dest = static_cast<Json::Value*>(out);
  if (dest == nullptr || !(dest->isNull() || dest->isArray())) {
    ZRPTI_LOG(4, "Invalid parameter!\n");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  try {
    for (Json::Value& r : profilerRecords) dest->append(std::move(r));
  } catch (const std::bad_alloc&) {
    // The records moved so far are the tool's; the rest are dropped with them.
    profilerRecords = Json::Value(Json::arrayValue);
    return outOfMemory();
  } catch (const std::exception& e) {
    profilerRecords = Json::Value(Json::arrayValue);
    return readoutFailed(e);
  }
  profilerRecords = Json::Value(Json::arrayValue);
  return ZRPTI_SUCCESS;
}

}  // namespace zrpti

// ---- entry-point bodies -------------------------------------------------------------

ZRptiResult zrptiAllProfilerGetImpl(uint8_t mode, const char* kernelName) {
  return zrpti::Context::getInstance()->allProfilerGet(mode, kernelName);
}

ZRptiResult zrptiRegisterAllProfilerGetImpl() {
  zrpti::runtime().zrRegisterAllProfilerGet(&zrpti::_allProfilerGet);
  return ZRPTI_SUCCESS;
}

ZRptiResult zrptiRegisterProfilerSetImpl(void* callback) {
  zrpti::runtime().zrRegisterProfilerSet(callback);
  return ZRPTI_SUCCESS;
}
