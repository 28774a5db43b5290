// The event and metric catalogue: which events exist and which hardware
// counters each one sums, which metrics exist and their formulas, which
// hardware counters exist in which block, and how event domains map onto
// hardware blocks.
//
// Thread safety: the five tables are built by this component's load-time
// initialiser, before any entry point can run, and are read-only afterwards.
// The one exception is `domainIdToBlockMap`, whose instance counts the counter
// context rewrites once, under its creation mutex, when it is first built.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zrpti {

// One catalogue event.
struct ZRptiEvent_t {
  uint32_t id;  // public event id
  uint32_t category;
  uint32_t domain;  // event domain id, a key of domainIdToBlockMap
  std::string domainName;
  std::string shortDesc;
  std::string longDesc;
  std::string counters;  // one counter name of zrEventMap, or several joined by '+'
};

// One catalogue metric.
struct ZRptiMetric_t {
  uint32_t id;  // public metric id
  uint32_t category;
  std::string formula;
  uint32_t valueKind;  // 0 and 2 double, 1 and 3 u64, 4 i64, 5 utilisation level
  std::string name;
  std::string desc;
};

// One hardware counter.
struct event_t {
  uint32_t blockType;
  uint32_t counterId;  // number within its block, as handed to the runtime
};

// Which DPCs a read of a domain covers (getDpcIdGlobal).
enum class dpc_layout_t : uint8_t {
  dpc0,        // DPC 0 only
  everyDpc,    // every DPC of the device
  evenOfPair,  // the first half of the DPC list, each forced even
  oddOfPair,   // the first half of the DPC list, each forced odd
};

// How the counter context rewrites a domain's instance counts from the
// device's count for it.
enum class count_rule_t : uint8_t {
  one,                 // both counts stay 1, whatever the device says
  device,              // both counts are the device's
  deviceSharedByDpcs,  // the device's count; bound: one DPC's share, rounded up
};

// The hardware block behind one event domain, and the domain's rules.
struct block_t {
  uint32_t blockId;            // block type handed to the runtime's profiler commands
  uint8_t maxCounters;         // most counters one event group of the domain holds
  uint8_t instanceCount;       // instances of the block
  uint8_t boundInstanceCount;  // instances one event group reads
  uint8_t perDpc;              // non-zero: the block exists once in every DPC
  dpc_layout_t dpcLayout;      // the DPCs a read covers
  uint8_t vfRefused;           // non-zero: a virtual-function device may not program it
  count_rule_t countRule;      // how creation rewrites the two instance counts
};

// Names of one vocabulary (events or metrics) mapped to their expression text
// and to their ids.
template <typename Id>
struct Conversion {
  std::map<std::string, std::string> nameToExpr;
  std::map<std::string, Id> nameToId;

  // The first name in name order whose id is `id`; `name` is left untouched
  // when no entry has that id.
  bool getNameFromId(Id id, std::string& name) const {
    for (const auto& [n, i] : nameToId) {
      if (i == id) {
        name = n;
        return true;
      }
    }
    return false;
  }
};

extern std::map<std::string, ZRptiEvent_t> gpti2ZrptiEventMap;
extern std::map<std::string, ZRptiMetric_t> gpti2ZrptiMetricMap;
extern std::map<std::string, event_t> zrEventMap;
// The one domain table: the catalogue's rows, with the instance counts
// rewritten from the device when the counter context is made. Everything
// that asks about a domain reads it here.
extern std::map<uint32_t, block_t> domainIdToBlockMap;
// Whether a virtual-function device must refuse to program the domain's
// block; false for an unknown domain.
bool refusedOnVf(uint32_t domain);
extern std::map<std::string, uint64_t> constMetricParamMap;

}  // namespace zrpti
