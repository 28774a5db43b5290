// Drives one range-profiling session through the public entry points, and
// reads the counter-data image back the way a client must: zero the buffer
// first, then parse up to the first zero tag.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "counters/zrpti_profiler.h"
#include "profiler/zrpti_protobuf.pb.h"
#include "profiler_blocks_testing.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_profiler.h"

namespace zrpti::testing {

// A zeroed heap image of exactly `size` bytes with a header written by
// initialise, so the byte after the header is zero.
inline std::unique_ptr<exact_alloc_t> headerImage(uint64_t size, uint32_t ranges = 10,
                                                  uint32_t nodes = 10, uint32_t nameLength = 256) {
  // The allocation starts filled with 0xA5 from exact_alloc_t; zeroing all of it leaves zeros
  // after whatever header initialise writes, and decodeImage depends on that to stop at the first
  // zero tag instead of parsing 0xA5 bytes.
  auto image = std::make_unique<exact_alloc_t>(size);
  std::memset(image->data(), 0, size);
  // Both options and b stay alive until the function returns, so the pointer stored in b->options
  // is still valid during the initialise call.
  options_t options(ranges, nodes, nameLength);
  heap_block_t<ZRpti_Profiler_CounterDataImage_Initialize_Params> b(
      ZRPTI_PROFILER_COUNTER_DATA_IMAGE_INITIALIZE_PARAMS_SIZE);
  b->options = options.get();
  b->counterDataImageSize = size;
  b->counterDataImage = image->data();
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void; on failure the image is still returned, zeroed but without a header.
  EXPECT_EQ(zrptiProfilerCounterDataImageInitialize(b.get()), ZRPTI_SUCCESS);
  return image;
}

// Fields not assigned here still hold the 0xA5 fill from exact_alloc_t; only structSize, set by
// heap_block_t, and the six assigned fields carry chosen values.
inline ZRptiResult beginSession(uint8_t* image, uint64_t size, ZRpti_ProfilerRange range,
                                ZRpti_ProfilerReplayMode replay, uint64_t maxRanges = 100,
                                uint64_t maxLaunches = 100) {
  heap_block_t<ZRpti_Profiler_BeginSession_Params> b(ZRPTI_PROFILER_BEGIN_SESSION_PARAMS_SIZE);
  b->counterDataImageSize = size;
  b->counterDataImage = image;
  b->range = range;
  b->replayMode = replay;
  b->maxRangesPerPass = maxRanges;
  b->maxLaunchesPerPass = maxLaunches;
  return zrptiProfilerBeginSession(b.get());
}

// One group: its domain and counter ids (named c<id>).
struct group_def_t {
  uint32_t domain;
  std::vector<uint32_t> ids;
};
using config_def_t = std::vector<std::vector<group_def_t>>;  // set i = pass i

// Each inner vector becomes one event group set, in order. For example, {{{2, {1, 3}}}} gives one
// set with one group in domain 2 and counters c1 and c3. Every group gets dpcIdMask 255.
inline std::string configBytes(const config_def_t& def) {
  pbEventGroupSets sets;
  for (const auto& pass : def) {
    pbEventGroupSet* set = sets.add_eventgroupsets();
    for (const group_def_t& g : pass) {
      pbEventGroup* group = set->add_eventgroups();
      group->set_dpcidmask(255);
      group->set_domainid(g.domain);
      for (uint32_t id : g.ids) {
        pbCounter* c = group->add_counters();
        c->set_eventid(id);
        c->set_eventname("c" + std::to_string(id));
      }
    }
  }
  return sets.SerializeAsString();
}

inline ZRptiResult setConfig(const std::string& bytes, uint16_t minLevel = 1,
                             uint16_t numLevels = 1) {
  heap_block_t<ZRpti_Profiler_SetConfig_Params> b(ZRPTI_PROFILER_SET_CONFIG_PARAMS_SIZE);
  // The block only points into the caller's string, so that string must outlive the call.
  b->config = reinterpret_cast<const uint8_t*>(bytes.data());
  b->configSize = bytes.size();
  b->minNestingLevel = minLevel;
  b->numNestingLevels = numLevels;
  return zrptiProfilerSetConfig(b.get());
}

// For blocks whose only meaningful input is structSize: the block is built at the given size and
// passed on unchanged, with every other byte left as 0xA5.
template <typename Block, ZRptiResult (*Fn)(Block*)>
ZRptiResult callPlain(uint64_t size) {
  heap_block_t<Block> b(size);
  return Fn(b.get());
}

inline ZRptiResult unsetConfig() {
  return callPlain<ZRpti_Profiler_UnsetConfig_Params, zrptiProfilerUnsetConfig>(
      ZRPTI_PROFILER_UNSET_CONFIG_PARAMS_SIZE);
}
inline ZRptiResult enableProfiling() {
  return callPlain<ZRpti_Profiler_EnableProfiling_Params, zrptiProfilerEnableProfiling>(
      ZRPTI_PROFILER_ENABLE_PROFILING_PARAMS_SIZE);
}
inline ZRptiResult disableProfiling() {
  return callPlain<ZRpti_Profiler_DisableProfiling_Params, zrptiProfilerDisableProfiling>(
      ZRPTI_PROFILER_DISABLE_PROFILING_PARAMS_SIZE);
}
inline ZRptiResult beginPass() {
  return callPlain<ZRpti_Profiler_BeginPass_Params, zrptiProfilerBeginPass>(
      ZRPTI_PROFILER_BEGIN_PASS_PARAMS_SIZE);
}
inline ZRptiResult popRange() {
  return callPlain<ZRpti_Profiler_PopRange_Params, zrptiProfilerPopRange>(
      ZRPTI_PROFILER_POP_RANGE_PARAMS_SIZE);
}
inline ZRptiResult endSession() {
  return callPlain<ZRpti_Profiler_EndSession_Params, zrptiProfilerEndSession>(
      ZRPTI_PROFILER_END_SESSION_PARAMS_SIZE);
}

struct end_pass_t {
  ZRptiResult rc;
  int64_t passIndex;
  uint8_t allSubmitted;
};
inline end_pass_t endPass() {
  heap_block_t<ZRpti_Profiler_EndPass_Params> b(ZRPTI_PROFILER_END_PASS_PARAMS_SIZE);
  const ZRptiResult rc = zrptiProfilerEndPass(b.get());
  // The outputs are read before b goes out of scope, because its allocation is freed on return.
  return {rc, b->passIndex, b->allPassesSubmitted};
}

struct collected_t {
  ZRptiResult rc;
  // one and all copy onePassCollected and allPassesCollected; zero24 and zero32 show what the call
  // left in those fields.
  uint8_t one;
  uint8_t all;
  uint64_t zero24;
  uint64_t zero32;
};
inline collected_t isPassCollected() {
  heap_block_t<ZRpti_Profiler_IsPassCollected_Params> b(
      ZRPTI_PROFILER_IS_PASS_COLLECTED_PARAMS_SIZE);
  // Everything after the 8-byte structSize is overwritten with 0x5A, so any output field the call
  // leaves untouched reads back as 0x5A bytes rather than the 0xA5 fill.
  std::memset(reinterpret_cast<uint8_t*>(b.get()) + 8, 0x5A,
              ZRPTI_PROFILER_IS_PASS_COLLECTED_PARAMS_SIZE - 8);
  const ZRptiResult rc = zrptiProfilerIsPassCollected(b.get());
  return {rc, b->onePassCollected, b->allPassesCollected, b->zero24, b->zero32};
}

inline ZRptiResult pushRange(const char* name, uint64_t length = 0) {
  heap_block_t<ZRpti_Profiler_PushRange_Params> b(ZRPTI_PROFILER_PUSH_RANGE_PARAMS_SIZE);
  b->rangeName = name;
  b->rangeNameLength = length;
  return zrptiProfilerPushRange(b.get());
}

inline ZRptiResult readOut(uint64_t* size) {
  heap_block_t<ZRpti_Profiler_GetProfiling_Params> b(ZRPTI_PROFILER_GET_PROFILING_PARAMS_SIZE);
  // The library reports the size through this pointer, which points at the caller's variable.
  b->counterDataSizeOut = size;
  return zrptiProfilerProfilingGet(b.get());
}

// The message from the first byte up to the first zero tag (or the end).
inline pbCounterDataImage decodeImage(const uint8_t* data, uint64_t size) {
  pbCounterDataImage image;
  google::protobuf::io::CodedInputStream in(data, static_cast<int>(size));
  // MergePartialFromCodedStream stops at a zero tag without failing and does not check required
  // fields. That is why the image must be zeroed first.
  EXPECT_TRUE(image.MergePartialFromCodedStream(&in));
  return image;
}

// Ranges by name; each group image by domain.
using decoded_t = std::map<std::string, std::map<uint32_t, pbEventGroupDataImage>>;
// Duplicates overwrite: if two ranges share a name, or one range has two groups in the same
// domain, only the last one read is kept.
inline decoded_t byName(const pbCounterDataImage& image) {
  decoded_t out;
  for (const pbRangeDataImage& r : image.rangedataimages())
    for (const pbEventGroupDataImage& g : r.eventgroupdataimage())
      out[r.rangename()][g.domainid()] = g;
  return out;
}

// The DPC ids and instance count the library finds for a domain.
struct domain_hw_t {
  std::vector<uint8_t> dpcIds;
  uint8_t instances = 0;
};
inline domain_hw_t domainHw(uint32_t domain) {
  uint8_t ids[8] = {};
  uint8_t count = 8;
  Context* ctx = Context::getInstance();
  // count goes in as the capacity of ids, which is 8. Only the first count entries, as count
  // stands after the call, are kept.
  ctx->getXcoreAttribute(domain, ZRPTI_XCORE_ATTRIBUTE_DPC_IDS, &count, ids);
  domain_hw_t hw;
  hw.dpcIds.assign(ids, ids + count);
  uint8_t one = 1;
  ctx->getXcoreAttribute(domain, ZRPTI_XCORE_ATTRIBUTE_BOUND_INSTANCE_COUNT, &one, &hw.instances);
  return hw;
}

// What `ticks` of work adds to one counter in the stand-in.
inline uint64_t growth(uint64_t ticks, uint32_t counterId, uint32_t dpcId, uint32_t instance) {
  // For example, 10 ticks on counter 3, instance 1, DPC id 2 gives 10 * (1 + 3 + 16 + 512) = 5320.
  return ticks * (1 + counterId + 16 * instance + 256 * dpcId);
}

// The values a group image must hold after `ticks` of measured work.
inline std::vector<uint64_t> expectedValues(uint32_t domain, const std::vector<uint32_t>& ids,
                                            uint64_t ticks) {
  const domain_hw_t hw = domainHw(domain);
  std::vector<uint64_t> out;
  // The order is DPC id outermost, then instance, then counter id. With two DPC ids, two instances
  // and ids {1, 3}, this gives 8 values, and the group image must list them in that same order.
  for (uint8_t d : hw.dpcIds)
    for (uint32_t i = 0; i < hw.instances; ++i)
      for (uint32_t id : ids) out.push_back(growth(ticks, id, d, i));
  // The result is empty if the domain reports no DPC ids, reports zero instances, or ids is empty.
  EXPECT_FALSE(out.empty()) << "domain " << domain << " has no counters to compare";
  return out;
}

inline std::vector<uint64_t> valuesOf(const pbEventGroupDataImage& g) {
  // Copies the repeated value field so it can be compared directly with expectedValues.
  return {g.value().begin(), g.value().end()};
}

}  // namespace zrpti::testing
