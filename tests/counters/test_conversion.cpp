// Facts about the catalogue tables and the metric dictionary built from them.
// The tests check properties of the data, not a second copy of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "counters/catalogue_dicts.h"
#include "counters/zrpti_conversion.h"
#include "counters/zrpti_dict.h"
#include "counters/zrpti_expr.h"

namespace zrpti {
namespace {

// Splits a counter expression on '+', keeping empty pieces: "a+b" gives {"a","b"}, "a" gives
// {"a"}, "" gives {""}, "a++b" gives {"a","","b"}. On the last piece find returns npos, so plus -
// start is huge and substr takes the rest of the text.
std::vector<std::string> SplitCounters(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    out.push_back(text.substr(start, plus - start));
    if (plus == std::string::npos) return out;
    start = plus + 1;
  }
}

// 106 unique ids from 0 to 106 with 97 absent: 107 values minus the one gap.
TEST(EventTable, HoldsIds0To106Without97) {
  EXPECT_EQ(gpti2ZrptiEventMap.size(), 106u);
  std::set<uint32_t> ids;
  for (const auto& [name, e] : gpti2ZrptiEventMap) ids.insert(e.id);
  EXPECT_EQ(ids.size(), 106u) << "event ids are unique";
  EXPECT_EQ(*ids.begin(), 0u);
  EXPECT_EQ(*ids.rbegin(), 106u);
  EXPECT_EQ(ids.count(97), 0u);
}

TEST(EventTable, DescriptionsAreTheName) {
  for (const auto& [name, e] : gpti2ZrptiEventMap) {
    SCOPED_TRACE(name);
    EXPECT_EQ(e.shortDesc, name);
    EXPECT_EQ(e.longDesc, name);
  }
}

// The per-domain counts add up to the whole table: 6 + 14 + 44 + 41 + 1 = 106.
TEST(EventTable, EventsPerDomainAndDomainNames) {
  std::map<uint32_t, int> perDomain;
  std::map<uint32_t, std::set<std::string>> names;
  std::set<uint32_t> categories;
  for (const auto& [name, e] : gpti2ZrptiEventMap) {
    ++perDomain[e.domain];
    names[e.domain].insert(e.domainName);
    categories.insert(e.category);
  }
  EXPECT_EQ(perDomain, (std::map<uint32_t, int>{{0, 6}, {1, 14}, {2, 44}, {6, 41}, {7, 1}}));
  const std::map<uint32_t, std::set<std::string>> expected = {
      {0, {"domain_a"}},
      {1, {"domain_b"}},
      {2, {"domain_c"}},
      {6, {"domain_g"}},
      // The one domain-7 event carries the name of domain 6.
      {7, {"domain_g"}}};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(categories, (std::set<uint32_t>{0, 2, 3, 4}));
  EXPECT_EQ(gpti2ZrptiEventMap.at("l2_subp1_total_write_sector_queries").domain, 7u);
  EXPECT_EQ(gpti2ZrptiEventMap.at("l2_subp0_total_write_sector_queries").domain, 6u);
}

// No counter text holds a space or parenthesis, so splitting on '+' alone yields bare names. Each
// name must resolve in zrEventMap to the block mapped from the event's domain.
TEST(EventTable, EveryCounterNameResolvesInItsDomainsBlock) {
  for (const auto& [name, e] : gpti2ZrptiEventMap) {
    SCOPED_TRACE(name);
    EXPECT_EQ(e.counters.find_first_of(" ()"), std::string::npos);
    ASSERT_EQ(domainIdToBlockMap.count(e.domain), 1u);
    // Domain 7 has no counters of its own; its event names those of domain 6.
    const uint32_t blockDomain = e.domain == 7 ? 6 : e.domain;
    for (const auto& c : SplitCounters(e.counters)) {
      SCOPED_TRACE(c);
      const auto it = zrEventMap.find(c);
      ASSERT_NE(it, zrEventMap.end());
      EXPECT_EQ(it->second.blockType, domainIdToBlockMap.at(blockDomain).blockId);
    }
  }
}

// 2472 bytes is 106 zero bytes plus 2366 bytes of names. The first and last names hold because
// std::map iterates in key order.
TEST(EventTable, NameListTakes2472Bytes) {
  // What the counter availability query hands out: the names in name order,
  // each followed by a zero byte.
  std::string list;
  for (const auto& [name, e] : gpti2ZrptiEventMap) {
    list += name;
    list += '\0';
  }
  EXPECT_EQ(list.size(), 2472u);
  EXPECT_EQ(gpti2ZrptiEventMap.begin()->first, "active_cycles");
  EXPECT_EQ(gpti2ZrptiEventMap.rbegin()->first, "thread_inst_executed");
}

// rfind(prefix, 0) == 0 tests whether the name starts with the prefix. A name matching no prefix
// fails the ASSERT. The per-block counts 6 + 8 + 28 + 4 give the 46 counters.
TEST(CounterTable, BlocksFollowTheNamePrefixes) {
  EXPECT_EQ(zrEventMap.size(), 46u);
  const std::map<std::string, uint32_t> prefixBlock = {
      {"CE_", 1}, {"RM_", 2}, {"AP_", 3}, {"perf_", 7}};
  std::map<uint32_t, std::set<uint32_t>> idsPerBlock;
  std::map<uint32_t, int> countPerBlock;
  for (const auto& entry : zrEventMap) {
    const std::string& name = entry.first;
    const event_t& c = entry.second;
    SCOPED_TRACE(name);
    const auto p = std::find_if(prefixBlock.begin(), prefixBlock.end(),
                                [&](const auto& kv) { return name.rfind(kv.first, 0) == 0; });
    ASSERT_NE(p, prefixBlock.end());
    EXPECT_EQ(c.blockType, p->second);
    EXPECT_TRUE(idsPerBlock[c.blockType].insert(c.counterId).second)
        << "counter ids are unique per block";
    ++countPerBlock[c.blockType];
  }
  EXPECT_EQ(countPerBlock, (std::map<uint32_t, int>{{1, 6}, {2, 8}, {3, 28}, {7, 4}}));
}

// Gathers every counter name any event's expression uses, then lists the counters never used.
// Exactly one such counter may exist.
TEST(CounterTable, OnlyOneCounterIsNamedByNoEvent) {
  std::set<std::string> named;
  for (const auto& [name, e] : gpti2ZrptiEventMap) {
    for (const auto& c : SplitCounters(e.counters)) named.insert(c);
  }
  std::vector<std::string> unnamed;
  for (const auto& [name, c] : zrEventMap) {
    if (named.count(name) == 0) unnamed.push_back(name);
  }
  EXPECT_EQ(unnamed, std::vector<std::string>{"CE_PERF_SEND_RM_WAVES"});
}

// Domain ids run 0 to 8 with no gaps, because expectedId advances once per entry in key order.
// Each domain's block id is its id plus one.
TEST(DomainTable, NineDomainsOneBlockEach) {
  ASSERT_EQ(domainIdToBlockMap.size(), 9u);
  std::set<uint32_t> withEvents;
  for (const auto& [name, e] : gpti2ZrptiEventMap) withEvents.insert(e.domain);
  uint32_t expectedId = 0;
  for (const auto& [id, b] : domainIdToBlockMap) {
    SCOPED_TRACE(id);
    EXPECT_EQ(id, expectedId++);
    EXPECT_EQ(b.blockId, id + 1);
    EXPECT_EQ(b.instanceCount, b.boundInstanceCount) << "defaults bind every instance";
    EXPECT_GT(b.maxCounters, 0);
    // The DPC-id derivation treats exactly domains 1 to 5 as per-DPC blocks.
    EXPECT_EQ(b.perDpc != 0, id >= 1 && id <= 5);
  }
  // Domains 3, 4, 5 and 8 have a block but no event.
  EXPECT_EQ(withEvents, (std::set<uint32_t>{0, 1, 2, 6, 7}));
  EXPECT_EQ(domainIdToBlockMap.at(2).instanceCount, 14);
}

TEST(ConstParamTable, TwoConstants) {
  EXPECT_EQ(constMetricParamMap, (std::map<std::string, uint64_t>{{"MAX_UTILIZATION_VALUE", 10},
                                                                  {"MAX_WAVES_PER_AP", 32}}));
}

// On a miss (97) the out name keeps its old value; on a hit it is overwritten.
TEST(Conversion, GetNameFromIdSearchesByValue) {
  Conversion<unsigned int> events;
  for (const auto& [name, e] : gpti2ZrptiEventMap) {
    events.nameToExpr[name] = e.counters;
    events.nameToId[name] = e.id;
  }
  std::string name = "untouched";
  EXPECT_FALSE(events.getNameFromId(97, name));
  EXPECT_EQ(name, "untouched");
  EXPECT_TRUE(events.getNameFromId(106, name));
  EXPECT_EQ(name, "ce_riscv_prog_perf3_p3");

  // Two names with one id: the first in name order wins.
  Conversion<unsigned int> shared;
  // Ids 4 are shared by "zeta" and "alpha". The lookup yields "alpha", the earlier key in map
  // order, not the one written first.
  shared.nameToId = {{"zeta", 4}, {"alpha", 4}, {"beta", 5}};
  EXPECT_TRUE(shared.getNameFromId(4, name));
  EXPECT_EQ(name, "alpha");
}

// 166 unique ids whose largest is 165 means the ids are exactly 0 to 165.
TEST(MetricTable, HoldsIds0To165) {
  EXPECT_EQ(gpti2ZrptiMetricMap.size(), 166u);
  std::set<uint32_t> ids;
  std::set<uint32_t> categories;
  std::set<uint32_t> kinds;
  for (const auto& [name, m] : gpti2ZrptiMetricMap) {
    SCOPED_TRACE(name);
    EXPECT_EQ(m.name, name);
    EXPECT_EQ(m.desc, name);
    ids.insert(m.id);
    categories.insert(m.category);
    kinds.insert(m.valueKind);
  }
  EXPECT_EQ(ids.size(), 166u);
  EXPECT_EQ(*ids.rbegin(), 165u);
  EXPECT_EQ(categories, (std::set<uint32_t>{0, 1, 2, 3, 4, 6}));
  EXPECT_EQ(kinds, (std::set<uint32_t>{0, 1, 2, 3, 5}));
}

// Records every name a formula looks up, resolving each as a plain name, so a
// parse lists the names the formula itself uses.
class recording_cache_t final : public any_cache_t<std::string> {
 public:
  // Holds the caller's set without owning it, so the set must outlive every Expr using this cache.
  // Lookup leaves the out string as it was.
  explicit recording_cache_t(std::set<std::string>* names) : names_(names) {}
  bool Lookup(const std::string& name, std::string&) const override {
    names_->insert(name);
    return true;
  }

