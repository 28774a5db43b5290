// Test and benchmark helpers: the event and metric dictionaries built from the
// catalogue the way the counter context builds them, outside a context. The
// metric registration is the library's (registerMetricDict): it parses every
// formula in name order and re-queues one that names a metric not registered
// yet, sweep after sweep, and ends the process when a sweep makes no progress.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "counters/zrpti_conversion.h"
#include "counters/zrpti_dict.h"
#include "counters/zrpti_expr.h"
#include "counters/zrpti_metrics.h"

namespace zrpti::test {

// A metric dictionary that owns its entries, as the counter context does.
struct owned_metric_dict_t {
  MetricDict dict;

  owned_metric_dict_t() = default;
  owned_metric_dict_t(const owned_metric_dict_t&) = delete;
  owned_metric_dict_t& operator=(const owned_metric_dict_t&) = delete;
  ~owned_metric_dict_t() {
    for (auto& [name, m] : dict) delete m;
  }

  // Keeps an existing entry of the same name.
  void Add(std::unique_ptr<const Metric> m) {
    std::string name = m->name;
    if (dict.find(name) == dict.end()) dict.emplace(std::move(name), m.release());
  }
  void Remove(const std::string& name) {
    const auto it = dict.find(name);
    if (it == dict.end()) return;
    delete it->second;
    dict.erase(it);
  }
};

struct owned_event_dict_t {
  EventDict dict;

  owned_event_dict_t() = default;
  owned_event_dict_t(const owned_event_dict_t&) = delete;
  owned_event_dict_t& operator=(const owned_event_dict_t&) = delete;
  ~owned_event_dict_t() {
    for (auto& [name, e] : dict) delete e;
  }
};

// One BaseEvent per hardware counter, keyed by counter name.
inline void BuildCounterEvents(owned_event_dict_t& out) {
  for (const auto& [name, counter] : zrEventMap) {
    out.dict[name] = new BaseEvent(name, counter_t{name, counter.counterId});
  }
}

using sweep_t = metric_sweep_t;

struct metric_registration_t {
  owned_metric_dict_t metrics;
  std::vector<sweep_t> sweeps;
};

// The library's own registration (the one the counter context runs), over
// the catalogue's event and metric vocabularies.
inline void RegisterCatalogueMetrics(metric_registration_t& out) {
  Conversion<unsigned int> events;
  for (const auto& [name, event] : gpti2ZrptiEventMap) {
    events.nameToExpr[name] = event.counters;
    events.nameToId[name] = event.id;
  }
  Conversion<unsigned int> metrics;
  for (const auto& [name, metric] : gpti2ZrptiMetricMap) {
    metrics.nameToExpr[name] = metric.formula;
    metrics.nameToId[name] = metric.id;
  }
  registerMetricDict(out.metrics.dict, events, metrics, &out.sweeps);
}

}  // namespace zrpti::test
