/*
 * Serves the Context's metric operations and the value conversions behind them. At construction
 * the Context calls registerMetricDict, which fills the dictionary with a plain entry per event
 * and special name, then parses each formula into an ExprMetric, requeueing formulas that fail to
 * parse. indexMetrics then builds metricById_, one entry per id holding the name, formula, value
 * kind, the formula's event names and ids, and the ExprMetric. Later queries reach that entry
 * through findMetric. metricGetValue gathers the event values and constants into a metric_args_t,
 * evaluates the expression, and writes the result in the metric's value kind.
 */
#include "counters/zrpti_metrics.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <utility>

#include "core/zrpti_debug.h"
#include "counters/zrpti_expr.h"
#include "counters/zrpti_profiler.h"

namespace zrpti {
namespace {

constexpr char kLogSource[] = "zrpti_profiler";
constexpr char kTimeDuration[] = "TIME_DURATION";
// Both powers of two are exact in a double, so the range checks below compare against the true
// bounds.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;
// An event value with every bit set marks a counter that was not collected; getMetricArgsValue
// rejects it.
constexpr uint64_t kNotCollected = ~uint64_t{0};

// A catalogue or dictionary inconsistency no shipped catalogue reaches.
[[noreturn]] void internalError(int line) {
  // Logs the caller's line, which the macro below passes in, so the report points at the failing
  // check.
  ZRPTI_LOG_AT(4, line, "Internal error!\n");
  std::abort();
}
#define ZRPTI_INTERNAL_ERROR() internalError(__LINE__)

// Names that get a plain dictionary entry but are not events; indexMetrics leaves them out of a
// metric's event list.
bool isSpecialName(const std::string& name) {
  return name == kTimeDuration || constMetricParamMap.count(name) != 0;
}

// The entry of metric id `metric`, or null after "Invalid ZRpti_MetricID!". An
// entry without a formula in the dictionary or without an event is an
// internal error: every catalogue metric has both.
const Context::metric_entry_t* findMetric(const Context& ctx, uint32_t metric) {
  const auto it = ctx.metricById_.find(metric);
  if (it == ctx.metricById_.end()) {
    ZRPTI_LOG(4, "Invalid ZRpti_MetricID!\n");
    return nullptr;
  }
  const Context::metric_entry_t& e = it->second;
  // indexMetrics leaves metric null when the formula did not parse into an ExprMetric or names an
  // unknown event, so only such ids reach this.
  if (e.metric == nullptr) ZRPTI_INTERNAL_ERROR();
  if (e.events.empty()) ZRPTI_INTERNAL_ERROR();
  return &e;
}

}  // namespace

// ---- values -----------------------------------------------------------------------

uint64_t metricValueToUint64(double v) {
  // The negated test also sends NaN to kUnrepresentableValue, since every comparison with NaN is
  // false.
  if (!(v >= -kTwoPow63 && v < kTwoPow64)) return kUnrepresentableValue;
  // Example: v = 2^63 + 2048 becomes 2048 with bit 63 set, which is 0x8000000000000800.
  if (v >= kTwoPow63) return static_cast<uint64_t>(v - kTwoPow63) | (uint64_t{1} << 63);
  // Negative values go through int64_t, so -1.0 becomes all ones.
  return static_cast<uint64_t>(static_cast<int64_t>(v));
}

int64_t metricValueToInt64(double v) {
  // The negated test also catches NaN; the upper bound is 2^63, not 2^64.
  if (!(v >= -kTwoPow63 && v < kTwoPow63)) return static_cast<int64_t>(kUnrepresentableValue);
  return static_cast<int64_t>(v);
}

ZRptiResult getMetricUtilizationLevel(double value, ZRpti_MetricValueUtilizationLevel& level) {
  // The negated test rejects NaN as well as values below 0 or above 10.
  if (!(value >= 0.0 && value <= 10.0)) return ZRPTI_ERROR_INVALID_METRIC_VALUE;
  if (value < 2.0) {
    level = ZRPTI_METRIC_UTILIZATION_LEVEL_0;
  } else if (value < 4.0) {
    level = ZRPTI_METRIC_UTILIZATION_LEVEL_2;
  } else if (value < 6.0) {
    level = ZRPTI_METRIC_UTILIZATION_LEVEL_5;
  } else if (value < 8.0) {
    level = ZRPTI_METRIC_UTILIZATION_LEVEL_8;
  } else {
    level = ZRPTI_METRIC_UTILIZATION_LEVEL_10;
  }
  return ZRPTI_SUCCESS;
}

ZRptiResult writeMetricValue(uint32_t kind, double v, ZRpti_MetricValue* out) {
  switch (kind) {
    case kMetricKindDouble:
    case kMetricKindPercent:
      out->asDouble = v;
      return ZRPTI_SUCCESS;
    case kMetricKindUint64:
    case kMetricKindThroughput:
      out->asUint64 = metricValueToUint64(v);
      return ZRPTI_SUCCESS;
    case kMetricKindInt64:
      out->asInt64 = metricValueToInt64(v);
      return ZRPTI_SUCCESS;
    case kMetricKindUtilization: {
      ZRpti_MetricValueUtilizationLevel level = ZRPTI_METRIC_UTILIZATION_LEVEL_0;
      const ZRptiResult rc = getMetricUtilizationLevel(v, level);
      // On a range error `out` is left unwritten.
      if (rc != ZRPTI_SUCCESS) return rc;
      out->level = level;
      return ZRPTI_SUCCESS;
    }
    default:
      ZRPTI_LOG(4, "Invalid kind!\n");
      return ZRPTI_ERROR_INVALID_OPERATION;
  }
}

// The first value given for a name wins and later ones are dropped. Event values are added before
// constants and TIME_DURATION, so an event keeps its value if it shares a name with one of them.
// Each add scans the table linearly.
void metric_args_t::add(std::string_view name, unsigned long value) {
  for (const auto& [n, v] : entries_) {
    if (n == name) return;
  }
  entries_.emplace_back(name, value);
}

bool metric_args_t::Lookup(const std::string& name, double& value) const {
  for (const auto& [n, v] : entries_) {
    if (n == name) {
      // Values above 2^53 may lose precision in this conversion.
      value = static_cast<double>(v);
      return true;
    }
  }
  return false;
}

// ---- the dictionary ---------------------------------------------------------------

void addOneMetric(MetricDict& dict, Metric* m) {
  std::unique_ptr<Metric> owned(m);  // freed if the name is taken or emplace throws
  // The dictionary takes ownership only when the name is new; otherwise the unique_ptr deletes `m`
  // and the existing entry stays.
  if (dict.emplace(m->name, m).second) owned.release();
}

void addSpecialMetric(MetricDict& dict) {
  // Because a taken name is dropped, an event that shares a name with a constant parameter keeps
  // its event entry.
  for (const auto& [name, value] : constMetricParamMap) addOneMetric(dict, new Metric(name));
  addOneMetric(dict, new Metric(kTimeDuration));
}

void deleteOneMetric(MetricDict& dict, const std::string& name) {
  const auto it = dict.find(name);
  if (it == dict.end()) return;
  // The object is deleted before the erase, while the iterator still reaches it.
  delete it->second;
  dict.erase(it);
}

void unregisterMetricDict(MetricDict& dict) {
  for (auto& [name, m] : dict) {
    delete m;
    // Nulling the pointer makes a second call delete nullptr, so nothing is freed twice.
    m = nullptr;
  }
}

void registerMetricDict(MetricDict& dict, const Conversion<unsigned int>& events,
                        const Conversion<unsigned int>& metrics,
                        std::vector<metric_sweep_t>* sweeps) {
  // Events and special names go in first, so formulas can name them in any sweep.
  for (const auto& [name, counters] : events.nameToExpr) addOneMetric(dict, new Metric(name));
  addSpecialMetric(dict);

  // (name, formula) still waiting, in name order first.
  std::deque<std::pair<std::string, std::string>> work(metrics.nameToExpr.begin(),
                                                       metrics.nameToExpr.end());
  // `left` counts down the entries of the current sweep; when it reaches zero a sweep ends and the
  // waiting count is compared with `previous`.
  std::size_t left = work.size();      // entries of the current sweep not yet taken
  std::size_t previous = work.size();  // waiting entries after the last sweep
  bool progress = true;
  metric_sweep_t sweep;
  while (!work.empty()) {
    std::pair<std::string, std::string> entry = std::move(work.front());
    work.pop_front();
    auto expr = std::make_unique<Expr>(entry.second, std::make_unique<MetricExprCache>(&dict));
    bool parsed = true;
    try {
      // An exception_t thrown by init marks the formula as not parseable yet, and the entry is
      // requeued rather than failing the build.
      expr->init();
    } catch (const exception_t&) {
      parsed = false;
    }
    if (parsed) {
      for (const auto& v : expr->vars()) {
        // After a successful parse, every variable must already have a dictionary entry.
        if (dict.find(v) == dict.end()) ZRPTI_INTERNAL_ERROR();
      }
      std::vector<std::string> vars = expr->vars();
      auto m = std::make_unique<ExprMetric>(entry.first, std::move(vars), std::move(expr));
      // Replaces any earlier entry of the same name, such as a plain event entry, and frees it.
      deleteOneMetric(dict, entry.first);
      dict.emplace(entry.first, m.get());
      m.release();
      ++sweep.registered;
    } else {
      expr.reset();
      // `progress` is false only after a sweep that left as many entries waiting as the one
      // before, so a repeated failure would loop forever.
      if (!progress) ZRPTI_INTERNAL_ERROR();
      work.push_back(std::move(entry));
      ++sweep.requeued;
    }
    if (--left == 0) {
      if (sweeps != nullptr) sweeps->push_back(sweep);
      sweep = {};
      // Example: formulas A, B, C with B naming C. Sweep 1 registers A, requeues B, and registers
      // C, leaving 1 entry, which is below 3. Sweep 2 registers B. Had B still failed, 1 == 1
      // would clear `progress`, and its next failure would abort.
      if (work.size() < previous) {
        previous = work.size();
      } else if (work.size() == previous) {
        progress = false;  // the next failure ends the process
      } else {
        // A sweep pops each of its entries and pushes back at most one, so the queue cannot grow.
        ZRPTI_INTERNAL_ERROR();
      }
      left = work.size();
    }
  }
}

// ---- Context: registration --------------------------------------------------------

void Context::registerMetricDict() {
  zrpti::registerMetricDict(metricDict, conversion->events, conversion->metrics);
}
void Context::addOneMetric(Metric* m) { zrpti::addOneMetric(metricDict, m); }
void Context::addSpecialMetric() { zrpti::addSpecialMetric(metricDict); }
void Context::deleteOneMetric(const std::string& name) { zrpti::deleteOneMetric(metricDict, name); }
void Context::unregisterMetricDict() { zrpti::unregisterMetricDict(metricDict); }

// ---- Context: queries -------------------------------------------------------------

ZRptiResult Context::getNumMetrics(uint32_t* num) const {
  if (num == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  *num = static_cast<uint32_t>(conversion->metrics.nameToId.size());
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::deviceGetNumMetrics(int device, uint32_t* num) const {
  if (const ZRptiResult rc = checkDevice(device); rc != ZRPTI_SUCCESS) return rc;
  return getNumMetrics(num);
}

ZRptiResult Context::enumMetrics(size_t* sizeBytes, uint32_t* ids) const {
  if (sizeBytes == nullptr || ids == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  const auto& byName = conversion->metrics.nameToId;
  const size_t bytes = byName.size() * sizeof(uint32_t);
  // On success `*sizeBytes` is set to the bytes written; ids come out in name order.
  if (bytes > *sizeBytes) {
    ZRPTI_LOG(4, "Invalid parameter!\n");
    return ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT;
  }
  for (const auto& [name, id] : byName) *ids++ = id;
  *sizeBytes = bytes;
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::deviceEnumMetrics(int device, size_t* sizeBytes, uint32_t* ids) const {
  if (const ZRptiResult rc = checkDevice(device); rc != ZRPTI_SUCCESS) return rc;
  return enumMetrics(sizeBytes, ids);
}

ZRptiResult Context::metricGetIdFromName(int device, const char* name, uint32_t* id) const {
  if (const ZRptiResult rc = checkDevice(device); rc != ZRPTI_SUCCESS) return rc;
  if (name == nullptr || id == nullptr) {
    ZRPTI_LOG(4, "Invalid parameter!\n");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  const auto it = conversion->metrics.nameToId.find(name);
  if (it == conversion->metrics.nameToId.end()) {
    ZRPTI_LOG(4, "Invalid metric name!\n");
    return ZRPTI_ERROR_INVALID_METRIC_NAME;
  }
  *id = it->second;
  return ZRPTI_SUCCESS;
}

void Context::indexMetrics() {
  const auto& eventIds = conversion->events.nameToId;
  for (const auto& [name, id] : conversion->metrics.nameToId) {
    // The first name in name order with this id, as a scan by id finds it.
    auto [it, inserted] = metricById_.try_emplace(id);
    if (!inserted) continue;
    metric_entry_t& e = it->second;
    e.name = &name;
    if (const auto f = conversion->metrics.nameToExpr.find(name);
        f != conversion->metrics.nameToExpr.end())
      e.formula = &f->second;
    if (const auto c = gpti2ZrptiMetricMap.find(name); c != gpti2ZrptiMetricMap.end()) {
      e.catalogued = true;
      e.valueKind = c->second.valueKind;
    }
    const auto d = metricDict.find(name);
    // Plain entries are not ExprMetrics and yield null, leaving `metric` null.
    const auto* m = d == metricDict.end() ? nullptr : dynamic_cast<const ExprMetric*>(d->second);
    if (m == nullptr || m->expr == nullptr) continue;  // an internal error when asked
    bool complete = true;
    for (const auto& v : m->expr->vars()) {
      if (isSpecialName(v)) continue;
      const auto i = eventIds.find(v);
      if (i == eventIds.end()) {
        complete = false;
        break;
      }
      // Event names and ids are pushed in the formula's variable order, so the two lists stay
      // parallel.
      e.events.push_back(&v);
      e.eventIds.push_back(i->second);
    }
    // An incomplete formula keeps metric null, so findMetric later treats its id as an internal
    // error.
    if (complete) e.metric = m;
  }
}

ZRptiResult Context::metricGetEvents(uint32_t metric, std::vector<std::string>& events) const {
  const metric_entry_t* e = findMetric(*this, metric);
  if (e == nullptr) return ZRPTI_ERROR_INVALID_METRIC_ID;
  // Appends to `events` without clearing it first.
  for (const std::string* name : e->events) events.push_back(*name);
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::metricGetNumEvents(uint32_t metric, uint32_t* num) const {
  if (num == nullptr) {
    ZRPTI_LOG(4, "Invalid parameter!\n");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  const metric_entry_t* e = findMetric(*this, metric);
  if (e == nullptr) return ZRPTI_ERROR_INVALID_METRIC_ID;
  *num = static_cast<uint32_t>(e->events.size());
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::metricEnumEvents(uint32_t metric, size_t* sizeBytes,
                                      uint32_t* eventIds) const {
  if (sizeBytes == nullptr || eventIds == nullptr) {
    ZRPTI_LOG(4, "Invalid parameter!\n");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  const metric_entry_t* e = findMetric(*this, metric);
  if (e == nullptr) return ZRPTI_ERROR_INVALID_METRIC_ID;
  const size_t bytes = e->eventIds.size() * sizeof(uint32_t);
  if (bytes > *sizeBytes) {
    ZRPTI_LOG(4, "Invalid parameter!\n");
    return ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT;
  }
  // Ids are copied in the order of the metric's event list.
  std::copy(e->eventIds.begin(), e->eventIds.end(), eventIds);
  *sizeBytes = bytes;
  return ZRPTI_SUCCESS;
}

// ---- Context: values --------------------------------------------------------------

ZRptiResult Context::getMetricArgsValue(unsigned long count, const uint32_t* eventIds,
                                        const uint64_t* eventValues, const metric_entry_t& metric,
                                        unsigned long timeDuration, metric_args_t& args) const {
  for (size_t k = 0; k < metric.events.size(); ++k) {
    // Event names and ids are one to one in the catalogue, so the first id
    // whose event is the wanted one is the first equal id; an id that is no
    // event matches nothing.
    const uint32_t wanted = metric.eventIds[k];
    unsigned long i = 0;
    while (i < count && eventIds[i] != wanted) ++i;
    if (i == count) {
      ZRPTI_LOG(4, "The desired event id could not be found!\n");
      // A needed event absent from the caller's arrays is reported as an undersized parameter.
      return ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT;
    }
    if (eventValues[i] == kNotCollected) return ZRPTI_ERROR_INVALID_EVENT_VALUE;
    args.add(*metric.events[k], eventValues[i]);
  }
  for (const auto& [name, value] : constMetricParamMap) args.add(name, value);
  args.add(kTimeDuration, timeDuration);
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::metricGetValue(int device, uint32_t metric, size_t eventIdArraySizeBytes,
                                    const uint32_t* eventIdArray, size_t eventValueArraySizeBytes,
                                    const uint64_t* eventValueArray, unsigned long timeDuration,
                                    ZRpti_MetricValue* value) const {
  if (const ZRptiResult rc = checkDevice(device); rc != ZRPTI_SUCCESS) return rc;
  if (eventValueArray == nullptr || value == nullptr || eventIdArray == nullptr) {
    ZRPTI_LOG(4, "Invalid parameter!\n");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  // Both sizes are turned into element counts, and any trailing bytes are dropped. Example: 24
  // value bytes and 12 id bytes both give 3.
  const size_t n = eventValueArraySizeBytes / sizeof(uint64_t);
  if (n != eventIdArraySizeBytes / sizeof(uint32_t)) {
    ZRPTI_LOG(4, "Invalid parameter!\n");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  const metric_entry_t* found = findMetric(*this, metric);
  if (found == nullptr) return ZRPTI_ERROR_INVALID_METRIC_ID;
  const metric_entry_t& e = *found;
  metric_args_t args;
  if (const ZRptiResult rc =
          getMetricArgsValue(n, eventIdArray, eventValueArray, e, timeDuration, args);
      rc != ZRPTI_SUCCESS)
    return rc;

  double v = 0.0;
  try {
    // Evaluates the parsed tree, resolving each variable through `args`.
    v = e.metric->expr->root()->Eval(args);
  } catch (const div_zero_exception_t& ex) {
    ZRPTI_LOG(4,
              "catch error: %s. metric name: %s, metric id: %d, metric expr: %s, "
              "timeDuration:%lu\n",
              ex.what(), e.name->c_str(), static_cast<int>(metric),
              e.formula != nullptr ? e.formula->c_str() : "", timeDuration);
    // A division by zero with a zero TIME_DURATION is blamed on the caller's duration argument;
    // otherwise the value itself is invalid.
    return timeDuration != 0 ? ZRPTI_ERROR_INVALID_METRIC_VALUE : ZRPTI_ERROR_INVALID_PARAMETER;
  }
  // Only catalogued metrics have a value kind to write.
  if (!e.catalogued) ZRPTI_INTERNAL_ERROR();
  return writeMetricValue(e.valueKind, v, value);
}

}  // namespace zrpti

// ---- entry-point bodies -------------------------------------------------------------

ZRptiResult zrptiMetricGetNumPropertiesImpl() { return ZRPTI_SUCCESS; }

// Returns success without reading or writing anything.
ZRptiResult zrptiMetricEnumPropertiesImpl() { return ZRPTI_SUCCESS; }

// Returns success without computing a value.
ZRptiResult zrptiMetricGetValue2Impl() { return ZRPTI_SUCCESS; }