 private:
  std::set<std::string>* names_;
};

// out[name] creates an entry for every metric, even one whose formula names nothing. The pointer
// taken into it stays valid while later metrics are inserted, since std::map nodes never move.
std::map<std::string, std::set<std::string>> NamesPerFormula() {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [name, m] : gpti2ZrptiMetricMap) {
    Expr e(m.formula, std::make_unique<recording_cache_t>(&out[name]));
    e.init();
  }
  return out;
}

// Depth of metric-in-metric use. A metric naming only events gives 0, and one naming such a metric
// gives 1. Each level spends one of limit, so a cycle runs it below zero and returns 1000, far
// past any depth expected. A formula naming itself is skipped.
int MetricNesting(const std::string& metric,
                  const std::map<std::string, std::set<std::string>>& names, int limit) {
  if (limit < 0) return 1000;  // a cycle
  int deepest = 0;
  for (const auto& n : names.at(metric)) {
    if (gpti2ZrptiMetricMap.count(n) != 0 && n != metric) {
      deepest = std::max(deepest, 1 + MetricNesting(n, names, limit - 1));
    }
  }
  return deepest;
}

// Every name in a formula must be a metric, an event, a constant or TIME_DURATION. The totals fix
// how many formulas nest and use the duration, and a limit of 8 leaves room to tell a depth of 2
// from a cycle.
TEST(MetricTable, FormulasNameOnlyEventsConstantsDurationAndMetrics) {
  const auto names = NamesPerFormula();
  int namingMetric = 0;
  int usingDuration = 0;
  int deepest = 0;
  for (const auto& [metric, used] : names) {
    SCOPED_TRACE(metric);
    EXPECT_EQ(used.count(metric), 0u) << "no formula names itself";
    bool namesMetric = false;
    for (const auto& n : used) {
      SCOPED_TRACE(n);
      const bool isMetric = gpti2ZrptiMetricMap.count(n) != 0;
      namesMetric = namesMetric || isMetric;
      EXPECT_TRUE(isMetric || gpti2ZrptiEventMap.count(n) != 0 ||
                  constMetricParamMap.count(n) != 0 || n == "TIME_DURATION");
    }
    namingMetric += namesMetric ? 1 : 0;
    usingDuration += used.count("TIME_DURATION") != 0 ? 1 : 0;
    deepest = std::max(deepest, MetricNesting(metric, names, 8));
  }
  EXPECT_EQ(namingMetric, 43);
  EXPECT_EQ(usingDuration, 19);
  EXPECT_EQ(deepest, 2) << "a metric may use a metric that uses a metric, no deeper";
}

