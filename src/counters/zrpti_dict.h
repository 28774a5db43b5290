// Entries of the counter context's two dictionaries, and the caches through
// which the formula engine resolves names against them.
//
// The event dictionary (counter name -> Event) holds one BaseEvent per
// hardware counter and, in event groups, ExprEvents for counter sums. The
// metric dictionary (name -> Metric) holds a plain Metric for every name that
// evaluates to a supplied value (events, constants, TIME_DURATION) and an
// ExprMetric per catalogue metric.
//
// Thread safety: entries are immutable once made; a dictionary is built by
// one thread and only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "counters/zrpti_expr.h"

namespace zrpti {

// A hardware counter reference: its name and its number within its block.
struct counter_t {
  std::string name;
  uint32_t id;
};

class Event {
 public:
  explicit Event(std::string n) : name(std::move(n)) {}
  virtual ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Appends the hardware counters this event reads.
  virtual void GetCounters(std::vector<const counter_t*>& out) const = 0;
  // The event's formula, or null for an event that is one counter.
  virtual const Expr* GetExpr() const = 0;

  std::string name;
};

class BaseEvent final : public Event {
 public:
  BaseEvent(std::string n, counter_t c) : Event(std::move(n)), counter(std::move(c)) {}
  void GetCounters(std::vector<const counter_t*>& out) const override;
  const Expr* GetExpr() const override;

  counter_t counter;
};

class ExprEvent final : public Event {
 public:
  // `c` points at the counters of the BaseEvents the expression names; they
  // must outlive this event.
  ExprEvent(std::string n, std::vector<const counter_t*> c, std::unique_ptr<Expr> e)
      : Event(std::move(n)), counters(std::move(c)), expr(std::move(e)) {}
  void GetCounters(std::vector<const counter_t*>& out) const override;
  const Expr* GetExpr() const override;

  std::vector<const counter_t*> counters;
  std::unique_ptr<Expr> expr;
};

class Metric {
 public:
  explicit Metric(std::string n) : name(std::move(n)) {}
  virtual ~Metric();
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  std::string name;
};

class ExprMetric final : public Metric {
 public:
  ExprMetric(std::string n, std::vector<std::string> v, std::unique_ptr<Expr> e)
      : Metric(std::move(n)), vars(std::move(v)), expr(std::move(e)) {}

  std::vector<std::string> vars;  // variables of the formula after expansion
  std::unique_ptr<Expr> expr;
};

// The formula that defines an entry of the entry class of an ExprCache.
inline const Expr* DefiningExpr(const ExprMetric& m) { return m.expr.get(); }
inline const Expr* DefiningExpr(const ExprEvent& e) { return e.GetExpr(); }

// Resolves names against a dictionary (a map from name to entry pointer, not
// owned): an absent name is unknown; an entry of class Entry yields the text
// of its formula; any other entry, or a null one, is a plain name and leaves
// the text as it was.
template <typename Dict, typename Entry>
class ExprCache final : public any_cache_t<std::string> {
 public:
  explicit ExprCache(const Dict* dict) : dict_(dict) {}

  bool Lookup(const std::string& name, std::string& text) const override {
    if (dict_ == nullptr) return false;
    const auto it = dict_->find(name);
    if (it == dict_->end()) return false;
    if (it->second == nullptr) return true;
    if (const auto* entry = dynamic_cast<const Entry*>(&*it->second)) {
      if (const Expr* e = DefiningExpr(*entry)) text = e->text();
    }
    return true;
  }

 private:
  const Dict* dict_;
};

using MetricDict = std::map<std::string, const Metric*>;
using EventDict = std::map<std::string, const Event*>;
using MetricExprCache = ExprCache<MetricDict, ExprMetric>;
using EventExprCache = ExprCache<EventDict, ExprEvent>;

}  // namespace zrpti
