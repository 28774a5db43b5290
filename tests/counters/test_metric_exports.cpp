// The metric and topology exports: each gpti twin behaves as its zrpti name
// (same results, same outputs, same context), and the fixed entry points read
// nothing and build nothing, so called first they leave the runtime unasked.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "counters/zrpti_conversion.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_metrics.h"

namespace {

using zrpti::gpti2ZrptiEventMap;
using zrpti::gpti2ZrptiMetricMap;

// One call through a name, reported as the result followed by the bytes it
// wrote.
using call_t = std::function<std::vector<uint8_t>(bool twin)>;

template <typename T>
void Append(std::vector<uint8_t>& out, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// Each fixed entry point is called by its plain and its twin name with outputs preloaded with 7,
// 4, 9 and 5, so the checks after the loop show that no call wrote anything. Clearing the journal
// first lets a count of 0 show that no call reached the simulated runtime.
TEST(MetricExports, FixedEntryPointsBuildNothing) {
  zrsimJournalClear();
  uint32_t count = 7;
  size_t size = 4;
  uint32_t ids[1] = {9};
  ZRpti_MetricValue value{};
  value.asUint64 = 5;
  // The ternary picks between two function pointers, so each twin must have exactly the signature
  // of its zrpti name for this to compile.
  for (bool twin : {false, true}) {
    EXPECT_EQ((twin ? gptiMetricGetNumProperties : zrptiMetricGetNumProperties)(3, &count),
              ZRPTI_SUCCESS);
    EXPECT_EQ((twin ? gptiMetricEnumProperties : zrptiMetricEnumProperties)(3, &size, ids),
              ZRPTI_SUCCESS);
    EXPECT_EQ(
        (twin ? gptiMetricGetValue2 : zrptiMetricGetValue2)(0, 3, 4, ids, 8, nullptr, 1, &value),
        ZRPTI_SUCCESS);
  }
  // zrptiDeviceGetAttribute has no twin and gives the same result for a valid device with outputs
  // as for a negative device with null pointers.
  EXPECT_EQ(zrptiDeviceGetAttribute(0, 0, &size, ids), ZRPTI_ERROR_API_NOT_IMPLEMENTED);
  EXPECT_EQ(zrptiDeviceGetAttribute(-5, 99, nullptr, nullptr), ZRPTI_ERROR_API_NOT_IMPLEMENTED);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(ids[0], 9u);
  EXPECT_EQ(value.asUint64, 5u);
  EXPECT_EQ(zrsimJournalCount(), 0u);  // no context: the runtime was never asked
  EXPECT_EQ(zrsimProfilerCallCount(), 0u);
}

// Each lambda makes a fixed series of calls through either the plain or the twin names and records
// every result and output byte in call order. One vector comparison then covers return codes,
// counts, sizes and filled arrays together, including the failing calls.
TEST(MetricExports, TwinsActAlike) {
  // The id comes from the conversion map rather than from zrptiMetricGetIdFromName, so the metric
  // under test does not depend on the lookup calls being compared.
  const uint32_t metric = gpti2ZrptiMetricMap.at("dram_read_throughput").id;
  const call_t calls[] = {
      [](bool twin) {
        std::vector<uint8_t> out;
        uint32_t n = 0;
        Append(out, (twin ? gptiGetNumMetrics : zrptiGetNumMetrics)(&n));
        Append(out, n);
        return out;
      },
      [](bool twin) {
        std::vector<uint8_t> out;
        // 166 slots give 664 bytes. The second call passes 8 bytes, room for two ids, so the
        // too-small result is compared as well.
        uint32_t ids[166] = {};
        size_t size = sizeof ids;
        Append(out, (twin ? gptiEnumMetrics : zrptiEnumMetrics)(&size, ids));
        Append(out, size);
        Append(out, ids);
        size = 8;
        Append(out, (twin ? gptiEnumMetrics : zrptiEnumMetrics)(&size, ids));
        return out;
      },
      [](bool twin) {
        std::vector<uint8_t> out;
        uint32_t n = 0;
        // Device 2 is out of range, so the second call records the invalid-device result of both
        // names.
        Append(out, (twin ? gptiDeviceGetNumMetrics : zrptiDeviceGetNumMetrics)(0, &n));
        Append(out, n);
        Append(out, (twin ? gptiDeviceGetNumMetrics : zrptiDeviceGetNumMetrics)(2, &n));
        return out;
      },
      [](bool twin) {
        std::vector<uint8_t> out;
        uint32_t ids[166] = {};
        size_t size = sizeof ids;
        Append(out, (twin ? gptiDeviceEnumMetrics : zrptiDeviceEnumMetrics)(0, &size, ids));
        Append(out, ids);
        Append(out, (twin ? gptiDeviceEnumMetrics : zrptiDeviceEnumMetrics)(3, &size, ids));
        return out;
      },
      [](bool twin) {
        std::vector<uint8_t> out;
        uint32_t id = 0;
        // Both names decay to the same function pointer type, which lets auto hold either.
        auto f = twin ? gptiMetricGetIdFromName : zrptiMetricGetIdFromName;
        Append(out, f(0, "ipc", &id));
        Append(out, id);
        Append(out, f(0, "no_such_metric", &id));
        Append(out, f(0, nullptr, &id));
        return out;
      },
      [metric](bool twin) {
        std::vector<uint8_t> out;
        uint32_t n = 0;
        auto f = twin ? gptiMetricGetNumEvents : zrptiMetricGetNumEvents;
        Append(out, f(metric, &n));
        Append(out, n);
        Append(out, f(9999, &n));
        return out;
      },
      [metric](bool twin) {
        std::vector<uint8_t> out;
        // The second call sets size to 4 bytes, one id, which is too small for the two events of
        // dram_read_throughput.
        uint32_t ids[4] = {};
        size_t size = sizeof ids;
        auto f = twin ? gptiMetricEnumEvents : zrptiMetricEnumEvents;
        Append(out, f(metric, &size, ids));
        Append(out, size);
        Append(out, ids);
        size = 4;
        Append(out, f(metric, &size, ids));
        return out;
      },
      [metric](bool twin) {
        std::vector<uint8_t> out;
        uint32_t ids[2] = {gpti2ZrptiEventMap.at("fb_subp0_read_sectors").id,
                           gpti2ZrptiEventMap.at("fb_subp1_read_sectors").id};
        uint64_t values[2] = {10, 22};
        ZRpti_MetricValue v{};
        auto f = twin ? gptiMetricGetValue : zrptiMetricGetValue;
        // The sizes are byte counts. The later calls repeat the query with a zero duration and
        // then with 4 id bytes, which is one id, so the second event is missing; only their result
        // codes are recorded.
        Append(out, f(0, metric, sizeof ids, ids, sizeof values, values, 4, &v));
        Append(out, v.asUint64);
        Append(out, f(0, metric, sizeof ids, ids, sizeof values, values, 0, &v));
        Append(out, f(0, metric, 4, ids, sizeof values, values, 4, &v));
        return out;
      },
  };
  int index = 0;
  for (const call_t& call : calls) {
    SCOPED_TRACE(index++);
    const auto plain = call(false);
    const auto twin = call(true);
    EXPECT_EQ(plain, twin);
    // Every lambda appends a result code first, so the first bytes of each record are read back as
    // a ZRptiResult.
    ZRptiResult first;
    std::memcpy(&first, plain.data(), sizeof first);
    EXPECT_EQ(first, ZRPTI_SUCCESS);  // each case starts with a call that succeeds
  }
}

// These topology names are called only through zrpti: domain 2 reports 8 DPC ids, domain 9 is
// refused, and the chip name comes back as "zr100" unless the params pointer is null.
TEST(MetricExports, TopologyNamesHaveNoTwinsAndReadTheSameContext) {
  uint8_t count = 0;
  uint8_t ids[8] = {};
  EXPECT_EQ(zrptiGetAttribute(2, ZRPTI_XCORE_ATTRIBUTE_DPC_IDS, &count, ids), ZRPTI_SUCCESS);
  EXPECT_EQ(count, 8);
  EXPECT_EQ(zrptiGetAttribute(9, ZRPTI_XCORE_ATTRIBUTE_DPC_IDS, &count, ids),
            ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID);
  ZRpti_Device_GetChipName_Params p{};
  EXPECT_EQ(zrptiDeviceGetChipName(&p), ZRPTI_SUCCESS);
  EXPECT_STREQ(p.chipName, "zr100");
  EXPECT_EQ(zrptiDeviceGetChipName(nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
}

}  // namespace
