// The metric dictionary and metric values: registration of every catalogue
// formula into a dictionary (with retries for formulas that name metrics not
// registered yet), and the conversion of a computed value into the value kind
// a metric is delivered in. The Context's metric operations (declared in
// zrpti_profiler.h) are defined in zrpti_metrics.cpp on top of these.
//
// Thread safety: registration fills a dictionary that only its caller sees
// (the Context, under its creation mutex); the conversions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "counters/zrpti_conversion.h"
#include "counters/zrpti_dict.h"
#include "counters/zrpti_expr.h"
#include "zrpti/zrpti_metrics.h"

namespace zrpti {

// Value kinds of the catalogue's metrics.
inline constexpr uint32_t kMetricKindDouble = 0;
inline constexpr uint32_t kMetricKindUint64 = 1;
inline constexpr uint32_t kMetricKindPercent = 2;
inline constexpr uint32_t kMetricKindThroughput = 3;
inline constexpr uint32_t kMetricKindInt64 = 4;
inline constexpr uint32_t kMetricKindUtilization = 5;

// The bits a 64-bit value gets from a double that has none: NaN, or outside
// the range of the conversion.
inline constexpr uint64_t kUnrepresentableValue = 0x8000000000000000ull;

// double -> u64 bits: from 2^63 up to below 2^64, 2^63 is taken off, the rest
// truncated and the top bit set; from -2^63 up to below 2^63, truncated to a
// signed value whose bits are kept (a negative value becomes its two's
// complement); anything else kUnrepresentableValue. Also used for event
// values computed by formulas.
uint64_t metricValueToUint64(double v);
// double -> i64, truncated toward zero; kUnrepresentableValue's bits outside
// [-2^63, 2^63) and for NaN.
int64_t metricValueToInt64(double v);

// [0, 2) -> 0, [2, 4) -> 2, [4, 6) -> 5, [6, 8) -> 8, [8, 10] -> 10; anything
// else (NaN included) ZRPTI_ERROR_INVALID_METRIC_VALUE, level unwritten.
ZRptiResult getMetricUtilizationLevel(double value, ZRpti_MetricValueUtilizationLevel& level);

// Writes `v` into `out` in value kind `kind`; `out` is untouched on failure
// (a utilisation out of range: 25; an unknown kind: "Invalid kind!", 7).
ZRptiResult writeMetricValue(uint32_t kind, double v, ZRpti_MetricValue* out);

// The argument table of one evaluation: the needed events' values, the
// constant parameters and TIME_DURATION. A flat table, since a metric names
// a handful of names: filling it allocates once and each lookup compares a
// few strings. Names are not owned and must outlive the table; an insertion
// never replaces a name.
class metric_args_t final : public any_cache_t<double> {
 public:
  metric_args_t() { entries_.reserve(16); }
  void add(std::string_view name, unsigned long value);
  bool Lookup(const std::string& name, double& value) const override;
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string_view, unsigned long>> entries_;
};

// One pass of registration over the metrics still waiting.
struct metric_sweep_t {
  std::size_t registered = 0;
  std::size_t requeued = 0;
};

// Dictionary operations. The dictionary owns its entries.
// Inserts `m` under its name, or deletes it when the name is taken.
void addOneMetric(MetricDict& dict, Metric* m);
// A plain entry per constant parameter, then TIME_DURATION.
void addSpecialMetric(MetricDict& dict);
void deleteOneMetric(MetricDict& dict, const std::string& name);
// Deletes every entry's object; the entries stay, emptied.
void unregisterMetricDict(MetricDict& dict);

// Fills `dict`: a plain entry per event name and special name, then an
// ExprMetric per metric formula, parsed in name order; a formula that names
// a metric not registered yet is retried after the others. Ends the process
// ("Internal error!") when a sweep over the waiting formulas makes no
// progress. `sweeps`, when given, receives one entry per sweep.
void registerMetricDict(MetricDict& dict, const Conversion<unsigned int>& events,
                        const Conversion<unsigned int>& metrics,
                        std::vector<metric_sweep_t>* sweeps = nullptr);

}  // namespace zrpti

// Entry-point bodies of the metric family that are no plain forwarders (the
// others are made by their export rows): fixed answers that read nothing,
// build nothing and return 0.
ZRptiResult zrptiMetricGetNumPropertiesImpl();
ZRptiResult zrptiMetricEnumPropertiesImpl();
ZRptiResult zrptiMetricGetValue2Impl();
