// Metric formulas: evaluation of all catalogue metrics over one value table,
// and construction of the metric dictionary with its retry sweeps. Each comes
// with a baseline in the same run:
//   EvalAllMetrics / LookupAllMetricLeaves  -> cost of the tree walk over the
//                                              value lookups it cannot avoid;
//   BuildMetricDictionary / ParseAllFormulasOnce -> cost of the sweeps over
//                                              one parse of every formula.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "counters/catalogue_dicts.h"
#include "counters/zrpti_conversion.h"
#include "counters/zrpti_dict.h"
#include "counters/zrpti_expr.h"

namespace {

using namespace zrpti;

struct eval_setup_t {
  test::metric_registration_t reg;
  std::vector<const bin_expr_t*> roots;
  std::vector<std::string> leaves;  // every variable node of every tree
  std::map<std::string, unsigned long> values;

  eval_setup_t() {
    test::RegisterCatalogueMetrics(reg);
    for (const auto& [name, m] : reg.metrics.dict) {
      if (const auto* em = dynamic_cast<const ExprMetric*>(m)) {
        roots.push_back(em->expr->root());
        CollectLeaves(em->expr->root());
      }
    }
    unsigned long v = 1000;
    for (const auto& [name, e] : gpti2ZrptiEventMap) values[name] = v += 37;
    for (const auto& [name, c] : constMetricParamMap) values[name] = c;
    values["TIME_DURATION"] = 1000000;
  }

  void CollectLeaves(const bin_expr_t* n) {
    if (const auto* var = dynamic_cast<const var_expr_t*>(n)) leaves.push_back(var->name);
    if (n->lhs) CollectLeaves(n->lhs.get());
    if (n->rhs) CollectLeaves(n->rhs.get());
  }
};

const eval_setup_t& Setup() {
  static const eval_setup_t setup;
  return setup;
}

void BM_EvalAllMetrics(benchmark::State& state) {
  const auto& s = Setup();
  const Args args(&s.values);
  for (auto _ : state) {
    for (const auto* root : s.roots) benchmark::DoNotOptimize(root->Eval(args));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.roots.size()));
  state.SetLabel("items = metric evaluations");
}
BENCHMARK(BM_EvalAllMetrics);

// Baseline: only the value lookups of the same evaluations.
void BM_LookupAllMetricLeaves(benchmark::State& state) {
  const auto& s = Setup();
  const Args args(&s.values);
  for (auto _ : state) {
    for (const auto& name : s.leaves) {
      double v = 0.0;
      benchmark::DoNotOptimize(args.Lookup(name, v));
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.roots.size()));
  state.SetLabel("items = metrics whose leaves were looked up");
}
BENCHMARK(BM_LookupAllMetricLeaves);

void BM_BuildMetricDictionary(benchmark::State& state) {
  for (auto _ : state) {
    test::metric_registration_t reg;
    test::RegisterCatalogueMetrics(reg);
    benchmark::DoNotOptimize(reg.metrics.dict.size());
  }
}
BENCHMARK(BM_BuildMetricDictionary)->Unit(benchmark::kMicrosecond);

// Baseline: one parse of every formula against the finished dictionary.
void BM_ParseAllFormulasOnce(benchmark::State& state) {
  const auto& s = Setup();
  for (auto _ : state) {
    for (const auto& [name, m] : gpti2ZrptiMetricMap) {
      Expr e(m.formula, std::make_unique<MetricExprCache>(&s.reg.metrics.dict));
      e.init();
      benchmark::DoNotOptimize(e.root());
    }
  }
}
BENCHMARK(BM_ParseAllFormulasOnce)->Unit(benchmark::kMicrosecond);

}  // namespace
