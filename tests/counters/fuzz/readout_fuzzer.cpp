// libFuzzer target for the perf-counter read-out: the bytes make a plain and
// a fine-grained configuration (good, unknown and unconfigured domains, empty,
// small and more than 255 event ids, block names that are the record's own
// members and must be refused at load), load one or both, and ask for one
// read-out with a mode and an optional kernel name. The result must be the
// one the configuration calls for; on success the one record is handed over,
// written as JSON text and parsed back, and every block, event and value in
// it checked against the runtime stand-in's counters.
//
// Input layout (missing bytes read as 0):
//   [0] mode
//   [1] flags: bit 0 kernel name, bit 1 load the fine map last (else the
//       plain one), bit 2 load only the last one
//   [2] kernel name length (mod 16), then its bytes
//   [.] plain block count (mod 5), then per block:
//       name byte (from 0xF0: "args" or "device_info"), domain byte (mod
//       12: 9-11 are unknown; 5 is never configured), id byte (bit 7: 250 +
//       low bits ids, else low 4 bits), first id (u16)
//   [.] fine block count (mod 5), then per block: the same plus a key (u16)

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "counters/zrpti_profiler.h"
#include "counters/zrpti_readout.h"
#include "fuzz_reader.h"
#include "zrplatform/zrsim.h"

namespace {

using namespace zrpti;

using zrpti::testing::reader_t;

constexpr uint32_t kUnconfiguredDomain = 5;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "readout_fuzzer: %s\n", what);
  std::abort();
}

// Domains 0-8 but 5 are configured once, with a counter the fuzzer never
// asks for, so that every (DPC, instance) read starts unprogrammed.
Context& context() {
  static Context* ctx = [] {
    Context* c = Context::getInstance();
    for (uint32_t domain = 0; domain <= 8; ++domain) {
      if (domain == kUnconfiguredDomain) continue;
      uint32_t id = 0xFFFFFF;
      uint32_t* lists[] = {&id};
      uint64_t count = 1;
      c->configsPerfCounter(&domain, &count, lists, 1);
    }
    return c;
  }();
  return *ctx;
}

// A one-letter block name, or now and then one of the record's own members,
// which a load must refuse.
blockInfo takeBlock(reader_t& in, std::string& name) {
  const uint8_t nameByte = in.take<uint8_t>();
  if (nameByte < 0xF0) {
    name.assign(1, static_cast<char>('a' + nameByte % 26));
  } else {
    name = (nameByte & 1) != 0 ? "args" : "device_info";
  }
  blockInfo b;
  b.domainId = in.take<uint8_t>() % 12;
  const uint8_t sizeByte = in.take<uint8_t>();
  const uint32_t n = (sizeByte & 0x80) != 0 ? 250 + (sizeByte & 0x7F) : sizeByte & 0x0F;
  const uint32_t first = in.take<uint16_t>();
  for (uint32_t i = 0; i < n; ++i) b.eventIds.insert(first + 3 * i);
  b.userValue = n;
  return b;
}

// A value a counter holds: programmed for (DPC, instance, id) with a value
// derived from them, or not programmed (reads 0).
uint64_t plantedValue(uint32_t dpc, uint32_t instance, uint32_t id) {
  return (uint64_t{dpc} << 40) ^ (uint64_t{instance} << 24) ^ id ^ 0x5A5A5A5A5A5Aull;
}

void plant(uint32_t domain, const std::set<uint32_t>& ids, uint32_t dpc, uint32_t instance) {
  size_t n = 0;
  for (uint32_t id : ids) {
    if (n++ == 3) break;
    zrsimCounterSet(domain + 1, dpc, instance, id, plantedValue(dpc, instance, id));
  }
}

uint64_t expectedValue(uint32_t domain, uint32_t dpc, uint32_t instance, uint32_t id) {
  uint64_t v = 0;
  return zrsimCounterGet(domain + 1, dpc, instance, id, &v) != 0 ? v : 0;
}

