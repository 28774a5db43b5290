// libFuzzer target for the image schema and the session-free range-profiler
// entry points. Anything else than the checks below passing (a crash, a
// sanitizer report, a trap) is a finding.
//
// 1. The input is parsed as each of the nine messages. Whatever parses must
//    serialise to exactly its encoded size, refuse an array one byte short,
//    and parse back into a message that serialises to the same bytes (unknown
//    fields included). A failed parse must leave nothing behind that crashes
//    a later serialise.
// 2. The input is the counter-data prefix of calculate-size: 999 exactly when
//    it does not parse, a size written only on success.
// 3. The input's last 12 bytes (missing bytes read as 0) fill the image
//    options and the blocks of the other session-free entry points:
//      [0] flags: bit 0 options structSize 48, bit 1 null prefix, bit 2 block
//          sizes off by [7] % 3 - 1, bit 3 copy the availability image, bit 4
//          a huge node count, bit 5 a wide maxNumRanges
//      [1] maxNumRanges  [2] maxNumRangeTreeNodes  [3..4] maxRangeNameLength
//      [5] image buffer size % 24  [6] device (signed)  [7] size delta
//      [8..11] the wide maxNumRanges
//    Every block and buffer sits in an allocation of exactly its size.
// 4. A session: the input's first byte picks the modes (bits 0-2) and whether
//    the input itself is the image header (bit 3; else an initialised header
//    from [1] ranges and [2] nodes). Begin-session gives 999 exactly when the
//    header bytes up to the first zero do not parse; set-config with the input
//    as the config gives 1 exactly when it does not parse. Then up to 64
//    bytes from [3] on drive push (a name of the input's bytes), pop,
//    end-pass, read-out, a kernel launch, enable, disable and set/unset-config;
//    every result is one the call may give, a read-out's length lies within
//    the image and parses. End-session gives 0 or 1 (image too small), and
//    afterwards there is no session.

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "counters/zrpti_profiler.h"
#include "profiler/zrpti_profiler_range.h"
#include "profiler/zrpti_protobuf.pb.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_profiler.h"

namespace {

namespace pb = google::protobuf;

pb::Message const* const kMessages[] = {
    &zrpti::pbCounter::default_instance(),
    &zrpti::pbEventGroup::default_instance(),
    &zrpti::pbEventGroupSet::default_instance(),
    &zrpti::pbEventGroupSets::default_instance(),
    &zrpti::pbEventGroupDataImage::default_instance(),
    &zrpti::pbRangeDataImage::default_instance(),
    &zrpti::pbCounterDataImage::default_instance(),
    &zrpti::pbEventGroupDataPrefix::default_instance(),
    &zrpti::pbCounterDataPrefix::default_instance(),
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string Encode(pb::Message const& m) {
  std::size_t const size = m.ByteSizeLong();
  Check(size <= static_cast<std::size_t>(INT32_MAX));
  std::string bytes(size, '\0');
  Check(m.SerializeToArray(bytes.data(), static_cast<int>(size)));
  if (size > 0) {
    // The initialise path relies on a short array failing the call.
    std::string shorter(size - 1, '\0');
    Check(!m.SerializeToArray(shorter.data(), static_cast<int>(size - 1)));
  }
  return bytes;
}

void RoundTrip(pb::Message const& prototype, uint8_t const* data, int size) {
  std::unique_ptr<pb::Message> first(prototype.New());
  if (!first->ParseFromArray(data, size)) {
    // Whatever a failed parse left must still encode without harm.
    std::string rest(first->ByteSizeLong(), '\0');
    (void)first->SerializeToArray(rest.data(), static_cast<int>(rest.size()));
    return;
  }
  std::string const encoded = Encode(*first);

  std::unique_ptr<pb::Message> second(prototype.New());
  Check(second->ParseFromArray(encoded.data(), static_cast<int>(encoded.size())));
  Check(Encode(*second) == encoded);
}

// The entry points as their export rows call them: the Context's method, or
// the Impl that builds no Context.
zrpti::Context& Ctx() { return *zrpti::Context::getInstance(); }

// `size` bytes (at least one) of 0xA5 in an allocation of exactly that size.
class exact_t {
 public:
  explicit exact_t(std::size_t size)
      : size_(size), p_(static_cast<uint8_t*>(std::malloc(size + !size))) {
    std::memset(p_, 0xA5, size + !size);
  }
  ~exact_t() { std::free(p_); }
  exact_t(exact_t const&) = delete;
  exact_t& operator=(exact_t const&) = delete;
  uint8_t* data() const { return p_; }
  template <typename Block>
  Block* as() const {
    return reinterpret_cast<Block*>(p_);
  }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(p_, p_ + size_); }

 private:
  std::size_t size_;
  uint8_t* p_;
};

struct params_t {
  uint8_t flags = 0, ranges = 0, nodes = 0, imageSize = 0, delta = 0;
  int8_t device = 0;
  uint16_t nameLength = 0;
  uint32_t wideRanges = 0;

