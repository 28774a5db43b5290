#include "counters/zrpti_dict.h"

namespace zrpti {

Event::~Event() = default;

void BaseEvent::GetCounters(std::vector<counter_t const*>& out) const { out.push_back(&counter); }
Expr const* BaseEvent::GetExpr() const { return nullptr; }

void ExprEvent::GetCounters(std::vector<counter_t const*>& out) const {
  out.insert(out.end(), counters.begin(), counters.end());
}
Expr const* ExprEvent::GetExpr() const { return expr.get(); }

Metric::~Metric() = default;

}  // namespace zrpti