ZRptiResult blockResult(Context& ctx, const blockInfo& b) {
  uint32_t blockType = 0;
  if (b.domainId > 8) return ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID;
  if (b.domainId == kUnconfiguredDomain) return ZRPTI_ERROR_NOT_INITIALIZED;
  if (b.eventIds.empty()) return ZRPTI_ERROR_INVALID_PARAMETER;
  (void)ctx.getBlockTypeFromEventDomainID(b.domainId, blockType);
  return ZRPTI_SUCCESS;
}

Json::Value parsedBack(const Json::Value& v) {
  Json::StreamWriterBuilder writer;
  const std::string text = Json::writeString(writer, v);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value out;
  std::string errors;
  check(reader->parse(text.data(), text.data() + text.size(), &out, &errors), "parse back");
  return out;
}

void checkPlain(const Json::Value& block, const blockInfo& b) {
  uint8_t dpcCount = 8;
  uint8_t dpcIds[8] = {};
  uint8_t instances = 0;
  check(getDpcIdGlobal(b.domainId, &dpcCount, dpcIds), "DPC selection");
  check(getBloundInstanceCountGlobal(b.domainId, true, &instances), "bound count");
  const size_t kept = b.eventIds.size() % 256;
  check(block.isObject() && block.size() == kept, "plain block: ids kept");
  size_t e = 0;
  for (uint32_t id : b.eventIds) {
    if (e++ == kept) break;
    const Json::Value& event = block[std::to_string(id)];
    check(event.isObject() && event.size() == dpcCount, "plain event: DPCs");
    for (uint8_t d = 0; d < dpcCount; ++d) {
      const Json::Value& values = event["dpcId" + std::to_string(d)];
      check(values.isArray() && values.size() == instances, "plain event: instances");
      for (uint8_t i = 0; i < instances; ++i)
        check(values[i].asUInt64() == expectedValue(b.domainId, dpcIds[d], i, id), "plain value");
    }
  }
}

