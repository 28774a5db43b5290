#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "counters/catalogue_dicts.h"
#include "counters/zrpti_dict.h"
#include "counters/zrpti_expr.h"

namespace zrpti {
namespace {

enum class outcome_t { kValue, kParseError, kEvalError, kDivZero };

struct expr_case_t {
  std::string text;
  outcome_t outcome;
  double value;         // kValue
  std::string message;  // the others
};

expr_case_t Value(std::string text, double v) {
  return {std::move(text), outcome_t::kValue, v, ""};
}
expr_case_t ParseError(std::string text, std::string m) {
  return {std::move(text), outcome_t::kParseError, 0.0, std::move(m)};
}
expr_case_t EvalError(std::string text, std::string m) {
  return {std::move(text), outcome_t::kEvalError, 0.0, std::move(m)};
}
expr_case_t DivZero(std::string text) {
  return {std::move(text), outcome_t::kDivZero, 0.0, "Divide by zero exception div_expr_t::Eval()"};
}

constexpr double kTwoTo64 = 18446744073709551616.0;

// A small metric dictionary: plain names and a few names defined by formulas,
// and the values of one evaluation. `missing` is a known name without a value.
class ExprTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"a", "b", "c", "d", "zero", "big", "missing"}) {
      dict_.Add(std::make_unique<Metric>(n));
    }
    Define("ab", "a+b");
    Define("ab2", "ab*2");  // expands ab in turn
    Define("open1", "(a");
    Define("close1", "a)");
    Define("badname", "a+nope");
    Define("badop", "(a)b");
    Define("unbalanced", "((a/(a+1)+1)*0.59");
  }

  // The cache reads only the text of a definition, so it is left unparsed;
  // some of them would not parse on their own.
  void Define(const std::string& name, const std::string& formula) {
    dict_.Add(std::make_unique<ExprMetric>(name, std::vector<std::string>{},
                                           std::make_unique<Expr>(formula, nullptr)));
  }

  std::unique_ptr<Expr> Parse(const std::string& text) {
    auto e = std::make_unique<Expr>(text, std::make_unique<MetricExprCache>(&dict_.dict));
    e->init();
    return e;
  }

  std::map<std::string, unsigned long> values_ = {{"a", 2},    {"b", 3},    {"c", 5},
                                                  {"d", 7},    {"zero", 0}, {"big", ~0ul},
                                                  {"x[0]", 1}, {"x[1]", 2}, {"x[2]", 6}};
  test::owned_metric_dict_t dict_;
};