TEST(MetricTable, FiveFormulasOpenOneParenthesisMore) {
  std::set<uint32_t> unbalanced;
  for (const auto& [name, m] : gpti2ZrptiMetricMap) {
    // Counts characters only; an unbalanced formula has exactly one '(' more than ')'.
    const auto open = std::count(m.formula.begin(), m.formula.end(), '(');
    const auto close = std::count(m.formula.begin(), m.formula.end(), ')');
    EXPECT_LE(open - close, 1) << name;
    EXPECT_GE(open - close, 0) << name;
    if (open != close) unbalanced.insert(m.id);
  }
  EXPECT_EQ(unbalanced, (std::set<uint32_t>{94, 130, 131, 132, 133}));
}

// A formula naming a metric not yet registered is put back for the next sweep. 143 + 22 + 1
// registrations cover all 166 metrics, and the requeue counts fall 23, 1, 0. The dictionary's 274
// is 106 + 3 + 166 - 1.
TEST(MetricRegistration, AllMetricsRegisterInThreeSweeps) {
  test::metric_registration_t r;
  test::RegisterCatalogueMetrics(r);
  ASSERT_EQ(r.sweeps.size(), 3u);
  EXPECT_EQ(r.sweeps[0].registered, 143u);
  EXPECT_EQ(r.sweeps[0].requeued, 23u);
  EXPECT_EQ(r.sweeps[1].registered, 22u);
  EXPECT_EQ(r.sweeps[1].requeued, 1u);
  EXPECT_EQ(r.sweeps[2].registered, 1u);
  EXPECT_EQ(r.sweeps[2].requeued, 0u);
  // 106 events and 3 special names as plain entries, 166 metrics, one of
  // which (inst_executed) took the place of the event of the same name.
  EXPECT_EQ(r.metrics.dict.size(), 274u);

  int exprMetrics = 0;
  for (const auto& [name, m] : r.metrics.dict) {
    // Plain entries (events, special names) are not ExprMetric and are skipped.
    const auto* em = dynamic_cast<const ExprMetric*>(m);
    if (em == nullptr) continue;
    SCOPED_TRACE(name);
    ++exprMetrics;
    ASSERT_NE(em->expr->root(), nullptr);
    // The variable list kept on the metric must be the one its expression reports.
    EXPECT_EQ(em->vars, em->expr->vars());
    // After expansion only plain names remain, and every metric needs an event.
    int events = 0;
    for (const auto& v : em->vars) {
      const auto it = r.metrics.dict.find(v);
      ASSERT_NE(it, r.metrics.dict.end()) << v;
      EXPECT_EQ(dynamic_cast<const ExprMetric*>(it->second), nullptr) << v;
      events += gpti2ZrptiEventMap.count(v) != 0 ? 1 : 0;
    }
    EXPECT_GT(events, 0);
  }
  EXPECT_EQ(exprMetrics, 166);
}

