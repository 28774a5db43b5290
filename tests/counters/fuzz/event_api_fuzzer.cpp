// libFuzzer target for the event API: the bytes are a sequence of group,
// set, attribute, mode and launch calls on the counter context, with handles
// that may be stale, ids that may be no event, sizes that may be short or
// near 2^64 and pointers that may be null. Every call must return without a
// sanitizer finding, and a refused read must leave its outputs as they were;
// replay launches run the stand-in's hook protocol, so the hooks are called
// through their exact types. Each input starts from a reset stand-in and ends
// with every group and set released.
//
// Input layout (missing bytes read as 0): a run of operations, each one
// opcode byte followed by its operand bytes (see runOne).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "counters/zrpti_conversion.h"
#include "counters/zrpti_events.h"
#include "counters/zrpti_profiler.h"
#include "fuzz_reader.h"
#include "zrplatform/zrsim.h"

namespace {

using namespace zrpti;

using zrpti::testing::reader_t;

constexpr size_t kSlots = 4;
constexpr int kMaxOps = 64;

struct fuzz_state_t {
  ZRpti_EventGroup groups[kSlots] = {};
  std::vector<ZRpti_EventGroupSets*> sets;  // live records, oldest first
};

std::vector<uint32_t> EventIds() {
  std::vector<uint32_t> ids;
  for (const auto& [name, e] : gpti2ZrptiEventMap) ids.push_back(e.id);
  return ids;
}

std::vector<uint32_t> MetricIds() {
  std::vector<uint32_t> ids;
  for (const auto& [name, m] : gpti2ZrptiMetricMap) ids.push_back(m.id);
  return ids;
}

// A catalogue event (most of the time) or any small id.
uint32_t TakeEvent(reader_t& in) {
  static const std::vector<uint32_t> ids = EventIds();
  const uint8_t b = in.take<uint8_t>();
  return b < 0xF0 ? ids[b % ids.size()] : in.take<uint8_t>();
}

ZRctx_st* TakeContext(reader_t& in) {
  return reinterpret_cast<ZRctx_st*>(uintptr_t{0x1000} * (1 + in.take<uint8_t>() % 2));
}

// A byte size: exact for n items of `unit` bytes, or short, or 0.
size_t TakeSize(reader_t& in, size_t n, size_t unit) {
  const uint8_t b = in.take<uint8_t>();
  if (b < 0xC0) return n * unit;
  if (b < 0xE0) return n * unit == 0 ? 0 : n * unit - 1;
  return 0;
}

// A size near 2^64: 2^64 - 1 - b, or 2^63 + 4b (an ids size whose product
// with 8 and an instance count wraps to a small multiple of b).
size_t TakeHugeSize(reader_t& in) {
  const uint8_t b = in.take<uint8_t>();
  return (b & 1) != 0 ? SIZE_MAX - (b >> 1) : (size_t{1} << 63) + 4 * static_cast<size_t>(b >> 1);
}

constexpr uint64_t kUnwritten = 0xDEADBEEFDEADBEEFull;
constexpr size_t kUnreadCount = 77;

// values[from ..] still hold kUnwritten, and `outputs` (the sizes and counts
// the call must have left or set) holds.
void expectUnwritten(const std::vector<uint64_t>& values, size_t from, bool outputs) {
  if (!outputs) __builtin_trap();
  for (size_t i = from; i < values.size(); ++i)
    if (values[i] != kUnwritten) __builtin_trap();
}

void runOne(Context& c, fuzz_state_t& s, reader_t& in) {
  const uint8_t op = in.take<uint8_t>();
  ZRpti_EventGroup& slot = s.groups[in.take<uint8_t>() % kSlots];
  switch (op % 20) {
    case 0:
      c.eventGroupCreate(TakeContext(in), &slot, in.take<uint8_t>() % 8 == 0 ? 1 : 0);
      break;
    case 1:
      c.eventGroupAddEvent(slot, TakeEvent(in));
      break;
    case 2:
      c.eventGroupRemoveEvent(slot, TakeEvent(in));
      break;
    case 3:
      c.eventGroupRemoveAllEvents(slot);
      break;
    case 4:
      c.enableEventGroup(slot);
      break;
    case 5:
      c.disableEventGroup(slot);
      break;
    case 6:
      c.eventGroupDestroy(slot);  // the slot keeps the (maybe stale) handle
      break;
    case 7: {
      std::vector<uint64_t> values(in.take<uint8_t>() % 40, kUnwritten);
      const size_t given = TakeSize(in, values.size(), 8);
      size_t size = given;
      const uint32_t id = TakeEvent(in);
      const ZRptiResult r =
          c.readEvent(slot, static_cast<ZRpti_ReadEventFlags>(in.take<uint8_t>() % 8 == 0), id,
                      &size, values.data());
      if (r != ZRPTI_SUCCESS) expectUnwritten(values, 0, size == given);
      break;
    }
    case 8: {
      std::vector<uint32_t> ids(in.take<uint8_t>() % 5);
      for (auto& id : ids) id = TakeEvent(in);
      std::vector<uint64_t> values(in.take<uint8_t>() % 80);
      size_t size = TakeSize(in, values.size(), 8);
      size_t idsSize = TakeSize(in, ids.size(), 4);
      // Sizes near 2^64, one at a time, the other one true. An ids size that
      // large is refused whatever the instance count: its product with 8
      // alone passes the buffer. A value size that large is a buffer the
      // caller claims: it is made to hold the most a read can write.
      const uint8_t huge = in.take<uint8_t>();
      if (huge % 4 == 1) idsSize = TakeHugeSize(in);
      if (huge % 4 == 2) {
        values.resize(std::max(values.size(), size_t{255} * ids.size()));
        size = TakeHugeSize(in);
      }
      std::fill(values.begin(), values.end(), kUnwritten);
      const size_t given = size;
      const size_t givenIds = idsSize;
      size_t numRead = kUnreadCount;
      const ZRptiResult r = c.readAllEvent(slot, ZRPTI_EVENT_READ_FLAG_NONE, &size, values.data(),
                                           &idsSize, ids.data(), &numRead);
      if (idsSize != givenIds) __builtin_trap();  // an input only
      if (r != ZRPTI_SUCCESS) {
        // A refused read writes nothing.
        expectUnwritten(values, 0, size == given && numRead == kUnreadCount);
      } else {
        // All asked for, and nothing past the bytes reported.
        if (numRead != givenIds / 4 || size % 8 != 0 || size > given) __builtin_trap();
        expectUnwritten(values, size / 8, true);
      }
      break;
    }
    case 9: {
      std::vector<uint8_t> value(in.take<uint8_t>() % 32);
      size_t size = value.size();
      c.attribute->getEventGroupAttribute(
          slot, static_cast<ZRpti_EventGroupAttribute>(in.take<uint8_t>() % 9), &size,
          value.data());
      break;
    }
    case 10: {
      uint32_t v = in.take<uint8_t>() % 3;
      c.attribute->setEventGroupAttribute(
          slot, static_cast<ZRpti_EventGroupAttribute>(in.take<uint8_t>() % 4),
          in.take<uint8_t>() % 5, &v);
      break;
    }
    case 11: {
      std::vector<uint32_t> ids(in.take<uint8_t>() % 12);
      for (auto& id : ids) id = TakeEvent(in);
      ZRctx_st* ctx = TakeContext(in);
      ZRpti_EventGroupSets* made = nullptr;
      if (c.createEventGroupSets(ctx, 4 * ids.size(), ids.data(), &made) == ZRPTI_SUCCESS)
        s.sets.push_back(made);
      break;
    }
    case 12:
    case 13: {
      if (s.sets.empty()) break;
      ZRpti_EventGroupSets* r = s.sets[in.take<uint8_t>() % s.sets.size()];
      ZRpti_EventGroupSet* set = &r->sets[in.take<uint8_t>() % r->numSets];
      if (op % 20 == 12) {
        c.enableEventGroupSet(set);
      } else {
        c.disableEventGroupSet(set);
      }
      break;
    }
    case 14: {
      if (s.sets.empty()) break;
      const size_t i = in.take<uint8_t>() % s.sets.size();
      if (c.destroyEventGroupSets(s.sets[i]) == ZRPTI_SUCCESS) s.sets.erase(s.sets.begin() + i);
      break;
    }
    case 15:
      c.setEventCollectionMode(TakeContext(in),
                               static_cast<ZRpti_EventCollectionMode>(in.take<uint8_t>() % 3));
      break;
    case 16:
      c.enableKernelReplayMode(TakeContext(in));
      break;
    case 17:
      c.disableKernelReplayMode(TakeContext(in));
      break;
    case 18:
      zrsimLaunchKernel(TakeContext(in), "fuzz", 1 + in.take<uint8_t>() % 4);
      break;
    default: {
      c.resetAllEvent(slot);
      std::vector<uint8_t> value(in.take<uint8_t>() % 16);
      size_t size = value.size();
      const uint32_t id = TakeEvent(in);
      c.attribute->getEventAttribute(id, static_cast<ZRpti_EventAttribute>(in.take<uint8_t>() % 7),
                                     &size, value.data());
      size = value.size();
      c.attribute->getDeviceEventDomainAttribute(
          0, in.take<uint8_t>() % 10,
          static_cast<ZRpti_EventDomainAttribute>(in.take<uint8_t>() % 6), &size, value.data());
      static const std::vector<uint32_t> metrics = MetricIds();
      uint32_t m[2] = {metrics[in.take<uint8_t>() % metrics.size()],
                       metrics[in.take<uint8_t>() % metrics.size()]};
      ZRpti_EventGroupSets* made = nullptr;
      if (c.metricCreateEventGroupSets(TakeContext(in), sizeof m, m, &made) == ZRPTI_SUCCESS)
        s.sets.push_back(made);
      break;
    }
  }
}

// Back to no group, no set, no replay.
void releaseAll(Context& c, fuzz_state_t& s) {
  for (uintptr_t i = 1; i <= 2; ++i)
    c.disableKernelReplayMode(reinterpret_cast<ZRctx_st*>(0x1000 * i));
  std::vector<Group*> live;
  {
    std::lock_guard<std::mutex> lock(c.groupsMutex);
    for (const auto& g : c.groups) live.push_back(g.get());
  }
  for (Group* g : live) c.disableHeldGroup(g, c.findGroup(g));
  for (ZRpti_EventGroupSets* r : s.sets) c.destroyEventGroupSets(r);
  for (Group* g : live) c.eventGroupDestroy(g);
  // Mode placeholders and replay flags too, so each input starts alike.
  std::lock_guard<std::mutex> lock(c.groupsMutex);
  c.kernelReplay.clear();
  std::erase_if(c.contextTable, [](const auto& e) { return e.second.second == nullptr; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  zrsimReset();
  zrsimJournalEnable(0);
  Context& c = *Context::getInstance();
  fuzz_state_t s;
  reader_t in(data, size);
  for (int n = 0; n < kMaxOps && !in.done(); ++n) runOne(c, s, in);
  releaseAll(c, s);
  std::lock_guard<std::mutex> lock(c.groupsMutex);
  if (!c.groups.empty() || !c.groupSetTable.empty()) __builtin_trap();  // something leaked
  return 0;
}
