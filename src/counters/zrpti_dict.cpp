/*
 * Defines the out-of-line destructors and overrides of the dictionary entries: a BaseEvent reports
 * its single counter and no formula, while an ExprEvent reports its counter list and owned
 * formula.
 */
#include "counters/zrpti_dict.h"

namespace zrpti {

Event::~Event() = default;

void BaseEvent::GetCounters(std::vector<const counter_t*>& out) const { out.push_back(&counter); }
const Expr* BaseEvent::GetExpr() const { return nullptr; }

void ExprEvent::GetCounters(std::vector<const counter_t*>& out) const {
  // Appends rather than replacing, so one vector can gather the counters of several events in
  // turn.
  out.insert(out.end(), counters.begin(), counters.end());
}
const Expr* ExprEvent::GetExpr() const { return expr.get(); }

Metric::~Metric() = default;

}  // namespace zrpti
