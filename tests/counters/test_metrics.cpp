// Metrics through their entry points: the dictionary the counter
// context builds, enumeration, name lookup, the events a metric needs, and
// metric values from event values in every value kind, with the failures in
// the order they are checked. A failing call never writes the value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "counters/zrpti_conversion.h"
#include "counters/zrpti_metrics.h"
#include "counters/zrpti_profiler.h"
#include "zrplatform/zrsim.h"
#include "zrpti_testing.h"

// This is defined in a translation unit compiled as C that includes the metrics header; the test
// needs only that it links and returns 8.
extern "C" int zrptiMetricsCHeaderCompiles(void);

namespace zrpti {
namespace {

using testing::LogCapture;

// Outputs are preloaded with this pattern so that a write to any of their bytes shows up in the
// checks.
constexpr uint64_t kSentinel = 0x1122334455667788ull;
constexpr uint64_t kTwo62 = uint64_t{1} << 62;
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// at throws on an unknown name, so a misspelt name in a case fails loudly instead of yielding a
// default id.
uint32_t MetricId(const std::string& name) { return gpti2ZrptiMetricMap.at(name).id; }
uint32_t EventId(const std::string& name) { return gpti2ZrptiEventMap.at(name).id; }

// Copies all 8 bytes of the union regardless of which member was written, so partial writes and
// untouched bytes can be compared exactly.
uint64_t Bits(const ZRpti_MetricValue& v) {
  uint64_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
ZRpti_MetricValue Sentinel() {
  ZRpti_MetricValue v;
  std::memcpy(&v, &kSentinel, sizeof v);
  return v;
}

TEST(MetricsCHeader, CompilesAsC) { EXPECT_EQ(zrptiMetricsCHeaderCompiles(), 8); }

// ---- the dictionary ---------------------------------------------------------------------

TEST(MetricDictionary, ContextHoldsEveryMetricParsed) {
  // Context is a shared singleton, so any test that changes its dictionary must restore it for the
  // counts here to hold.
  Context* ctx = Context::getInstance();
  // 106 events and 3 special names as plain entries, 166 metrics, one of
  // which replaced the event of the same name (inst_executed).
  EXPECT_EQ(ctx->metricDict.size(), 274u);
  // Every expression metric must have a parsed root; 166 of them matches the metric count the
  // queries report.
  int exprMetrics = 0;
  for (const auto& [name, m] : ctx->metricDict) {
    const auto* em = dynamic_cast<const ExprMetric*>(m);
    if (em == nullptr) continue;
    ++exprMetrics;
    EXPECT_NE(em->expr->root(), nullptr) << name;
  }
  EXPECT_EQ(exprMetrics, 166);
  // inst_executed is both an event and a metric name, and the dictionary holds the metric for it.
  EXPECT_NE(dynamic_cast<const ExprMetric*>(ctx->metricDict.at("inst_executed")), nullptr);
  for (const char* plain : {"MAX_UTILIZATION_VALUE", "MAX_WAVES_PER_AP", "TIME_DURATION"}) {
    ASSERT_EQ(ctx->metricDict.count(plain), 1u) << plain;
    EXPECT_EQ(dynamic_cast<const ExprMetric*>(ctx->metricDict.at(plain)), nullptr) << plain;
  }
}

// addOneMetric keeps the existing entry on a duplicate name and frees the new object.
// deleteOneMetric ignores unknown names. Removing extra_name at the end leaves the dictionary as
// it was found.
TEST(MetricDictionary, AddKeepsTheFirstAndDeleteRemoves) {
  Context* ctx = Context::getInstance();
  const Metric* before = ctx->metricDict.at("TIME_DURATION");
  ctx->addOneMetric(new Metric("TIME_DURATION"));  // freed, not inserted (ASan checks the free)
  EXPECT_EQ(ctx->metricDict.at("TIME_DURATION"), before);
  ctx->addOneMetric(new Metric("extra_name"));
  EXPECT_EQ(ctx->metricDict.count("extra_name"), 1u);
  ctx->deleteOneMetric("extra_name");
  ctx->deleteOneMetric("never_there");
  EXPECT_EQ(ctx->metricDict.count("extra_name"), 0u);
}

// ---- counting and enumeration -------------------------------------------------------------

TEST(MetricQueries, CountAndEnumInNameOrder) {
  uint32_t count = 0;
  EXPECT_EQ(zrptiGetNumMetrics(&count), ZRPTI_SUCCESS);
  EXPECT_EQ(count, 166u);
  EXPECT_EQ(zrptiDeviceGetNumMetrics(0, &count), ZRPTI_SUCCESS);
  EXPECT_EQ(count, 166u);

  // One slot more than the 166 ids that 664 bytes can hold, so the last slot shows that the call
  // writes no further than the size given.
  std::vector<uint32_t> ids(167, 0xEEEEEEEE);
  size_t size = 664;
  EXPECT_EQ(zrptiEnumMetrics(&size, ids.data()), ZRPTI_SUCCESS);
  EXPECT_EQ(size, 664u);
  std::vector<uint32_t> byName;
  // The expected ids follow the order in which gpti2ZrptiMetricMap iterates its names.
  for (const auto& [name, m] : gpti2ZrptiMetricMap) byName.push_back(m.id);
  EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.begin() + 166), byName);
  EXPECT_EQ(ids[166], 0xEEEEEEEEu);
  // The ids are not simply 0 to 165, so matching the name order is a real check and not a
  // coincidence of numbering.
  EXPECT_NE(byName, ([] {
              std::vector<uint32_t> ascending;
              for (uint32_t i = 0; i < 166; ++i) ascending.push_back(i);
              return ascending;
            }()));