// The metric dictionary plus the values of one evaluation.
class CatalogueFormulaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::RegisterCatalogueMetrics(reg_);
    // ASSERT stops the test here if registration produced a different dictionary, before any
    // lookup in it.
    ASSERT_EQ(reg_.metrics.dict.size(), 274u);
  }
  // Evaluates the registered expression with variable values taken by name from values. A metric
  // missing from the dictionary or not an ExprMetric is not handled here.
  double Eval(const std::string& metric, const std::map<std::string, unsigned long>& values) {
    const auto* m = dynamic_cast<const ExprMetric*>(reg_.metrics.dict.at(metric));
    Args args(&values);
    return m->expr->root()->Eval(args);
  }
  const std::vector<std::string>& Vars(const std::string& metric) {
    return dynamic_cast<const ExprMetric*>(reg_.metrics.dict.at(metric))->vars;
  }

  test::metric_registration_t reg_;
};

TEST_F(CatalogueFormulaTest, EvaluatesAsTheEngineReadsThem) {
  // (4+1)/(4+1)*9/10: the quotient is multiplied by 9, the product divided.
  EXPECT_DOUBLE_EQ(Eval("cf_fu_utilization", {{"not_predicated_off_thread_inst_executed", 4},
                                              {"MAX_UTILIZATION_VALUE", 10}}),
                   0.9);
  // add (s0+s1) + mul (s3) + 2 * fma (s2), each a metric expanded in place.
  EXPECT_DOUBLE_EQ(Eval("flop_count_dp", {{"inst_executed_fp64_pipe_s0", 1},
                                          {"inst_executed_fp64_pipe_s1", 2},
                                          {"inst_executed_fp64_pipe_s2", 3},
                                          {"inst_executed_fp64_pipe_s3", 4}}),
                   13.0);
  // A throughput minus itself: 0 whatever the values.
  EXPECT_DOUBLE_EQ(
      Eval("shared_efficiency", {{"shared_load", 5}, {"shared_store", 3}, {"TIME_DURATION", 2}}),
      0.0);
  // Unbalanced: parsed as if the first '(' were absent, ((3/4)+1)*0.59.
  EXPECT_DOUBLE_EQ(Eval("stall_constant_memory_dependency", {{"prof_trigger_00", 3}}),
                   (3.0 / 4.0 + 1.0) * 0.59);
  // Unbalanced, and the missing ')' moves the division onto the last summand.
  EXPECT_DOUBLE_EQ(Eval("l2_tex_hit_rate", {{"l2_subp0_write_tex_hit_sectors", 1},
                                            {"l2_subp1_write_tex_hit_sectors", 2},
                                            {"l2_subp0_read_tex_hit_sectors", 3},
                                            {"l2_subp0_write_tex_sector_queries", 1},
                                            {"l2_subp1_write_tex_sector_queries", 1},
                                            {"l2_subp0_read_tex_sector_queries", 1},
                                            {"l2_subp1_read_tex_sector_queries", 1}}),
                   1.0 + 2.0 + 3.0 + 3.0 / 5.0);
  // The four parts sum to 10, divided by the fifth value 5, plus 5: the result is 7.
  EXPECT_DOUBLE_EQ(Eval("test_metric", {{"test_rm_dispatch_workgroups_p0", 1},
                                        {"test_rm_dispatch_workgroups_p1", 2},
                                        {"test_rm_dispatch_workgroups_p2", 3},
                                        {"test_rm_dispatch_workgroups_p3", 4},
                                        {"test_event_ce_send_rm_workgroups", 5}}),
                   10.0 / 5.0 + 5.0);
}

