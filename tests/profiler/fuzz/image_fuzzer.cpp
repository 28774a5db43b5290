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
    Check(zrptiProfilerInitializeImpl(block.as<ZRpti_Profiler_Initialize_Params>()) == expected);
    Check(zrptiProfilerDeInitializeImpl(block.as<ZRpti_Profiler_DeInitialize_Params>()) ==
          expected);
    Check(block.bytes() == before);
  }
  {
    std::size_t const fixed = ZRPTI_PROFILER_FLUSH_COUNTER_DATA_PARAMS_SIZE;
    std::size_t const claimed = p.blockSize(fixed);
    exact_t block(claimed);
    block.as<ZRpti_Profiler_FlushCounterData_Params>()->structSize = claimed;
    std::vector<uint8_t> const before = block.bytes();
    Check(zrptiProfilerFlushCounterDataImpl(block.as<ZRpti_Profiler_FlushCounterData_Params>()) ==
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
    ZRptiResult const rc = zrptiProfilerDeviceSupportedImpl(b);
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
  Check(zrptiProfilerCounterDataImageCalculateScratchBufferSizeImpl(anything) == ZRPTI_SUCCESS);
  Check(zrptiProfilerCounterDataImageInitializeScratchBufferImpl(anything) == ZRPTI_SUCCESS);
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
  return 0;
}