  params_t(uint8_t const* data, std::size_t size) {
    uint8_t tail[12] = {};
    std::size_t const n = size < sizeof tail ? size : sizeof tail;
    if (n > 0) std::memcpy(tail, data + size - n, n);
    flags = tail[0];
    ranges = tail[1];
    nodes = tail[2];
    nameLength = static_cast<uint16_t>(tail[3] | tail[4] << 8);
    imageSize = tail[5] % 24;
    device = static_cast<int8_t>(tail[6]);
    delta = tail[7];
    std::memcpy(&wideRanges, tail + 8, sizeof wideRanges);
  }
  // A block's structSize: its fixed size, or one off when the flags say so.
  std::size_t blockSize(std::size_t fixed) const {
    return (flags & 4) ? fixed + delta % 3 - 1 : fixed;
  }
};

// The options block (44 bytes; structSize 48 when flag 0) over the input as
// the prefix.
struct options_t {
  exact_t block{ZRPTI_PROFILER_COUNTER_DATA_IMAGE_OPTIONS_SIZE};
  options_t(params_t const& p, uint8_t const* prefix, std::size_t size) {
    auto* o = block.as<ZRpti_Profiler_CounterDataImageOptions>();
    o->structSize = (p.flags & 1) ? 48 : ZRPTI_PROFILER_COUNTER_DATA_IMAGE_OPTIONS_SIZE;
    o->counterDataPrefix = (p.flags & 2) ? nullptr : prefix;
    o->counterDataPrefixSize = size;
    o->maxNumRanges = (p.flags & 32) ? p.wideRanges : p.ranges;
    o->maxNumRangeTreeNodes = (p.flags & 16) ? 0xFFFFFFFFu : p.nodes;
    o->maxRangeNameLength = p.nameLength;
  }
  ZRpti_Profiler_CounterDataImageOptions const* get() const {
    return block.as<ZRpti_Profiler_CounterDataImageOptions>();
  }
};

void CalculateSize(params_t const& p, uint8_t const* data, std::size_t size) {
  // A copy in an exact allocation, so a read past the prefix is reported.
  exact_t prefix(size);
  if (size > 0) std::memcpy(prefix.data(), data, size);
  options_t options(p, prefix.data(), size);
  auto const* o = options.get();
  exact_t block(ZRPTI_PROFILER_COUNTER_DATA_IMAGE_CALCULATE_SIZE_PARAMS_SIZE);
  auto* b = block.as<ZRpti_Profiler_CounterDataImage_CalculateSize_Params>();
  b->structSize = ZRPTI_PROFILER_COUNTER_DATA_IMAGE_CALCULATE_SIZE_PARAMS_SIZE;
  b->options = o;
  b->counterDataImageSize = 0xDDDDDDDDDDDDDDDDull;
  ZRptiResult const rc = Ctx().calculateDataSize(b);

  bool const optionsOk = o->structSize == ZRPTI_PROFILER_COUNTER_DATA_IMAGE_OPTIONS_SIZE;
  bool const nullPrefix = o->counterDataPrefix == nullptr && size != 0;
  zrpti::pbCounterDataPrefix parsed;
  bool const parses = parsed.ParseFromArray(data, static_cast<int>(size));
  if (!optionsOk || nullPrefix) {
    Check(rc == ZRPTI_ERROR_INVALID_PARAMETER);
  } else {
    Check((rc == ZRPTI_ERROR_UNKNOWN) == !parses);
    Check(rc == ZRPTI_SUCCESS || rc == ZRPTI_ERROR_INVALID_PARAMETER || rc == ZRPTI_ERROR_UNKNOWN);
    if (rc == ZRPTI_SUCCESS) {
      Check(o->maxNumRanges != 0 && o->maxNumRanges <= o->maxNumRangeTreeNodes);
      // At least the names and 12 bytes per group, per node.
      unsigned __int128 const floor =
          static_cast<unsigned __int128>(o->maxNumRangeTreeNodes) *
              (o->maxRangeNameLength + 12u * parsed.eventgroupdataprefixs_size()) +
          12;
      Check(b->counterDataImageSize >= floor);
    }
  }
  if (rc != ZRPTI_SUCCESS) Check(b->counterDataImageSize == 0xDDDDDDDDDDDDDDDDull);
}

void InitializeImage(params_t const& p, uint8_t const* data, std::size_t size) {
  options_t options(p, data, size);
  auto const* o = options.get();
  exact_t image(p.imageSize);
  std::vector<uint8_t> const before = image.bytes();
  exact_t block(ZRPTI_PROFILER_COUNTER_DATA_IMAGE_INITIALIZE_PARAMS_SIZE);
  auto* b = block.as<ZRpti_Profiler_CounterDataImage_Initialize_Params>();
  b->structSize = ZRPTI_PROFILER_COUNTER_DATA_IMAGE_INITIALIZE_PARAMS_SIZE;
  b->options = o;
  b->counterDataImageSize = p.imageSize;
  b->counterDataImage = image.data();
  ZRptiResult const rc = Ctx().counterDataImageInit(b);

  zrpti::pbCounterDataImage header;
  header.set_maxnumranges(o->maxNumRanges);
  header.set_maxnumrangetreenodes(o->maxNumRangeTreeNodes);
  header.set_maxrangenamelength(o->maxRangeNameLength);
  std::size_t const length = header.ByteSizeLong();
  Check(length <= 18);
  std::vector<uint8_t> const after = image.bytes();
  if (o->structSize != ZRPTI_PROFILER_COUNTER_DATA_IMAGE_OPTIONS_SIZE || p.imageSize == 0) {
    Check(rc == ZRPTI_ERROR_INVALID_PARAMETER && after == before);
  } else if (length > p.imageSize) {
    Check(rc == ZRPTI_ERROR_INVALID_OPERATION && after == before);
  } else {
    Check(rc == ZRPTI_SUCCESS);
    zrpti::pbCounterDataImage back;
    Check(back.ParseFromArray(after.data(), static_cast<int>(length)));
    Check(back.maxnumranges() == o->maxNumRanges &&
          back.maxnumrangetreenodes() == o->maxNumRangeTreeNodes &&
          back.maxrangenamelength() == o->maxRangeNameLength);
    Check(std::memcmp(after.data() + length, before.data() + length, p.imageSize - length) == 0);
  }
}

// The blocks that carry only their size, device-supported and availability.
void OtherEntryPoints(params_t const& p, uint8_t const* data) {
  {
    std::size_t const fixed = ZRPTI_PROFILER_INITIALIZE_PARAMS_SIZE;
    std::size_t const claimed = p.blockSize(fixed);
    exact_t block(claimed);
    block.as<ZRpti_Profiler_Initialize_Params>()->structSize = claimed;
    std::vector<uint8_t> const before = block.bytes();
    ZRptiResult const expected = claimed == fixed ? ZRPTI_SUCCESS : ZRPTI_ERROR_INVALID_PARAMETER;
    Check(zrpti::profiler::initialize(block.as<ZRpti_Profiler_Initialize_Params>()) == expected);
    Check(zrpti::profiler::deInitialize(block.as<ZRpti_Profiler_DeInitialize_Params>()) ==
          expected);
    Check(block.bytes() == before);
  }
  {
    std::size_t const fixed = ZRPTI_PROFILER_FLUSH_COUNTER_DATA_PARAMS_SIZE;
    std::size_t const claimed = p.blockSize(fixed);
    exact_t block(claimed);
    block.as<ZRpti_Profiler_FlushCounterData_Params>()->structSize = claimed;
    std::vector<uint8_t> const before = block.bytes();
    Check(zrpti::profiler::flushCounterData(block.as<ZRpti_Profiler_FlushCounterData_Params>()) ==
          (claimed == fixed ? ZRPTI_SUCCESS : ZRPTI_ERROR_INVALID_PARAMETER));
    Check(block.bytes() == before);
  }
  {
    std::size_t const fixed = ZRPTI_PROFILER_DEVICE_SUPPORTED_PARAMS_SIZE;
    std::size_t const claimed = p.blockSize(fixed);
    exact_t block(claimed);
    auto* b = block.as<ZRpti_Profiler_DeviceSupported_Params>();
    b->structSize = claimed;
    b->device = p.device;
    std::vector<uint8_t> const before = block.bytes();
    ZRptiResult const rc = zrpti::profiler::deviceSupported(b);
    if (claimed != fixed) {
      Check(rc == ZRPTI_ERROR_INVALID_PARAMETER && block.bytes() == before);
    } else if (rc == ZRPTI_SUCCESS) {
      for (uint32_t level : b->supportLevel) Check(level == 3);
    } else {
      Check(rc == ZRPTI_ERROR_INVALID_DEVICE && block.bytes() == before);
    }
  }
  {
    std::size_t const fixed = ZRPTI_PROFILER_GET_COUNTER_AVAILABILITY_PARAMS_SIZE;
    std::size_t const claimed = p.blockSize(fixed);
    exact_t block(claimed);
    auto* b = block.as<ZRpti_Profiler_GetCounterAvailability_Params>();
    b->structSize = claimed;
    if (claimed < fixed) {
      Check(Ctx().getProfilerCounterAvailability(b) == ZRPTI_ERROR_INVALID_PARAMETER);
    } else {
      b->counterAvailabilityImage = nullptr;
      ZRptiResult const rc = Ctx().getProfilerCounterAvailability(b);
      if (claimed != fixed) {
        Check(rc == ZRPTI_ERROR_INVALID_PARAMETER);
      } else {
        Check(rc == ZRPTI_SUCCESS);
        std::size_t const total = b->counterAvailabilityImageSize;
        if (p.flags & 8) {
          exact_t image(total);
          b->counterAvailabilityImage = image.data();
          Check(Ctx().getProfilerCounterAvailability(b) == ZRPTI_SUCCESS);
          Check(b->counterAvailabilityImageSize == total && image.data()[total - 1] == 0);
        }
      }
    }
  }
  // Read nothing, whatever they are given.
  void* anything = const_cast<uint8_t*>(data);
  Check(zrpti::profiler::scratchBuffer(anything) == ZRPTI_SUCCESS);
  Check(zrpti::profiler::scratchBuffer(anything) == ZRPTI_SUCCESS);
}

template <typename Block>
ZRptiResult Plain(ZRptiResult (zrpti::Context::*method)(Block*), std::size_t size) {
  exact_t block(size);
  block.as<Block>()->structSize = size;
  return (Ctx().*method)(block.as<Block>());
}

ZRptiResult SetConfig(uint8_t const* config, std::size_t size, uint16_t minLevel,
                      uint16_t numLevels) {
  exact_t bytes(size);
  if (size > 0) std::memcpy(bytes.data(), config, size);
  exact_t block(ZRPTI_PROFILER_SET_CONFIG_PARAMS_SIZE);
  auto* b = block.as<ZRpti_Profiler_SetConfig_Params>();
  b->structSize = ZRPTI_PROFILER_SET_CONFIG_PARAMS_SIZE;
  b->config = bytes.data();
  b->configSize = size;
  b->minNestingLevel = minLevel;
  b->numNestingLevels = numLevels;
  return Ctx().setProfilerConfig(b);
}

void SessionSequence(uint8_t const* data, std::size_t size) {
  if (size == 0) return;
  uint8_t const ctl = data[0];
  auto const range = static_cast<ZRpti_ProfilerRange>(1 + (ctl & 1));
  auto const replay = static_cast<ZRpti_ProfilerReplayMode>(1 + (ctl >> 1 & 3) % 3);
  bool const inputHeader = (ctl & 8) != 0;
  std::size_t const imageSize = inputHeader ? size : 16 + (size > 1 ? data[1] : 0) * 4;
  exact_t image(imageSize);
  if (inputHeader) {
    std::memcpy(image.data(), data, size);
  } else {
    std::memset(image.data(), 0, imageSize);
    zrpti::pbCounterDataImage header;
    header.set_maxnumranges(size > 1 ? data[1] % 5 : 0);
    header.set_maxnumrangetreenodes(size > 2 ? data[2] : 0);
    header.set_maxrangenamelength(size > 2 ? data[2] % 9 : 0);
    Check(header.SerializeToArray(image.data(), static_cast<int>(imageSize)));
  }
  zrpti::pbCounterDataImage expected;
  void const* zero = std::memchr(image.data(), 0, imageSize);
  std::size_t const headerLength =
      zero ? static_cast<uint8_t const*>(zero) - image.data() : imageSize;
  bool const headerParses = expected.ParseFromArray(image.data(), static_cast<int>(headerLength));

  exact_t block(ZRPTI_PROFILER_BEGIN_SESSION_PARAMS_SIZE);
  auto* b = block.as<ZRpti_Profiler_BeginSession_Params>();
  b->structSize = ZRPTI_PROFILER_BEGIN_SESSION_PARAMS_SIZE;
  b->counterDataImageSize = imageSize;
  b->counterDataImage = image.data();
  b->range = range;
  b->replayMode = replay;
  b->maxRangesPerPass = 1 + ctl % 3;
  b->maxLaunchesPerPass = 4;
  ZRptiResult const begun = Ctx().beginProfilerSession(b);
  Check(begun == (headerParses ? ZRPTI_SUCCESS : ZRPTI_ERROR_UNKNOWN));
  if (begun != ZRPTI_SUCCESS) return;

  zrpti::pbEventGroupSets parsedConfig;
  bool const configParses = parsedConfig.ParseFromArray(data, static_cast<int>(size));
  uint16_t const minLevel = 1 + (ctl >> 4 & 1);
  uint16_t const numLevels = 1 + (ctl >> 5 & 3);
  ZRptiResult const configured = SetConfig(data, size, minLevel, numLevels);
  Check(configured == (configParses ? ZRPTI_SUCCESS : ZRPTI_ERROR_INVALID_PARAMETER));
  if (!configParses) {
    // A small working config in its place, so the sequence collects.
    zrpti::pbEventGroupSets sets;
    for (int pass = 0; pass < 1 + (ctl >> 6); ++pass) {
      zrpti::pbEventGroup* g = sets.add_eventgroupsets()->add_eventgroups();
      g->set_domainid(pass % 2 == 0 ? 0 : 2);
      g->add_counters()->set_eventid(static_cast<uint32_t>(pass + 1));
    }
    std::string const bytes = sets.SerializeAsString();
    Check(SetConfig(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size(), minLevel,
                    numLevels) == ZRPTI_SUCCESS);
  }

  std::size_t const end = size < 67 ? size : 67;
  for (std::size_t i = 3; i < end; ++i) {
    uint8_t const op = data[i] & 7;
    uint8_t const arg = data[i] >> 3;
    switch (op) {
      case 0: {
        std::string name(reinterpret_cast<char const*>(data + i), end - i);
        name = std::string(name.c_str());  // up to the first zero byte
        exact_t push(ZRPTI_PROFILER_PUSH_RANGE_PARAMS_SIZE);
        auto* p = push.as<ZRpti_Profiler_PushRange_Params>();
        p->structSize = ZRPTI_PROFILER_PUSH_RANGE_PARAMS_SIZE;
        p->rangeName = name.c_str();
        p->rangeNameLength = arg % 4;
        ZRptiResult const rc = Ctx().pushProfilerRange(p);
        Check(rc == ZRPTI_SUCCESS || rc == ZRPTI_ERROR_INVALID_PARAMETER);
        break;
      }
      case 1: {
        ZRptiResult const rc =
            Plain(&zrpti::Context::popProfilerRange, ZRPTI_PROFILER_POP_RANGE_PARAMS_SIZE);
        Check(rc == ZRPTI_SUCCESS || rc == ZRPTI_ERROR_INVALID_OPERATION);
        break;
      }
      case 2: {
        exact_t pass(ZRPTI_PROFILER_END_PASS_PARAMS_SIZE);
        auto* p = pass.as<ZRpti_Profiler_EndPass_Params>();
        p->structSize = ZRPTI_PROFILER_END_PASS_PARAMS_SIZE;
        Check(Ctx().endProfilerPass(p) == ZRPTI_SUCCESS);
        Check(p->allPassesSubmitted <= 1);
        break;
      }
      case 3: {
        uint64_t length = 0xDDDD;
        exact_t get(ZRPTI_PROFILER_GET_PROFILING_PARAMS_SIZE);
        auto* p = get.as<ZRpti_Profiler_GetProfiling_Params>();
        p->structSize = ZRPTI_PROFILER_GET_PROFILING_PARAMS_SIZE;
        p->counterDataSizeOut = &length;
        ZRptiResult const rc = Ctx().readProfilerProfiling(p);
        if (rc == ZRPTI_SUCCESS) {
          Check(length <= imageSize);
          zrpti::pbCounterDataImage out;
          Check(out.ParseFromArray(image.data(), static_cast<int>(length)));
          Check(out.rangedataimages_size() == 1);
        } else {
          Check(rc == ZRPTI_ERROR_INVALID_PARAMETER && length == 0xDDDD);
        }
        break;
      }
      case 4:
        zrsimLaunchKernel(nullptr, "kernel", arg);
        break;
      case 5:
        Check(Plain(&zrpti::Context::enableProfilerProfiling,
                    ZRPTI_PROFILER_ENABLE_PROFILING_PARAMS_SIZE) == ZRPTI_SUCCESS);
        break;
      case 6:
        Check(Plain(&zrpti::Context::disableProfilerProfiling,
                    ZRPTI_PROFILER_DISABLE_PROFILING_PARAMS_SIZE) == ZRPTI_SUCCESS);
        break;
      default:
        if (arg & 1) {
          Check(Plain(&zrpti::Context::unsetProfilerConfig,
                      ZRPTI_PROFILER_UNSET_CONFIG_PARAMS_SIZE) == ZRPTI_SUCCESS);
        } else {
          (void)SetConfig(data, size, minLevel, numLevels);
        }
        break;
    }
  }
  // The runtime forgets the hooks and the replay; the session ends.
  Check(Plain(&zrpti::Context::disableProfilerProfiling,
              ZRPTI_PROFILER_DISABLE_PROFILING_PARAMS_SIZE) == ZRPTI_SUCCESS);
  ZRptiResult const ended =
      Plain(&zrpti::Context::endProfilerSession, ZRPTI_PROFILER_END_SESSION_PARAMS_SIZE);
  Check(ended == ZRPTI_SUCCESS || ended == ZRPTI_ERROR_INVALID_PARAMETER);
  Check(Plain(&zrpti::Context::endProfilerSession, ZRPTI_PROFILER_END_SESSION_PARAMS_SIZE) ==
        ZRPTI_ERROR_INVALID_OPERATION);
  // The stand-in's journals and counters back to empty: they would grow with
  // every input.
  zrsimReset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  // Invalid UTF-8 left by a failed parse is logged on serialise; keep quiet.
  static bool const quiet = (pb::SetLogHandler(nullptr), true);
  (void)quiet;
  // The parser takes an int length; a negative one aborts the process.
  if (size > static_cast<std::size_t>(INT32_MAX)) return 0;
  for (pb::Message const* prototype : kMessages)
    RoundTrip(*prototype, data, static_cast<int>(size));

  // The library's error lines would flood the output; 5 turns them off. Set
  // before the first line, and not over a value the caller chose.
  static bool const libraryQuiet = (setenv("ZRANALYZER_LOG_LEVEL", "5", 0), true);
  (void)libraryQuiet;
  params_t const p(data, size);
  CalculateSize(p, data, size);
  InitializeImage(p, data, size);
  OtherEntryPoints(p, data);
  SessionSequence(data, size);
  return 0;
}