TEST_F(CatalogueFormulaTest, InstExecutedResolvesToTheMetric) {
  // The metric inst_executed (ex_inst_executed) replaced the event of the same
  // name before any formula using it was parsed.
  for (const char* user : {"inst_inter_thread_communication", "inst_misc", "inst_per_warp",
                           "inst_replay_overhead", "ipc", "ldst_executed", "ldst_fu_utilization"}) {
    SCOPED_TRACE(user);
    const auto& vars = Vars(user);
    EXPECT_NE(std::find(vars.begin(), vars.end(), "ex_inst_executed"), vars.end());
    EXPECT_EQ(std::find(vars.begin(), vars.end(), "inst_executed"), vars.end());
  }
  // The 999 given for inst_executed does not change the result, since ipc's variables name
  // ex_inst_executed instead.
  EXPECT_DOUBLE_EQ(
      Eval("ipc", {{"ex_inst_executed", 10}, {"inst_executed", 999}, {"active_cycles", 4}}), 2.0);
}

// Variables are listed in order of first appearance during expansion, each once, even when a
// metric is expanded twice.
TEST_F(CatalogueFormulaTest, VarsFollowExpansionOrderOnce) {
  // flop_count_dp names add (s0, s1), mul (s3), fma (s2); the efficiency
  // names flop_count_dp twice.
  EXPECT_EQ(Vars("flop_dp_efficiency"),
            (std::vector<std::string>{"inst_executed_fp64_pipe_s0", "inst_executed_fp64_pipe_s1",
                                      "inst_executed_fp64_pipe_s3", "inst_executed_fp64_pipe_s2"}));
}

// Each catalogue metric is evaluated with all of its variables set to 7. The result must be finite
// and no exception may escape.
TEST_F(CatalogueFormulaTest, EveryMetricEvaluatesOverItsVariables) {
  for (const auto& [name, m] : gpti2ZrptiMetricMap) {
    SCOPED_TRACE(name);
    // Equal values keep every divisor of the catalogue away from 0.
    std::map<std::string, unsigned long> values;
    for (const auto& var : Vars(name)) values[var] = 7;
    double result = 0.0;
    EXPECT_NO_THROW(result = Eval(name, values));
    EXPECT_TRUE(std::isfinite(result));
  }
}

}  // namespace
}  // namespace zrpti
