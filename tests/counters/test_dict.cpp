/*
 * Checks the expression caches that resolve names against a metric or an event dictionary, how
 * events report their counters, and that every catalogue event's counter text parses into a sum of
 * its counters. The caches are built straight over a test dictionary's map, so each test fills the
 * map first and then asks the cache. Lookup returns whether the name is present and writes the
 * text only for entries that carry a formula. The last test walks the whole catalogue through the
 * same Expr and EventExprCache path that an event group takes.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "counters/catalogue_dicts.h"
#include "counters/zrpti_conversion.h"
#include "counters/zrpti_dict.h"

namespace zrpti {
namespace {

TEST(ExprCache, MetricDictionaryLookup) {
  test::owned_metric_dict_t d;
  d.Add(std::make_unique<Metric>("plain"));
  // The formula's cache reads d.dict, the same map it joins on the next line, so "plain" is added
  // first; init runs before vars() is taken.
  auto e = std::make_unique<Expr>("plain*2", std::make_unique<MetricExprCache>(&d.dict));
  e->init();
  d.Add(std::make_unique<ExprMetric>("formula", e->vars(), std::move(e)));
  // A present key with no entry behind it: the "null" case expects Lookup to report it found and
  // still leave the text alone.
  d.dict.emplace("null", nullptr);

  // Only the formula entry rewrites the text; an absent name returns false, and a plain metric or
  // a null entry returns true with "keep" untouched.
  const MetricExprCache cache(&d.dict);
  struct {
    const char* name;
    bool found;
    const char* text;  // after the lookup, starting from "keep"
  } const cases[] = {
      {"absent", false, "keep"},
      {"null", true, "keep"},
      {"plain", true, "keep"},
      {"formula", true, "plain*2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Reset for each case, so an unchanged "keep" shows the lookup did not write.
    std::string text = "keep";
    EXPECT_EQ(cache.Lookup(tc.name, text), tc.found);
    EXPECT_EQ(text, tc.text);
  }
}

TEST(ExprCache, EventDictionaryLookup) {
  test::owned_event_dict_t d;
  auto* base = new BaseEvent("CTR", counter_t{"CTR", 7});
  d.dict["CTR"] = base;
  d.dict["sum"] =
      new ExprEvent("sum", {&base->counter}, std::make_unique<Expr>("CTR+CTR", nullptr));

  const EventExprCache cache(&d.dict);
  std::string text;
  // A base event is found but has no formula, so the text stays empty.
  EXPECT_TRUE(cache.Lookup("CTR", text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(cache.Lookup("sum", text));
  EXPECT_EQ(text, "CTR+CTR");
  // Only the return value is checked for an absent name; the text left by the earlier lookup is
  // not.
  EXPECT_FALSE(cache.Lookup("other", text));
}

TEST(Events, GetCountersAppends) {
  const BaseEvent a("A", counter_t{"A", 1});
  const BaseEvent b("B", counter_t{"B", 2});
  const ExprEvent ab("AB", {&a.counter, &b.counter}, nullptr);

  std::vector<const counter_t*> out;
  // GetCounters appends without clearing or removing duplicates: a's counter, then ab's two, so
  // a's counter appears twice.
  a.GetCounters(out);
  ab.GetCounters(out);
  EXPECT_EQ(out, (std::vector<const counter_t*>{&a.counter, &a.counter, &b.counter}));
  EXPECT_EQ(a.GetExpr(), nullptr);
}

// Every catalogue event parses against the counter dictionary the way an
// event group adds it: its variables are its counters, its value their sum.
TEST(Events, CatalogueCounterTextsParseToSums) {
  test::owned_event_dict_t d;
  test::BuildCounterEvents(d);
  // The helper builds one base event per counter, 46 of them, and those are all the names the
  // catalogue texts may use.
  ASSERT_EQ(d.dict.size(), 46u);
  for (const auto& [name, event] : gpti2ZrptiEventMap) {
    SCOPED_TRACE(name);
    Expr e(event.counters, std::make_unique<EventExprCache>(&d.dict));
    ASSERT_NO_THROW(e.init());
    std::map<std::string, unsigned long> values;
    double expected = 0;
    // Each variable gets the next power of ten (1, 10, 100, ...), so a dropped or doubled variable
    // changes a digit of the sum; three variables must give exactly 111.
    unsigned long v = 1;
    for (const auto& var : e.vars()) {
      const auto it = d.dict.find(var);
      ASSERT_NE(it, d.dict.end());
      std::vector<const counter_t*> counters;
      it->second->GetCounters(counters);
      // Every variable must be a base event with one counter whose id matches the counter id the
      // event map gives for that name.
      ASSERT_EQ(counters.size(), 1u);
      EXPECT_EQ(counters[0]->id, zrEventMap.at(var).counterId);
      values[var] = v;
      expected += static_cast<double>(v);
      v *= 10;
    }
    EXPECT_DOUBLE_EQ(e.root()->Eval(Args(&values)), expected);
  }
}

}  // namespace
}  // namespace zrpti