  // 663 bytes is one byte short of 166 ids. The call fails, leaves size and the buffer as they
  // were, and logs one line.
  LogCapture log;
  std::vector<uint32_t> small(166, 0xEEEEEEEE);
  size = 663;
  EXPECT_EQ(zrptiEnumMetrics(&size, small.data()), ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT);
  EXPECT_EQ(size, 663u);
  EXPECT_EQ(small[0], 0xEEEEEEEEu);
  EXPECT_EQ(log.count("Invalid parameter!\n", 4), 1u);
  size = 664;
  // The device form fills the same ids in the same order.
  EXPECT_EQ(zrptiDeviceEnumMetrics(0, &size, small.data()), ZRPTI_SUCCESS);
  EXPECT_EQ(small, byName);
}

TEST(MetricQueries, NullOutputsAndDevices) {
  // The Context is created before the capture starts, so its creation lines are not counted below.
  Context::getInstance();  // its creation logs
  LogCapture log;
  size_t size = 664;
  uint32_t ids[166];
  uint32_t count = 0;
  // The four count and enumeration calls refuse null outputs without a line.
  EXPECT_EQ(zrptiGetNumMetrics(nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiDeviceGetNumMetrics(0, nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiEnumMetrics(nullptr, ids), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiEnumMetrics(&size, nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiDeviceEnumMetrics(0, &size, nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(log.lines().size(), 0u);
  // An invalid device is refused before anything else.
  EXPECT_EQ(zrptiDeviceGetNumMetrics(2, &count), ZRPTI_ERROR_INVALID_DEVICE);
  EXPECT_EQ(zrptiDeviceEnumMetrics(2, &size, ids), ZRPTI_ERROR_INVALID_DEVICE);
  // With device -1 the null output is never reached, since the device check comes first.
  EXPECT_EQ(zrptiDeviceGetNumMetrics(-1, nullptr), ZRPTI_ERROR_INVALID_DEVICE);
  EXPECT_EQ(zrptiMetricGetIdFromName(2, "ipc", &count), ZRPTI_ERROR_INVALID_DEVICE);
}

// The lookup is case-sensitive and finds metrics only. Failing lookups leave id untouched; an
// unknown name and a null argument log different messages.
TEST(MetricQueries, IdFromName) {
  LogCapture log;
  uint32_t id = 0xEEEEEEEE;
  EXPECT_EQ(zrptiMetricGetIdFromName(0, "ipc", &id), ZRPTI_SUCCESS);
  EXPECT_EQ(id, 77u);
  id = 0xEEEEEEEE;
  EXPECT_EQ(zrptiMetricGetIdFromName(0, "IPC", &id), ZRPTI_ERROR_INVALID_METRIC_NAME);
  EXPECT_EQ(zrptiMetricGetIdFromName(0, "active_cycles", &id),  // an event, not a metric
            ZRPTI_ERROR_INVALID_METRIC_NAME);
  EXPECT_EQ(id, 0xEEEEEEEEu);
  EXPECT_EQ(log.count("Invalid metric name!\n", 4), 2u);
  EXPECT_EQ(zrptiMetricGetIdFromName(0, nullptr, &id), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiMetricGetIdFromName(0, "ipc", nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(log.count("Invalid parameter!\n", 4), 2u);
}

// ---- the events of a metric ----------------------------------------------------------------

std::vector<uint32_t> EventsOf(const std::string& metric) {
  // Counts the events and then enumerates into n + 1 slots. The call must report n * 4 bytes and
  // leave the extra guard slot untouched.
  uint32_t n = 0;
  EXPECT_EQ(zrptiMetricGetNumEvents(MetricId(metric), &n), ZRPTI_SUCCESS);
  std::vector<uint32_t> ids(n + 1, 0xEEEEEEEE);
  size_t size = ids.size() * 4;
  EXPECT_EQ(zrptiMetricEnumEvents(MetricId(metric), &size, ids.data()), ZRPTI_SUCCESS);
  EXPECT_EQ(size, n * 4u);
  EXPECT_EQ(ids[n], 0xEEEEEEEEu);
  ids.resize(n);
  return ids;
}

TEST(MetricEvents, InFormulaOrderEachOnce) {
  // Expanded metrics in place: flop_count_dp names s0, s1, s3, then s2 twice.
  EXPECT_EQ(EventsOf("flop_dp_efficiency"),
            (std::vector<uint32_t>{
                EventId("inst_executed_fp64_pipe_s0"), EventId("inst_executed_fp64_pipe_s1"),
                EventId("inst_executed_fp64_pipe_s3"), EventId("inst_executed_fp64_pipe_s2")}));
  EXPECT_EQ(EventsOf("inst_executed_global_reductions"),
            (std::vector<uint32_t>{EventId("global_reduction")}));
  // Constants and TIME_DURATION are not events.
  EXPECT_EQ(
      EventsOf("dram_read_throughput"),
      (std::vector<uint32_t>{EventId("fb_subp0_read_sectors"), EventId("fb_subp1_read_sectors")}));
  // The metrics inst_issued and inst_executed stand for their events.
  EXPECT_EQ(EventsOf("inst_misc"),
            (std::vector<uint32_t>{EventId("inst_issued1"), EventId("ex_inst_executed")}));
}

// An unknown metric id, null outputs and a short buffer each fail, and n and ids keep their
// preloaded values.
TEST(MetricEvents, Failures) {
  LogCapture log;
  uint32_t n = 0xEEEEEEEE;
  uint32_t ids[4] = {0xEEEEEEEE};
  size_t size = sizeof ids;
  // 9999 is no metric id, and each call logs one line for it.
  EXPECT_EQ(zrptiMetricGetNumEvents(9999, &n), ZRPTI_ERROR_INVALID_METRIC_ID);
  EXPECT_EQ(zrptiMetricEnumEvents(9999, &size, ids), ZRPTI_ERROR_INVALID_METRIC_ID);
  EXPECT_EQ(log.count("Invalid ZRpti_MetricID!\n", 4), 2u);
  EXPECT_EQ(zrptiMetricGetNumEvents(0, nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiMetricEnumEvents(0, nullptr, ids), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiMetricEnumEvents(0, &size, nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
  // flop_dp_efficiency needs 4 events: 12 bytes is too small, nothing written.
  size = 12;
  EXPECT_EQ(zrptiMetricEnumEvents(MetricId("flop_dp_efficiency"), &size, ids),
            ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(ids[0], 0xEEEEEEEEu);
  EXPECT_EQ(n, 0xEEEEEEEEu);
}

// ---- metric values ---------------------------------------------------------------------------

struct value_case_t {
  const char* name;
  const char* metric;
  std::vector<std::pair<std::string, uint64_t>> events;  // in array order
  uint64_t duration;
  ZRptiResult rc;
  // On success, what the value holds: a double, or exact bits.
  enum { kDouble, kBits, kLevel, kNone } check;
  double asDouble;
  uint64_t bits;
  // Device 0 is valid; the invalid-device row sets 2.
  int32_t device = 0;
  uint32_t metricId = UINT32_MAX;  // overrides the metric's id
  std::vector<uint32_t> rawIds;    // appended to the ids, with value 1 each
  // When set, this message must appear exactly once in the captured log.
  const char* log = nullptr;
};

// Rows leave out the trailing fields that keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const value_case_t kValueCases[] = {
    {"kind 0 double",
     "achieved_occupancy",
     {{"active_warps", 64}},
     1,
     ZRPTI_SUCCESS,
     value_case_t::kDouble,
     2.0,
     0},
    {"kind 1 count",
     "atomic_transactions",
     {{"global_atom", 5}, {"global_atom_cas", 7}},
     1,
     ZRPTI_SUCCESS,
     value_case_t::kBits,
     0,
     12},
    {"kind 2 percent",
     "branch_efficiency",
     {{"not_predicated_off_thread_inst_executed", 3}},
     1,
     ZRPTI_SUCCESS,
     value_case_t::kDouble,
     75.0,
     0},
    {"kind 3 throughput",
     "dram_read_throughput",
     {{"fb_subp0_read_sectors", 10}, {"fb_subp1_read_sectors", 22}},
     4,
     ZRPTI_SUCCESS,
     value_case_t::kBits,
     0,
     256},
    // (3+1)/(3+1)*9/10 = 0.9: level 0, in the first four bytes only.
    {"kind 5 level",
     "cf_fu_utilization",
     {{"not_predicated_off_thread_inst_executed", 3}},
     1,
     ZRPTI_SUCCESS,
     value_case_t::kLevel,
     0,
     0},
    // inst_issued - inst_executed with fewer issued than executed.
    {"negative count as two's complement",
     "inst_misc",
     {{"inst_issued1", 3}, {"ex_inst_executed", 5}},
     1,
     ZRPTI_SUCCESS,
     value_case_t::kBits,
     0,
     0xFFFFFFFFFFFFFFFEull},
    {"exactly 2^63",
     "dram_read_transactions",
     {{"fb_subp0_read_sectors", kTwo62}, {"fb_subp1_read_sectors", kTwo62}},
     1,
     ZRPTI_SUCCESS,
     value_case_t::kBits,
     0,
     kTwo63},
    {"above 2^63 keeps the low bits",
     "dram_read_transactions",
     {{"fb_subp0_read_sectors", kTwo63}, {"fb_subp1_read_sectors", 4096}},
     1,
     ZRPTI_SUCCESS,
     value_case_t::kBits,
     0,
     kTwo63 | 4096},
    {"2^64 has no u64",
     "dram_read_transactions",
     {{"fb_subp0_read_sectors", kTwo63}, {"fb_subp1_read_sectors", kTwo63}},
     1,
     ZRPTI_SUCCESS,
     value_case_t::kBits,
     0,
     kUnrepresentableValue},
    // (2^62 + 2^62) * 32 / 1 = 2^68.
    {"throughput of 2^68",
     "dram_read_throughput",
     {{"fb_subp0_read_sectors", kTwo62}, {"fb_subp1_read_sectors", kTwo62}},
     1,
     ZRPTI_SUCCESS,
     value_case_t::kBits,
     0,
     kUnrepresentableValue},
    {"first of a duplicate id counts",
     "atomic_transactions",
     {{"global_atom", 5}, {"global_atom", 100}, {"global_atom_cas", 7}},
     1,
     ZRPTI_SUCCESS,
     value_case_t::kBits,
     0,
     12},
    // Ids that are no event (97 is a gap, 5000 beyond) match nothing.
    {"unknown ids match nothing",
     "atomic_transactions",
     {{"global_atom", 5}, {"global_atom_cas", 7}},
     1,
     ZRPTI_SUCCESS,
     value_case_t::kBits,
     0,
     12,
     0,
     UINT32_MAX,
     {97, 5000}},
    {"no duration needed",
     "achieved_occupancy",
     {{"active_warps", 64}},
     0,
     ZRPTI_SUCCESS,
     value_case_t::kDouble,
     2.0,
     0},
    {"missing event",
     "atomic_transactions",
     {{"global_atom", 5}},
     1,
     ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT,
     value_case_t::kNone,
     0,
     0,
     0,
     UINT32_MAX,
     {},
     "The desired event id could not be found!\n"},
    {"value not collected",
     "atomic_transactions",
     {{"global_atom", 5}, {"global_atom_cas", ~uint64_t{0}}},
     1,
     ZRPTI_ERROR_INVALID_EVENT_VALUE,
     value_case_t::kNone,
     0,
     0},
    {"division by a zero duration",
     "ecc_throughput",
     {{"l2_subp0_total_read_sector_queries", 1},
      {"l2_subp1_total_read_sector_queries", 1},
      {"l2_subp0_total_write_sector_queries", 1}},
     0,
     ZRPTI_ERROR_INVALID_PARAMETER,
     value_case_t::kNone,
     0,
     0,
     0,
     UINT32_MAX,
     {},
     "catch error: "},
    {"division by another zero",
     "test_metric",
     {{"test_rm_dispatch_workgroups_p0", 1},
      {"test_rm_dispatch_workgroups_p1", 1},
      {"test_rm_dispatch_workgroups_p2", 1},
      {"test_rm_dispatch_workgroups_p3", 1},
      {"test_event_ce_send_rm_workgroups", 0}},
     5,
     ZRPTI_ERROR_INVALID_METRIC_VALUE,
     value_case_t::kNone,
     0,
     0,
     0,
     UINT32_MAX,
     {},
     "metric name: test_metric, metric id: 161, metric expr: "
     "(test_rm_dispatch_workgroups_p0+test_rm_dispatch_workgroups_p1+test_rm_dispatch_"
     "workgroups_p2+test_rm_dispatch_workgroups_p3)/test_event_ce_send_rm_workgroups+test_event_"
     "ce_send_rm_workgroups, timeDuration:5\n"},
    {"unknown metric",
     "ipc",
     {{"active_cycles", 1}},
     1,
     ZRPTI_ERROR_INVALID_METRIC_ID,
     value_case_t::kNone,
     0,
     0,
     0,
     9999,
     {},
     "Invalid ZRpti_MetricID!\n"},
    {"invalid device",
     "ipc",
     {{"active_cycles", 1}},
     1,
     ZRPTI_ERROR_INVALID_DEVICE,
     value_case_t::kNone,
     0,
     0,
     2},
};
#pragma GCC diagnostic pop

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const value_case_t& c, std::ostream* os) { *os << c.name; }

class MetricValueTest : public ::testing::TestWithParam<value_case_t> {};

// Builds parallel id and value arrays in event order. Any raw ids are then put in front with value
// 1, so the lookup has to pass over entries that match no event before it reaches the real ones.
TEST_P(MetricValueTest, Case) {
  const value_case_t& c = GetParam();
  std::vector<uint32_t> ids;
  std::vector<uint64_t> values;
  for (const auto& [event, v] : c.events) {
    ids.push_back(EventId(event));
    values.push_back(v);
  }
  for (uint32_t raw : c.rawIds) {
    ids.insert(ids.begin(), raw);
    values.insert(values.begin(), 1);
  }
  LogCapture log;
  ZRpti_MetricValue value = Sentinel();
  // The override lets a row pass an id that no metric has, such as 9999.
  const uint32_t metric = c.metricId != UINT32_MAX ? c.metricId : MetricId(c.metric);
  // Sizes are given in bytes: 4 per id and 8 per value.
  EXPECT_EQ(zrptiMetricGetValue(c.device, metric, ids.size() * 4, ids.data(), values.size() * 8,
                                values.data(), c.duration, &value),
            c.rc);
  switch (c.check) {
    case value_case_t::kDouble:
      EXPECT_DOUBLE_EQ(value.asDouble, c.asDouble);
      break;
    case value_case_t::kBits:
      EXPECT_EQ(Bits(value), c.bits) << std::hex << Bits(value);
      break;
    case value_case_t::kLevel:
      EXPECT_EQ(value.level, static_cast<ZRpti_MetricValueUtilizationLevel>(c.bits));
      // A level writes only the first four bytes of the value.
      EXPECT_EQ(Bits(value) >> 32, kSentinel >> 32);  // the other four bytes untouched
      break;
    case value_case_t::kNone:
      // Every failing row must leave the sentinel intact, so no partial result is written.
      EXPECT_EQ(Bits(value), kSentinel);
      break;
  }
  if (c.log != nullptr) {
    EXPECT_EQ(log.count(c.log, 4), 1u) << c.log;
  }
}

// Test names are built from the case names with every non-alphanumeric character turned into '_',
// so "kind 0 double" runs as kind_0_double.
INSTANTIATE_TEST_SUITE_P(Metrics, MetricValueTest, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Checks the order of argument validation. The id and value counts come from byte sizes by
// truncating division and must agree, null pointers and sizes are checked before the metric id,
// and the device is checked before everything.
TEST(MetricValue, ArgumentChecksComeFirst) {
  uint32_t ids[3] = {EventId("global_atom"), EventId("global_atom_cas"), 0};
  uint64_t values[2] = {5, 7};
  const uint32_t metric = MetricId("atomic_transactions");
  LogCapture log;
  ZRpti_MetricValue value = Sentinel();
  // 16 value bytes are two values, 12 id bytes three ids.
  EXPECT_EQ(zrptiMetricGetValue(0, metric, 12, ids, 16, values, 1, &value),
            ZRPTI_ERROR_INVALID_PARAMETER);
  // Truncating divisions: 9 id bytes are two ids, 23 value bytes two values.
  EXPECT_EQ(zrptiMetricGetValue(0, metric, 9, ids, 23, values, 1, &value), ZRPTI_SUCCESS);
  // Two ids and two values were used, so atomic_transactions gives 5 + 7 = 12.
  EXPECT_EQ(Bits(value), 12u);
  // The value is reset so that the failing calls below can be seen to leave it untouched.
  value = Sentinel();
  EXPECT_EQ(zrptiMetricGetValue(0, metric, 8, nullptr, 16, values, 1, &value),
            ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiMetricGetValue(0, metric, 8, ids, 16, nullptr, 1, &value),
            ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiMetricGetValue(0, metric, 8, ids, 16, values, 1, nullptr),
            ZRPTI_ERROR_INVALID_PARAMETER);
  // Null pointers before an unknown metric, sizes before it too.
  EXPECT_EQ(zrptiMetricGetValue(0, 9999, 8, nullptr, 16, values, 1, &value),
            ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiMetricGetValue(0, 9999, 12, ids, 16, values, 1, &value),
            ZRPTI_ERROR_INVALID_PARAMETER);
  // The device before everything.
  EXPECT_EQ(zrptiMetricGetValue(3, 9999, 8, nullptr, 16, nullptr, 1, nullptr),
            ZRPTI_ERROR_INVALID_DEVICE);
  // None of the failing calls since the reset wrote the value.
  EXPECT_EQ(Bits(value), kSentinel);
  // Six lines, one for each call above that returned ZRPTI_ERROR_INVALID_PARAMETER; the
  // invalid-device call adds none.
  EXPECT_EQ(log.count("Invalid parameter!\n", 4), 6u);
}

// ---- the value writer --------------------------------------------------------------------

TEST(MetricValueWriter, Conversions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    uint64_t u64;
    int64_t i64;
  };
  // The u64 conversion truncates toward zero and wraps negatives as two's complement, so -1.9
  // becomes -1, which is all ones. Values at or beyond 2^64 in size, infinities and NaN give
  // kUnrepresentableValue. The i64 conversion gives INT64_MIN for anything out of its range.
  const Case cases[] = {
      {1.9, 1, 1},
      {-1.9, 0xFFFFFFFFFFFFFFFFull, -1},
      {-9223372036854775808.0, kTwo63, INT64_MIN},  // -2^63 is in range for both
      {9223372036854775808.0, kTwo63, INT64_MIN},   // 2^63: u64 by its rule, i64 out of range
      {18446744073709549568.0, 0xFFFFFFFFFFFFF800ull, INT64_MIN},  // largest double below 2^64
      {18446744073709551616.0, kUnrepresentableValue, INT64_MIN},  // 2^64
      {-18446744073709551616.0, kUnrepresentableValue, INT64_MIN},
      {inf, kUnrepresentableValue, INT64_MIN},
      {-inf, kUnrepresentableValue, INT64_MIN},
      {nan, kUnrepresentableValue, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(metricValueToUint64(c.v), c.u64);
    EXPECT_EQ(metricValueToInt64(c.v), c.i64);
    ZRpti_MetricValue out = Sentinel();
    // The same out is written twice: Int64 stores the i64 conversion, and Throughput then
    // overwrites it with the u64 conversion.
    EXPECT_EQ(writeMetricValue(kMetricKindInt64, c.v, &out), ZRPTI_SUCCESS);
    EXPECT_EQ(out.asInt64, c.i64);
    EXPECT_EQ(writeMetricValue(kMetricKindThroughput, c.v, &out), ZRPTI_SUCCESS);
    EXPECT_EQ(out.asUint64, c.u64);
  }
}

// Values from 0 to 10 map to levels: 0 and 1.999 give 0, 2 and 3.9 give 2, 4 gives 5, 6 gives 8,
// and 8 and 10 give 10. Anything below 0, above 10, or NaN fails and writes nothing.
TEST(MetricValueWriter, UtilizationLevels) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double v;
    ZRptiResult rc;
    int level;
  };
  const Case cases[] = {
      {0.0, ZRPTI_SUCCESS, 0},
      {1.999, ZRPTI_SUCCESS, 0},
      {2.0, ZRPTI_SUCCESS, 2},
      {3.9, ZRPTI_SUCCESS, 2},
      {4.0, ZRPTI_SUCCESS, 5},
      {6.0, ZRPTI_SUCCESS, 8},
      {8.0, ZRPTI_SUCCESS, 10},
      {10.0, ZRPTI_SUCCESS, 10},
      {-1e-300, ZRPTI_ERROR_INVALID_METRIC_VALUE, -1},
      {10.000001, ZRPTI_ERROR_INVALID_METRIC_VALUE, -1},
      // NaN is neither below 0 nor above 10, and in no band.
      {nan, ZRPTI_ERROR_INVALID_METRIC_VALUE, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    ZRpti_MetricValue out = Sentinel();
    EXPECT_EQ(writeMetricValue(kMetricKindUtilization, c.v, &out), c.rc);
    // A level of -1 in the table marks a failing case, for which the sentinel must survive.
    if (c.level >= 0) {
      EXPECT_EQ(static_cast<int>(out.level), c.level);
    } else {
      EXPECT_EQ(Bits(out), kSentinel);
    }
  }
}

// Kind Int64 is written although no catalogue metric uses it, truncating -7.9 to -7. Kind 6 is
// refused with one log line, and nothing is written.
TEST(MetricValueWriter, KindsWithoutACatalogueMetric) {
  LogCapture log;
  ZRpti_MetricValue out = Sentinel();
  EXPECT_EQ(writeMetricValue(kMetricKindInt64, -7.9, &out), ZRPTI_SUCCESS);
  EXPECT_EQ(out.asInt64, -7);
  out = Sentinel();
  EXPECT_EQ(writeMetricValue(6, 1.0, &out), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(Bits(out), kSentinel);
  EXPECT_EQ(log.count("Invalid kind!\n", 4), 1u);
  // The catalogue uses kinds 0, 1, 2, 3 and 5 only.
  for (const auto& [name, m] : gpti2ZrptiMetricMap) {
    EXPECT_NE(m.valueKind, kMetricKindInt64) << name;
    EXPECT_LE(m.valueKind, kMetricKindUtilization) << name;
  }
}

// The fixed entry points succeed and write nothing; a zero journal count shows that none of them
// created a Context.
TEST(FixedEntryPoints, MetricRowsBuildNothing) {
  zrsimJournalClear();
  uint32_t count = 7;
  size_t size = 4;
  uint32_t ids[1] = {9};
  ZRpti_MetricValue value = Sentinel();
  EXPECT_EQ(zrptiMetricGetNumProperties(3, &count), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiMetricEnumProperties(3, &size, ids), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiMetricGetValue2(0, 3, 4, ids, 8, nullptr, 1, &value), ZRPTI_SUCCESS);
  // Even device 9 with all null pointers succeeds, so this entry point checks none of its
  // arguments.
  EXPECT_EQ(zrptiMetricGetValue2(9, 0, 0, nullptr, 0, nullptr, 0, nullptr), ZRPTI_SUCCESS);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(ids[0], 9u);
  EXPECT_EQ(Bits(value), kSentinel);
  EXPECT_EQ(zrsimJournalCount(), 0u);  // no Context was made
}

}  // namespace
}  // namespace zrpti
