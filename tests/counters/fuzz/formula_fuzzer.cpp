// libFuzzer target for the formula parser: any bytes either parse into a tree
// or throw exception_t; evaluation either yields a value or throws
// exception_t. Anything else (a crash, a sanitizer report, another exception,
// a leak) is a finding.
//
// Each input is parsed four ways: against the catalogue's metric dictionary,
// against the counter dictionary event groups use, with no dictionary (every
// name a variable), and as the definition of a name that a formula expands.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "counters/catalogue_dicts.h"
#include "counters/zrpti_dict.h"
#include "counters/zrpti_expr.h"

namespace {

using namespace zrpti;

struct fuzz_dicts_t {
  test::metric_registration_t metrics;
  test::owned_event_dict_t events;
  fuzz_dicts_t() {
    test::RegisterCatalogueMetrics(metrics);
    test::BuildCounterEvents(events);
  }
};

const fuzz_dicts_t& Dicts() {
  static const fuzz_dicts_t dicts;
  return dicts;
}

// Resolves "fuzz_input" to the input, everything else through the metric
// dictionary, so that the input is parsed as an expanded definition.
class input_as_definition_t final : public any_cache_t<std::string> {
 public:
  input_as_definition_t(const std::string& input, const MetricDict* dict)
      : input_(input), metrics_(dict) {}
  bool Lookup(const std::string& name, std::string& text) const override {
    if (name == "fuzz_input") {
      text = input_;
      return true;
    }
    return metrics_.Lookup(name, text);
  }

 private:
  const std::string& input_;
  MetricExprCache metrics_;
};

void Walk(const bin_expr_t* n) {
  (void)n->Symbol();
  if (n->lhs) Walk(n->lhs.get());
  if (n->rhs) Walk(n->rhs.get());
}

void ParseAndEval(Expr& e) {
  try {
    e.init();
  } catch (const exception_t&) {
    if (e.root() != nullptr) __builtin_trap();
    return;
  }
  if (e.root() == nullptr) __builtin_trap();
  Walk(e.root());

  // Without values the first variable fails; with values, some of them 0,
  // divisions may fail.
  try {
    (void)e.root()->Eval(Args(nullptr));
  } catch (const exception_t&) {
  }
  std::map<std::string, unsigned long> values;
  unsigned long v = 0;
  for (const auto& name : e.vars()) values[name] = (v++ % 3 == 0) ? 0 : ~0ul / v;
  try {
    (void)e.root()->Eval(Args(&values));
  } catch (const exception_t&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto& d = Dicts();
  {
    Expr e(text, std::make_unique<MetricExprCache>(&d.metrics.metrics.dict));
    ParseAndEval(e);
  }
  {
    Expr e(text, std::make_unique<EventExprCache>(&d.events.dict));
    ParseAndEval(e);
  }
  {
    Expr e(text, nullptr);
    ParseAndEval(e);
  }
  {
    Expr e("1+fuzz_input*2",
           std::make_unique<input_as_definition_t>(text, &d.metrics.metrics.dict));
    ParseAndEval(e);
  }
  return 0;
}
