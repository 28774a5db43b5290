// Test and benchmark helpers: the event and metric dictionaries built from the
// catalogue the way the counter context builds them. The metric registration
// parses every formula in name order and re-queues one that names a metric
// not registered yet, sweep after sweep, until a sweep makes no progress.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "counters/zrpti_conversion.h"
#include "counters/zrpti_dict.h"
#include "counters/zrpti_expr.h"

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

struct sweep_t {
  std::size_t registered = 0;
  std::size_t requeued = 0;
};

struct metric_registration_t {
  owned_metric_dict_t metrics;
  std::vector<sweep_t> sweeps;
  // Where the counter context stops the process instead: the formula that
  // failed after a sweep without progress, or a variable the dictionary lacks.
  std::string failedMetric;
  std::string missingVar;
};

inline void RegisterCatalogueMetrics(metric_registration_t& out) {
  owned_metric_dict_t& d = out.metrics;
  for (const auto& [name, event] : gpti2ZrptiEventMap) d.Add(std::make_unique<Metric>(name));
  for (const auto& [name, value] : constMetricParamMap) d.Add(std::make_unique<Metric>(name));
  d.Add(std::make_unique<Metric>("TIME_DURATION"));

  std::deque<std::pair<std::string, std::string>> work;
  for (const auto& [name, metric] : gpti2ZrptiMetricMap) work.emplace_back(name, metric.formula);
  std::size_t left = work.size();
  std::size_t previous = work.size();
  bool progress = true;
  sweep_t sweep;
  while (!work.empty()) {
    auto entry = work.front();
    work.pop_front();
    auto expr = std::make_unique<Expr>(entry.second, std::make_unique<MetricExprCache>(&d.dict));
    bool parsed = true;
    try {
      expr->init();
    } catch (const exception_t&) {
      parsed = false;
    }
    if (parsed) {
      for (const auto& v : expr->vars()) {
        if (d.dict.find(v) == d.dict.end()) {
          out.missingVar = v;
          return;
        }
      }
      std::vector<std::string> vars = expr->vars();
      d.Remove(entry.first);
      d.Add(std::make_unique<ExprMetric>(entry.first, std::move(vars), std::move(expr)));
      ++sweep.registered;
    } else {
      if (!progress) {
        out.failedMetric = entry.first;
        return;
      }
      work.push_back(std::move(entry));
      ++sweep.requeued;
    }
    if (--left == 0) {
      out.sweeps.push_back(sweep);
      sweep = {};
      if (work.size() < previous) {
        previous = work.size();
      } else if (work.size() == previous) {
        progress = false;
      } else {
        out.failedMetric = work.front().first;
        return;
      }
      left = work.size();
    }
  }
}

}  // namespace zrpti::test