void checkFine(const Json::Value& list, const std::map<uint16_t, blockInfo>& inner) {
  if (inner.empty()) {
    check(list.isNull(), "empty fine entry");
    return;
  }
  check(list.isArray() && list.size() == inner.size(), "fine entries");
  Json::ArrayIndex k = 0;
  for (const auto& [key, b] : inner) {
    const Json::Value& entry = list[k++];
    const uint32_t dpc = key >> 8;
    const uint32_t instance = key & 0xFF;
    check(entry["dpcId"].asUInt() == dpc && entry["blockId"].asUInt() == instance, "fine key");
    const Json::Value& events = entry["events"];
    check(events.size() == b.eventIds.size() % 256, "fine ids kept");
    size_t e = 0;
    for (uint32_t id : b.eventIds) {
      if (e++ == events.size()) break;
      check(events[std::to_string(id)].asUInt64() == expectedValue(b.domainId, dpc, instance, id),
            "fine value");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Context& ctx = context();
  zrsimReset();  // the stand-in's journal and counters start empty each time
  reader_t in(data, size);
  const uint8_t mode = in.take<uint8_t>();
  const uint8_t flags = in.take<uint8_t>();
  std::string kernelName(in.take<uint8_t>() % 16, '\0');
  for (char& c : kernelName) c = static_cast<char>('A' + in.take<uint8_t>() % 26);

  profiler_config_t plain;
  for (uint8_t n = in.take<uint8_t>() % 5; n > 0; --n) {
    std::string name;
    blockInfo b = takeBlock(in, name);
    plain[name] = std::move(b);
  }
  fine_grained_config_t fine;
  for (uint8_t n = in.take<uint8_t>() % 5; n > 0; --n) {
    std::string name;
    blockInfo b = takeBlock(in, name);
    fine[name][in.take<uint16_t>()] = std::move(b);
  }

  // Each input starts from an empty configuration, and a refused load leaves
  // the one before it: what the read-out reads is the last load accepted.
  const profiler_config_t none;
  check(ctx.loadConfig(&none, false) == 0, "empty load");
  const auto refused = [](const auto& config) {
    for (const auto& [name, block] : config)
      if (name == "args" || name == "device_info") return true;
    return false;
  };
  const profiler_config_t* loadedPlain = &none;
  const fine_grained_config_t* loadedFine = nullptr;
  const auto load = [&](bool fineMap) {
    const bool refuse = fineMap ? refused(fine) : refused(plain);
    const ZRptiResult rc =
        ctx.loadConfig(fineMap ? static_cast<const void*>(&fine) : &plain, fineMap);
    check(rc == (refuse ? ZRPTI_ERROR_INVALID_PARAMETER : ZRPTI_SUCCESS), "load result");
    if (refuse) return;
    loadedPlain = fineMap ? nullptr : &plain;
    loadedFine = fineMap ? &fine : nullptr;
  };
  const bool fineLastLoad = (flags & 2) != 0;
  if ((flags & 4) == 0) load(!fineLastLoad);
  load(fineLastLoad);
  const bool fineLast = loadedFine != nullptr;
  check(fineLast ? ctx.profilerConfig.empty() : ctx.fineGrainedConfig.empty(),
        "a load empties the other map");
  check(fineLast ? ctx.fineGrainedConfig.size() == loadedFine->size()
                 : ctx.profilerConfig.size() == loadedPlain->size(),
        "the last load accepted is the one in place");

  // Plant a few counters of every block the read-out will ask for.
  ZRptiResult expected = ZRPTI_SUCCESS;
  if (!fineLast) {
    for (const auto& [name, b] : *loadedPlain) {
      if (expected == ZRPTI_SUCCESS) expected = blockResult(ctx, b);
      if (b.domainId > 8) continue;
      uint8_t dpcCount = 8;
      uint8_t dpcIds[8] = {};
      getDpcIdGlobal(b.domainId, &dpcCount, dpcIds);
      plant(b.domainId, b.eventIds, dpcIds[0], 0);
    }
  } else {
    for (const auto& [name, inner] : *loadedFine) {
      for (const auto& [key, b] : inner) {
        if (expected == ZRPTI_SUCCESS) expected = blockResult(ctx, b);
        if (b.domainId <= 8) plant(b.domainId, b.eventIds, key >> 8, key & 0xFF);
      }
    }
  }

  const uint32_t tagBefore = ctx.tag;
  const uint32_t setBefore = ctx.setIndex;
  const char* name = (flags & 1) != 0 ? kernelName.c_str() : nullptr;
  const ZRptiResult rc = zrptiAllProfilerGetImpl(mode, name);
  check(rc == expected, "read-out result");

  Json::Value records;
  check(ctx.profilerProcessGet(&records) == ZRPTI_SUCCESS, "hand-over");
  if (rc != ZRPTI_SUCCESS) {
    check(records.isNull(), "no record after a failure");
    check(ctx.tag == tagBefore && ctx.setIndex == setBefore, "counters after a failure");
    return 0;
  }
  check(records.isArray() && records.size() == 1, "one record");
  const Json::Value record = parsedBack(records[0]);
  if (!fineLast) {
    for (const auto& [blockName, b] : *loadedPlain) checkPlain(record[blockName], b);
  } else {
    for (const auto& [blockName, inner] : *loadedFine) checkFine(record[blockName], inner);
  }
  const bool args = mode == 0;
  const bool device = mode == 2 || mode == 3;
  check(record.isMember("args") == args, "args");
  check(record.isMember("device_info") == device, "device_info");
  // One member per block beside its own: none took another's place.
  const size_t blocks = fineLast ? loadedFine->size() : loadedPlain->size();
  check(record.size() == blocks + (args ? 1 : 0) + (device ? 1 : 0), "record members");
  if (args && name == nullptr)
    check(record["args"]["processIndex"][0].asInt() == static_cast<int>(tagBefore + 1),
          "processIndex");
  if (args && name != nullptr) check(record["args"]["kernelName"][0].asString() == name, "name");
  check(ctx.setIndex == setBefore + (mode == 3 ? 1 : 0), "setIndex");
  return 0;
}
