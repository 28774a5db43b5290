/*
 * Builds the five catalogue maps from constant row arrays whose contents come from the table
 * includes. Each builder copies its rows into owned strings and keys its map by name or by domain
 * id. The maps are namespace-scope globals, initialised at load in definition order. refusedOnVf
 * answers from the domain map.
 */
#include "counters/zrpti_conversion.h"

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace zrpti {
namespace {

// Rows as they are written in the .inc files. The record types hold owned
// strings, so the rows are plain constants and the maps are filled from them
// once, at load time.

struct event_row_t {
  uint32_t id;
  std::string_view name;
  uint32_t category;
  uint32_t domain;
  std::string_view domainName;
  std::string_view counters;
};

struct metric_row_t {
  uint32_t id;
  std::string_view name;
  uint32_t category;
  uint32_t valueKind;
  std::string_view formula;
};

struct counter_row_t {
  std::string_view name;
  uint32_t blockType;
  uint32_t counterId;
};

struct domain_row_t {
  uint32_t domainId;
  uint32_t blockId;
  uint8_t maxCounters;
  uint8_t instanceCount;
  uint8_t boundInstanceCount;
  uint8_t perDpc;
};
// These checks hold the row to two 32-bit ids followed by four byte fields with no padding, 12
// bytes in all, so adding, reordering or resizing a field breaks the build.
static_assert(sizeof(domain_row_t) == 12);
static_assert(offsetof(domain_row_t, maxCounters) == 8);
static_assert(offsetof(domain_row_t, perDpc) == 11);
static_assert(std::is_trivially_copyable_v<domain_row_t>);

// A catalogue row and the domain's rules beside it.
struct domain_table_row_t {
  domain_row_t block;
  dpc_layout_t dpcLayout;
  uint8_t vfRefused;
  count_rule_t countRule;
};

struct const_param_row_t {
  std::string_view name;
  uint64_t value;
};

// Each included line is an aggregate initialiser in event_row_t's field order.
constexpr event_row_t kEventRows[] = {
#include "counters/zrpti_event_table.inc"
};

constexpr metric_row_t kMetricRows[] = {
#include "counters/zrpti_metric_table.inc"
};

constexpr counter_row_t kCounterRows[] = {
#include "counters/zrpti_counter_table.inc"
};

constexpr domain_table_row_t kDomainRows[] = {
#include "counters/zrpti_domain_table.inc"
};

constexpr const_param_row_t kConstParamRows[] = {
#include "counters/zrpti_const_param_table.inc"
};

std::map<std::string, ZRptiEvent_t> buildEvents() {
  std::map<std::string, ZRptiEvent_t> m;
  for (const auto& r : kEventRows) {
    // The name is the key and also both descriptions; emplace keeps the first row when two rows
    // share a name.
    std::string name(r.name);
    m.emplace(name, ZRptiEvent_t{r.id, r.category, r.domain, std::string(r.domainName), name, name,
                                 std::string(r.counters)});
  }
  return m;
}

std::map<std::string, ZRptiMetric_t> buildMetrics() {
  std::map<std::string, ZRptiMetric_t> m;
  for (const auto& r : kMetricRows) {
    std::string name(r.name);
    // ZRptiMetric_t takes formula before valueKind, the reverse of the row's order, and the name
    // doubles as the description.
    m.emplace(name,
              ZRptiMetric_t{r.id, r.category, std::string(r.formula), r.valueKind, name, name});
  }
  return m;
}

std::map<std::string, event_t> buildCounters() {
  std::map<std::string, event_t> m;
  // A counter name that appears twice keeps its first block and id.
  for (const auto& r : kCounterRows)
    m.emplace(std::string(r.name), event_t{r.blockType, r.counterId});
  return m;
}

std::map<uint32_t, block_t> buildDomains() {
  std::map<uint32_t, block_t> m;
  // Each row unpacks into its block fields and three rules, copied unchanged; emplace drops a
  // later row with a domainId already present.
  for (const auto& [r, layout, vf, rule] : kDomainRows) {
    m.emplace(r.domainId, block_t{r.blockId, r.maxCounters, r.instanceCount, r.boundInstanceCount,
                                  r.perDpc, layout, vf, rule});
  }
  return m;
}

std::map<std::string, uint64_t> buildConstParams() {
  std::map<std::string, uint64_t> m;
  // A duplicate parameter name keeps its first value.
  for (const auto& r : kConstParamRows) m.emplace(std::string(r.name), r.value);
  return m;
}

}  // namespace

// Defined together, in this order, so that they are built in this order and
// destroyed in the reverse order at exit.
std::map<std::string, ZRptiEvent_t> gpti2ZrptiEventMap = buildEvents();
std::map<std::string, ZRptiMetric_t> gpti2ZrptiMetricMap = buildMetrics();
std::map<std::string, event_t> zrEventMap = buildCounters();
std::map<uint32_t, block_t> domainIdToBlockMap = buildDomains();
std::map<std::string, uint64_t> constMetricParamMap = buildConstParams();

bool refusedOnVf(uint32_t domain) {
  const auto it = domainIdToBlockMap.find(domain);
  return it != domainIdToBlockMap.end() && it->second.vfRefused != 0;
}

}  // namespace zrpti