TEST_F(ExprTest, ParsesAndEvaluates) {
  const std::vector<expr_case_t> cases = {
      // Precedence: '*' and '/' bind first.
      Value("a+b*c", 17),
      Value("a*b+c", 11),
      Value("a+b*c-d", 10),
      Value("(a+b)*c", 25),
      // Both levels fold left to right.
      Value("d-c-a", 0),
      Value("d-c+a", 4),
      Value("16/4/2", 2),
      Value("c*d/a/b", 35.0 / 2.0 / 3.0),
      // A name defined by a formula is expanded in place, as one operand.
      Value("ab*c", 25),
      Value("c-ab", 0),
      Value("ab2+1", 11),
      // Functions over generated names.
      Value("sum(x,3)", 9),
      Value("avr(x,3)", 3),
      Value("min(x,3)", 1),
      Value("max(x,3)", 6),
      Value("a+sum(x,3)*2", 20),
      Value("sum(x, 3)", 9),     // white space before the count is skipped
      Value("sum(x,3 and)", 9),  // whatever follows the count is ignored
      Value("sum(x,0)", 0),
      Value("min(x,0)", kTwoTo64),
      Value("max(x,0)", 0),
      ParseError("foo(x,3)", "expr 'foo(x,3)', lookup 'foo(x,3)' failed"),
      // Counts beyond the limit are no function: looked up as a name.
      ParseError("sum(x,1025)", "expr 'sum(x,1025)', lookup 'sum(x,1025)' failed"),
      ParseError("sum(x,4294967295)",
                 "expr 'sum(x,4294967295)', lookup 'sum(x,4294967295)' failed"),
      ParseError("sum(x,3)c", "expr 'sum(x,3)c', bad operator 'c'"),
      // Constants: digits and points only; reading stops at a second point.
      Value("0.59*100", 59),
      Value("1.5.7", 1.5),
      Value(".5+a", 2.5),
      Value("007", 7),
      Value(std::string(400, '9'), HUGE_VAL),
      ParseError("1e3", "expr '1e3', lookup '1e3' failed"),  // e is not a digit
      // Empty tokens are the constant 0.
      Value("", 0),
      Value("-a", -2),
      Value("a-", 2),
      Value("a*", 0),
      Value("()", 0),
      // White space is part of a token.
      ParseError("a b", "expr 'a b', lookup 'a b' failed"),
      ParseError(" a", "expr ' a', lookup ' a' failed"),
      // Unbalanced parentheses at the top level: no check, the rest is ignored.
      Value("((a/(a+1)+1)*0.59", (2.0 / 3.0 + 1.0) * 0.59),
      Value("a)+nope", 2),
      Value(")", 0),
      ParseError("(a)b", "expr '(a)b', bad operator 'b'"),
      ParseError("(a)&b", "expr '(a)&b', bad operator '&'"),
      // Inside an expanded definition the count must come out even, and
      // messages carry the text of the definition.
      ParseError("open1+1", "expr '(a', bad parenthesis count"),
      ParseError("unbalanced+1", "expr '((a/(a+1)+1)*0.59', bad parenthesis count"),
      ParseError("close1", "expr 'a)', bad parenthesis count"),
      ParseError("2*badname", "expr 'a+nope', lookup 'nope' failed"),
      ParseError("badop", "expr '(a)b', bad operator 'b'"),
      ParseError("a+nope", "expr 'a+nope', lookup 'nope' failed"),
      // Division: the divisor first, and the dividend not at all when it is 0.
      DivZero("a/zero"),
      DivZero("missing/zero"),
      DivZero("a/(b-b)"),
      DivZero("a/(zero*(0-1))"),  // negative zero
      EvalError("missing+1", "expr arg lookup 'missing' failed"),
      EvalError("missing/a", "expr arg lookup 'missing' failed"),
      // The largest value converts to the nearest double.
      Value("big", kTwoTo64),
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("text: '" + tc.text + "'");
    std::unique_ptr<Expr> e;
    try {
      e = Parse(tc.text);
    } catch (const exception_t& ex) {
      EXPECT_EQ(tc.outcome, outcome_t::kParseError);
      EXPECT_EQ(ex.what(), tc.message);
      continue;
    }
    ASSERT_NE(tc.outcome, outcome_t::kParseError) << "parsed";
    ASSERT_NE(e->root(), nullptr);
    const Args args(&values_);
    try {
      const double v = e->root()->Eval(args);
      ASSERT_EQ(tc.outcome, outcome_t::kValue) << "evaluated to " << v;
      EXPECT_DOUBLE_EQ(v, tc.value);
    } catch (const div_zero_exception_t& ex) {
      EXPECT_EQ(tc.outcome, outcome_t::kDivZero);
      EXPECT_EQ(ex.what(), tc.message);
    } catch (const exception_t& ex) {
      EXPECT_EQ(tc.outcome, outcome_t::kEvalError);
      EXPECT_EQ(ex.what(), tc.message);
    }
  }
}

TEST_F(ExprTest, AverageOfNoArgumentsIsNaN) {
  const Args args(&values_);
  EXPECT_TRUE(std::isnan(Parse("avr(x,0)")->root()->Eval(args)));
}

TEST_F(ExprTest, TopLevelLeavesUnclosedDepth) {
  EXPECT_EQ(Parse("((a/(a+1)+1)*0.59")->depth(), 1u);
  EXPECT_EQ(Parse("(a+b)*c")->depth(), 0u);
}

