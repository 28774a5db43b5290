// libFuzzer target for metric values: the bytes choose a metric (a catalogue
// metric or any id), an event-id array (the metric's own events, other
// events, ids that are no event), the values, the two array sizes (equal or
// not), null pointers, the device and the duration. The call must return one
// of its documented results, leave the value untouched on failure and write
// a level of the five on a utilisation metric. The arrays are allocated to
// exactly the sizes passed, so a read past them is a finding.
//
// Input layout (missing bytes read as 0):
//   [0] flags: bit 0 raw metric id, bit 1 invalid device, bits 2-4 null
//       ids / values / value, bit 5 sizes disagree, bit 6 zero duration
//   [1..4] metric: an index into the catalogue, or the raw id (bit 0)
//   [5..12] duration
//   [13] number of events n (mod 24)
//   then per event: 1 selector byte (a needed event, any event id, or a raw
//   u16 id from the next 2 bytes) and 8 value bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "counters/zrpti_conversion.h"
#include "counters/zrpti_metrics.h"
#include "counters/zrpti_profiler.h"
#include "fuzz_reader.h"

namespace {

using namespace zrpti;

using zrpti::testing::reader_t;

struct catalogue_t {
  std::vector<uint32_t> metricIds;
  std::vector<uint32_t> eventIds;
  catalogue_t() {
    for (const auto& [name, m] : gpti2ZrptiMetricMap) metricIds.push_back(m.id);
    for (const auto& [name, e] : gpti2ZrptiEventMap) eventIds.push_back(e.id);
  }
};

const catalogue_t& Catalogue() {
  static const catalogue_t c;
  return c;
}

bool IsMetricResult(ZRptiResult rc) {
  switch (rc) {
    case ZRPTI_SUCCESS:
    case ZRPTI_ERROR_INVALID_PARAMETER:
    case ZRPTI_ERROR_INVALID_DEVICE:
    case ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT:
    case ZRPTI_ERROR_INVALID_METRIC_ID:
    case ZRPTI_ERROR_INVALID_EVENT_VALUE:
    case ZRPTI_ERROR_INVALID_METRIC_VALUE:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const catalogue_t& cat = Catalogue();
  reader_t in(data, size);
  const uint8_t flags = in.take<uint8_t>();
  const uint32_t pick = in.take<uint32_t>();
  const uint32_t metric = (flags & 1) != 0 ? pick : cat.metricIds[pick % cat.metricIds.size()];
  const int32_t device = (flags & 2) != 0 ? 1 : 0;
  uint64_t duration = in.take<uint64_t>();
  if ((flags & 64) != 0) duration = 0;

  Context* ctx = Context::getInstance();
  // The metric's own events first, so that a selector can name them.
  std::vector<uint32_t> needed(32);
  size_t neededBytes = needed.size() * 4;
  if (ctx->metricEnumEvents(metric, &neededBytes, needed.data()) == ZRPTI_SUCCESS) {
    needed.resize(neededBytes / 4);
  } else {
    needed.clear();
  }

  const std::size_t n = in.take<uint8_t>() % 24;
  std::vector<uint32_t> ids;
  std::vector<uint64_t> values;
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t sel = in.take<uint8_t>();
    uint32_t id = 0;
    if (sel < 128 && !needed.empty()) {
      id = needed[sel % needed.size()];
    } else if (sel < 224) {
      id = cat.eventIds[sel % cat.eventIds.size()];
    } else {
      id = in.take<uint16_t>();
    }
    ids.push_back(id);
    values.push_back(in.take<uint64_t>());
  }
  size_t idBytes = ids.size() * 4;
  size_t valueBytes = values.size() * 8;
  if ((flags & 32) != 0) {
    // Sizes that disagree, or agree only after truncation; never beyond the
    // arrays, which keep exactly the elements the sizes name.
    if (!ids.empty()) {
      ids.pop_back();
      idBytes = ids.size() * 4 + 3;
    }
    valueBytes += 7;
  }
  // Exact-size copies: a read past the end is caught.
  std::unique_ptr<uint32_t[]> idArray(ids.empty() ? nullptr : new uint32_t[ids.size()]);
  std::unique_ptr<uint64_t[]> valueArray(values.empty() ? nullptr : new uint64_t[values.size()]);
  if (idArray) std::memcpy(idArray.get(), ids.data(), ids.size() * 4);
  if (valueArray) std::memcpy(valueArray.get(), values.data(), values.size() * 8);

  constexpr uint64_t kSentinel = 0x0123456789ABCDEFull;
  ZRpti_MetricValue value;
  std::memcpy(&value, &kSentinel, sizeof value);
  // What the export's body does: the Context's operation, arguments unchanged.
  const ZRptiResult rc =
      ctx->metricGetValue(device, metric, idBytes, (flags & 4) != 0 ? nullptr : idArray.get(),
                          valueBytes, (flags & 8) != 0 ? nullptr : valueArray.get(), duration,
                          (flags & 16) != 0 ? nullptr : &value);

  if (!IsMetricResult(rc)) __builtin_trap();
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  if (rc != ZRPTI_SUCCESS && bits != kSentinel) __builtin_trap();
  if (rc == ZRPTI_SUCCESS) {
    const std::string* name = nullptr;
    for (const auto& [n2, m] : gpti2ZrptiMetricMap) {
      if (m.id == metric) name = &n2;
    }
    if (name == nullptr) __builtin_trap();  // success for an id that is no metric
    if (gpti2ZrptiMetricMap.at(*name).valueKind == kMetricKindUtilization) {
      const int level = static_cast<int>(value.level);
      if (level != 0 && level != 2 && level != 5 && level != 8 && level != 10) __builtin_trap();
      if ((bits >> 32) != (kSentinel >> 32)) __builtin_trap();
    }
  }
  return 0;
}