TEST_F(ExprTest, VarsInFirstSeenOrderOnce) {
  struct {
    std::string text;
    std::vector<std::string> vars;
  } const cases[] = {
      {"a*a+b+a", {"a", "b"}},
      {"c+ab2+a", {"c", "a", "b"}},  // the variables of the expanded definitions
      {"1+2", {}},
      {"sum(x,3)+max(x,2)", {"x[0]", "x[1]", "x[2]"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(Parse(tc.text)->vars(), tc.vars);
  }
}

// The tree in prefix form, from each node's Symbol.
std::string Dump(const bin_expr_t* n) {
  if (n->lhs == nullptr) return n->Symbol();
  return "(" + n->Symbol() + " " + Dump(n->lhs.get()) + " " + Dump(n->rhs.get()) + ")";
}

TEST(ExprTree, Shapes) {
  struct {
    const char* text;
    const char* tree;
  } const cases[] = {
      {"(cf_executed+1)/(cf_issued+1)*9/MAX_UTILIZATION_VALUE",
       "(/ (* (/ (+ cf_executed 1) (+ cf_issued 1)) 9) MAX_UTILIZATION_VALUE)"},
      {"flop_count_dp_add+flop_count_dp_mul+2*flop_count_dp_fma",
       "(+ (+ flop_count_dp_add flop_count_dp_mul) (* 2 flop_count_dp_fma))"},
      {"100*(shared_load_throughput-shared_load_throughput)/(shared_store_throughput+1)",
       "(/ (* 100 (- shared_load_throughput shared_load_throughput)) (+ shared_store_throughput "
       "1))"},
      {"a-b+c", "(+ (- a b) c)"},
      {"-3", "(- 0 3)"},
      {"0.59*1234567", "(* 0.59 1.23457e+06)"},
      {"sum(inst,12)/avr(y,3)", "(/ sum(inst,12) avr(y,3))"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    Expr e(tc.text, nullptr);  // no cache: every name is a variable
    e.init();
    EXPECT_EQ(Dump(e.root()), tc.tree);
  }
}

TEST(ExprNesting, DeepTextsThrowInsteadOfExhaustingTheStack) {
  std::string chain = "a";
  for (int i = 0; i < 100000; ++i) chain += "+a";
  const std::string cases[] = {
      std::string(100000, '(') + "a", chain, std::string(100000, '-'),  // empty operands
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 10));
    Expr e(text, nullptr);
    try {
      e.init();
      ADD_FAILURE() << "parsed";
    } catch (const exception_t& ex) {
      EXPECT_EQ(ex.what(), "expr '" + text + "', nesting too deep");
    }
    EXPECT_EQ(e.root(), nullptr);
  }

  // A formula as long as any a metric would use still parses.
  std::string sum = "a";
  for (int i = 0; i < 100; ++i) sum += "+a";
  Expr e(sum, nullptr);
  e.init();
  const std::map<std::string, unsigned long> values = {{"a", 1}};
  EXPECT_DOUBLE_EQ(e.root()->Eval(Args(&values)), 101.0);
}

TEST(ExprNesting, DefinitionCycleThrows) {
  // Two definitions that name each other; the cache only reads their texts.
  test::owned_metric_dict_t dict;
  dict.Add(std::make_unique<ExprMetric>("ping", std::vector<std::string>{},
                                        std::make_unique<Expr>("pong+1", nullptr)));
  dict.Add(std::make_unique<ExprMetric>("pong", std::vector<std::string>{},
                                        std::make_unique<Expr>("ping*2", nullptr)));
  Expr e("ping", std::make_unique<MetricExprCache>(&dict.dict));
  EXPECT_THROW(e.init(), exception_t);
  EXPECT_EQ(e.root(), nullptr);
}

TEST(ExprSymbol, Leaves) {
  EXPECT_EQ(const_expr_t(0.59).Symbol(), "0.59");
  EXPECT_EQ(const_expr_t(1234567.0).Symbol(), "1.23457e+06");
  EXPECT_EQ(const_expr_t(0.0).Symbol(), "0");
  EXPECT_EQ(var_expr_t("x[0]").Symbol(), "x[0]");
  EXPECT_EQ(max_expr_t("max", "inst", 12).Symbol(), "max(inst,12)");
}

}  // namespace
}  // namespace zrpti
