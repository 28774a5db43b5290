// The range profiler's entry points before any work: the size check of every
// block (null, one byte short, one byte long, exact), the required pointers
// and sizes, begin-session's value checks, the session test, and the entry
// points that never build the counter context. Every block sits in a heap
// allocation of exactly the size it claims, so a read or write past it is an
// AddressSanitizer report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "profiler_blocks_testing.h"
#include "zrplatform/zr_runtime_abi.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_profiler.h"

namespace zrpti::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Fields written only when they lie inside the allocation: a short block is
// refused on its size, and must not be written past by the test either.
#define SET_IF_FITS(Block, p, alloc, field, value)         \
  do {                                                     \
    if (ZRPTI_PROFILER_FIELD_END(Block, field) <= (alloc)) \
      reinterpret_cast<Block*>(p)->field = (value);        \
  } while (0)

// What the required pointers point to in a block that should pass its checks.
struct targets_t {
  // The defaults each table fill points at: 1 range, 1 node, name length 0 and no prefix, the same
  // argument order as options_t(ranges, nodes, nameLength) elsewhere.
  options_t options{1, 1, 0};
  // A 64-byte image shared by the init and begin-session fills and the begin-session table; tests
  // snapshot it before a call and compare after, to show a refused call left it unwritten.
  exact_alloc_t image{64};
  // A one-byte config, matching the configSize of 1 the SetConfig fill writes.
  uint8_t config[1] = {0};
  // Where GetProfiling's counterDataSizeOut points in a well-formed block.
  uint64_t sizeOut = 0;
};

// A function-local static, built on first use and kept for the whole process, so the addresses the
// fills write into blocks stay valid for every test that uses them.
targets_t& Targets() {
  static targets_t t;
  return t;
}

// One row per entry point that takes a block; the parameterised tests below run every row through
// the same null, wrong-size and exact-size checks.
struct entry_case_t {
  // The stringised function name, used both as the test-name suffix and by PrintTo.
  const char* name;
  // The one structSize the entry point accepts; WrongSizes derives the refused sizes from it.
  std::size_t fixed;
  // The entry point behind a common void* signature, so rows for different block types fit one
  // array.
  ZRptiResult (*call)(void* block);
  // Sets the block's required fields that fit into `alloc` bytes.
  void (*fill)(uint8_t* block, std::size_t alloc);
  // Compared by ExactBlockPassesItsChecks; for most rows it is ZRPTI_ERROR_INVALID_OPERATION, the
  // no-session answer, which only comes after the block's own checks pass.
  ZRptiResult passes;  // the result of a well-formed block today
  // When false, the exact-size test also demands every byte of the block be unchanged.
  bool writes;         // a well-formed block gets out fields written
};

// Restores the typed pointer with a static_cast from void*, so Fn sees exactly the address the
// test allocated.
template <typename Block, ZRptiResult (*Fn)(Block*)>
ZRptiResult Call(void* block) {
  return Fn(static_cast<Block*>(block));
}

// For blocks whose only required field is structSize, which the tests write themselves.
void FillNothing(uint8_t*, std::size_t) {}

// Stringises fn for the row name and instantiates Call for the row's block type.
#define ENTRY(fn, Block, fixed, fill, passes, writes) \
  { #fn, fixed, Call < Block, fn>, fill, passes, writes }

// The odd fixed sizes (41, 42, 58) make WrongSizes also try the size rounded up to 8.
const entry_case_t kEntries[] = {
    ENTRY(zrptiProfilerInitialize, ZRpti_Profiler_Initialize_Params, 16, FillNothing, ZRPTI_SUCCESS,
          false),
    ENTRY(zrptiProfilerDeInitialize, ZRpti_Profiler_DeInitialize_Params, 16, FillNothing,
          ZRPTI_SUCCESS, false),
    ENTRY(
        zrptiProfilerCounterDataImageCalculateSize,
        ZRpti_Profiler_CounterDataImage_CalculateSize_Params, 40,
        [](uint8_t* p, std::size_t n) {
          // Only the options pointer is required here; the out field counterDataImageSize is
          // written on success, hence writes is true.
          SET_IF_FITS(ZRpti_Profiler_CounterDataImage_CalculateSize_Params, p, n, options,
                      Targets().options.get());
        },
        ZRPTI_SUCCESS, true),
    ENTRY(
        zrptiProfilerCounterDataImageInitialize, ZRpti_Profiler_CounterDataImage_Initialize_Params,
        48,
        [](uint8_t* p, std::size_t n) {
          using B = ZRpti_Profiler_CounterDataImage_Initialize_Params;
          // All three fields go through SET_IF_FITS, so a block one byte short keeps whatever lies
          // before the cut and nothing past it is touched.
          SET_IF_FITS(B, p, n, options, Targets().options.get());
          SET_IF_FITS(B, p, n, counterDataImageSize, Targets().image.size());
          SET_IF_FITS(B, p, n, counterDataImage, Targets().image.data());
        },
        ZRPTI_SUCCESS, false),
    ENTRY(
        zrptiProfilerBeginSession, ZRpti_Profiler_BeginSession_Params, 96,
        [](uint8_t* p, std::size_t n) {
          using B = ZRpti_Profiler_BeginSession_Params;
          // The 64-byte shared image with a non-zero size, which begin-session's value checks
          // accept.
          SET_IF_FITS(B, p, n, counterDataImageSize, Targets().image.size());
          SET_IF_FITS(B, p, n, counterDataImage, Targets().image.data());
          // Valid enumerators and counts of 1 pass the value checks; the row still expects
          // ZRPTI_ERROR_UNKNOWN from the later stage.
          SET_IF_FITS(B, p, n, range, ZRPTI_RANGE_USER);
          SET_IF_FITS(B, p, n, replayMode, ZRPTI_REPLAY_USER);
          SET_IF_FITS(B, p, n, maxRangesPerPass, 1);
          SET_IF_FITS(B, p, n, maxLaunchesPerPass, 1);
        },
        ZRPTI_ERROR_UNKNOWN, false),
    ENTRY(zrptiProfilerEndSession, ZRpti_Profiler_EndSession_Params, 24, FillNothing,
          ZRPTI_ERROR_INVALID_OPERATION, false),
    ENTRY(
        zrptiProfilerSetConfig, ZRpti_Profiler_SetConfig_Params, 58,
        [](uint8_t* p, std::size_t n) {
          // SetConfig needs both a non-null config and a non-zero size, as the required-fields
          // test below shows.
          SET_IF_FITS(ZRpti_Profiler_SetConfig_Params, p, n, config, Targets().config);
          SET_IF_FITS(ZRpti_Profiler_SetConfig_Params, p, n, configSize, 1);
        },
        ZRPTI_ERROR_INVALID_OPERATION, false),
    ENTRY(zrptiProfilerUnsetConfig, ZRpti_Profiler_UnsetConfig_Params, 24, FillNothing,
          ZRPTI_ERROR_INVALID_OPERATION, false),
    ENTRY(zrptiProfilerBeginPass, ZRpti_Profiler_BeginPass_Params, 24, FillNothing,
          ZRPTI_ERROR_INVALID_OPERATION, false),
    ENTRY(zrptiProfilerEndPass, ZRpti_Profiler_EndPass_Params, 41, FillNothing,
          ZRPTI_ERROR_INVALID_OPERATION, false),
    ENTRY(zrptiProfilerEnableProfiling, ZRpti_Profiler_EnableProfiling_Params, 24, FillNothing,
          ZRPTI_ERROR_INVALID_OPERATION, false),
    ENTRY(zrptiProfilerDisableProfiling, ZRpti_Profiler_DisableProfiling_Params, 24, FillNothing,
          ZRPTI_ERROR_INVALID_OPERATION, false),
    ENTRY(zrptiProfilerIsPassCollected, ZRpti_Profiler_IsPassCollected_Params, 42, FillNothing,
          ZRPTI_ERROR_INVALID_OPERATION, false),
    ENTRY(zrptiProfilerFlushCounterData, ZRpti_Profiler_FlushCounterData_Params, 40, FillNothing,
          ZRPTI_SUCCESS, false),
    ENTRY(
        zrptiProfilerPushRange, ZRpti_Profiler_PushRange_Params, 40,
        [](uint8_t* p, std::size_t n) {
          // A string literal, so the pointer outlives every call.
          SET_IF_FITS(ZRpti_Profiler_PushRange_Params, p, n, rangeName, "range");
        },
        ZRPTI_ERROR_INVALID_OPERATION, false),
    ENTRY(zrptiProfilerPopRange, ZRpti_Profiler_PopRange_Params, 24, FillNothing,
          ZRPTI_ERROR_INVALID_OPERATION, false),
    // A null image asks for the size only.
    ENTRY(
        zrptiProfilerGetCounterAvailability, ZRpti_Profiler_GetCounterAvailability_Params, 40,
        [](uint8_t* p, std::size_t n) {
          // The size is still reported through the block, so writes is true and the byte compare
          // is skipped.
          SET_IF_FITS(ZRpti_Profiler_GetCounterAvailability_Params, p, n, counterAvailabilityImage,
                      nullptr);
        },
        ZRPTI_SUCCESS, true),
    ENTRY(
        zrptiProfilerDeviceSupported, ZRpti_Profiler_DeviceSupported_Params, 40,
        [](uint8_t* p, std::size_t n) {
          SET_IF_FITS(ZRpti_Profiler_DeviceSupported_Params, p, n, device, 0);
        },
        ZRPTI_SUCCESS, true),
    ENTRY(
        zrptiProfilerProfilingGet, ZRpti_Profiler_GetProfiling_Params, 32,
        [](uint8_t* p, std::size_t n) {
          // A valid out pointer, so the refusal comes from the missing session rather than from a
          // null field.
          SET_IF_FITS(ZRpti_Profiler_GetProfiling_Params, p, n, counterDataSizeOut,
                      &Targets().sizeOut);
        },
        ZRPTI_ERROR_INVALID_OPERATION, false),
};

#undef ENTRY

// Adding an entry point means adding its row and raising this count together.
static_assert(std::size(kEntries) == 19, "every entry point that takes a block");

// Prints only the name, so gtest failure messages do not dump the function pointers.
void PrintTo(const entry_case_t& c, std::ostream* os) { *os << c.name; }

// The claimed sizes tried per entry point: one short, one long, the padded
// size where it differs, and the fixed size.
std::vector<std::size_t> WrongSizes(std::size_t fixed) {
  // Every fixed size in the table is at least 16, so fixed - 1 cannot wrap.
  std::vector<std::size_t> sizes = {fixed - 1, fixed + 1};
  if (fixed == ZRPTI_PROFILER_SET_CONFIG_PARAMS_SIZE) sizes.push_back(64);  // sizeof
  // Rounds up to the next multiple of 8: 41 and 42 give 48, 58 gives 64.
  if (fixed % 8 != 0) sizes.push_back((fixed + 7) / 8 * 8);
  return sizes;
}

class EntryBlockTest : public ::testing::TestWithParam<entry_case_t> {};

TEST_P(EntryBlockTest, NullBlockIsRefused) {
  // A null block must be refused before anything is read from it.
  EXPECT_EQ(GetParam().call(nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
}

TEST_P(EntryBlockTest, WrongStructSizeIsRefusedAndNothingIsWritten) {
  const entry_case_t& c = GetParam();
  for (std::size_t size : WrongSizes(c.fixed)) {
    SCOPED_TRACE("structSize " + std::to_string(size));
    exact_alloc_t block(size);
    // Writes the claimed size into the first 8 bytes; every size tried is at least 15, so the
    // write stays inside the allocation.
    reinterpret_cast<uint64_t*>(block.data())[0] = size;
    // Required fields are filled where they fit, so the refusal has to come from the size check
    // and not from a missing pointer.
    c.fill(block.data(), size);
    const Bytes before = block.snapshot();
    EXPECT_EQ(c.call(block.data()), ZRPTI_ERROR_INVALID_PARAMETER);
    // Byte-for-byte equality, so even an out field written before the refusal fails the test.
    EXPECT_EQ(block.snapshot(), before);
  }
}

TEST_P(EntryBlockTest, ExactBlockPassesItsChecks) {
  const entry_case_t& c = GetParam();
  exact_alloc_t block(c.fixed);
  // Here the claimed size and the allocation agree, so the block passes its size check.
  reinterpret_cast<uint64_t*>(block.data())[0] = c.fixed;
  c.fill(block.data(), c.fixed);
  const Bytes before = block.snapshot();
  EXPECT_EQ(c.call(block.data()), c.passes);
  // Rows with out fields are exempt because a successful call legitimately writes them.
  if (!c.writes) {
    EXPECT_EQ(block.snapshot(), before) << "a block without out fields was written";
  }
}

// Each row's name becomes the test suffix, for example
// AllEntryPoints/EntryBlockTest.NullBlockIsRefused/zrptiProfilerPopRange.
INSTANTIATE_TEST_SUITE_P(AllEntryPoints, EntryBlockTest, ::testing::ValuesIn(kEntries),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- required pointers and sizes ------------------------------------------------

TEST(EntryRequiredFields, NullPointerOrZeroSizeIsRefusedBeforeTheSessionTest) {
  targets_t& t = Targets();
  {
    // Both bad values get INVALID_PARAMETER, whereas the well-formed SetConfig row gets
    // INVALID_OPERATION; so the field checks run before the session test.
    heap_block_t<ZRpti_Profiler_SetConfig_Params> b(ZRPTI_PROFILER_SET_CONFIG_PARAMS_SIZE);
    b->config = nullptr;
    b->configSize = 1;
    EXPECT_EQ(zrptiProfilerSetConfig(b.get()), ZRPTI_ERROR_INVALID_PARAMETER);
    // A valid config with size 0 isolates the size check from the pointer check.
    b->config = t.config;
    b->configSize = 0;
    EXPECT_EQ(zrptiProfilerSetConfig(b.get()), ZRPTI_ERROR_INVALID_PARAMETER);
  }
  {
    // Only the name pointer is required; with no session, a non-null name would be refused for the
    // missing session instead.
    heap_block_t<ZRpti_Profiler_PushRange_Params> b(ZRPTI_PROFILER_PUSH_RANGE_PARAMS_SIZE);
    b->rangeName = nullptr;
    EXPECT_EQ(zrptiProfilerPushRange(b.get()), ZRPTI_ERROR_INVALID_PARAMETER);
  }
  {
    // A null out pointer is refused before the no-session answer the table row expects.
    heap_block_t<ZRpti_Profiler_GetProfiling_Params> b(ZRPTI_PROFILER_GET_PROFILING_PARAMS_SIZE);
    b->counterDataSizeOut = nullptr;
    EXPECT_EQ(zrptiProfilerProfilingGet(b.get()), ZRPTI_ERROR_INVALID_PARAMETER);
  }
}

TEST(EntryRequiredFields, ImageBlocksNeedTheirOptionsAndImage) {
  targets_t& t = Targets();
  // Options that are otherwise fine but claim sizeof rather than the fixed size; refusing them
  // shows the nested options block gets the same exact-size check.
  options_t paddedOptions(1, 1, 0);
  paddedOptions.block->structSize = sizeof(ZRpti_Profiler_CounterDataImageOptions);  // 48
  {
    heap_block_t<ZRpti_Profiler_CounterDataImage_CalculateSize_Params> b(
        ZRPTI_PROFILER_COUNTER_DATA_IMAGE_CALCULATE_SIZE_PARAMS_SIZE);
    // A sentinel in the out field, checked after both refusals to show neither wrote the size.
    b->counterDataImageSize = 0xDD;
    b->options = nullptr;
    EXPECT_EQ(zrptiProfilerCounterDataImageCalculateSize(b.get()), ZRPTI_ERROR_INVALID_PARAMETER);
    b->options = paddedOptions.get();
    EXPECT_EQ(zrptiProfilerCounterDataImageCalculateSize(b.get()), ZRPTI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(b->counterDataImageSize, 0xDDu);
  }
  struct init_case_t {
    const char* name;
    const ZRpti_Profiler_CounterDataImageOptions* options;
    uint64_t size;
    uint8_t* image;
  };
  // Each row breaks exactly one requirement and keeps the other three valid.
  const init_case_t cases[] = {
      {"null options", nullptr, t.image.size(), t.image.data()},
      {"options of sizeof", paddedOptions.get(), t.image.size(), t.image.data()},
      {"size 0", t.options.get(), 0, t.image.data()},
      {"null image", t.options.get(), t.image.size(), nullptr},
  };
  // Taken once; every refused call must leave the shared image exactly as it was.
  const Bytes image = t.image.snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh block per case, so no field set by an earlier row carries over.
    heap_block_t<ZRpti_Profiler_CounterDataImage_Initialize_Params> b(
        ZRPTI_PROFILER_COUNTER_DATA_IMAGE_INITIALIZE_PARAMS_SIZE);
    b->options = c.options;
    b->counterDataImageSize = c.size;
    b->counterDataImage = c.image;
    EXPECT_EQ(zrptiProfilerCounterDataImageInitialize(b.get()), ZRPTI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(t.image.snapshot(), image);
  }
}

// ---- begin-session values --------------------------------------------------------

struct begin_case_t {
  const char* name;
  uint64_t imageSize;
  // True selects the shared 64-byte image; false leaves the pointer null.
  bool image;
  // Raw 32-bit values rather than enum types, so rows can hold numbers outside the enumerators.
  uint32_t range, replayMode;
  uint64_t maxRanges, maxLaunches;
  ZRptiResult expected;
};

// 999: the checks pass, and the image (0xA5 bytes, no zero byte) holds no
// header.
const begin_case_t kBeginCases[] = {
    {"Smallest", 1, true, 1, 1, 1, 1, ZRPTI_ERROR_UNKNOWN},
    {"Largest", 1, true, 2, 3, 10000, 10000, ZRPTI_ERROR_UNKNOWN},
    {"RangesBelowLaunches", 64, true, 2, 2, 5, 10, ZRPTI_ERROR_UNKNOWN},
    {"RangesAboveLaunches", 64, true, 1, 1, 10, 5, ZRPTI_ERROR_INVALID_PARAMETER},
    {"RangesZero", 64, true, 1, 1, 0, 5, ZRPTI_ERROR_INVALID_PARAMETER},
    {"LaunchesZero", 64, true, 1, 1, 0, 0, ZRPTI_ERROR_INVALID_PARAMETER},
    {"LaunchesAboveLimit", 64, true, 1, 1, 1, 10001, ZRPTI_ERROR_INVALID_PARAMETER},
    {"BothAboveLimit", 64, true, 1, 1, 10001, 10001, ZRPTI_ERROR_INVALID_PARAMETER},
    // A 64-bit count that a 32-bit compare would see as 1.
    {"LaunchesWrapTo1", 64, true, 1, 1, 1, (1ull << 32) + 1, ZRPTI_ERROR_INVALID_PARAMETER},
    {"RangeZero", 64, true, 0, 1, 1, 1, ZRPTI_ERROR_INVALID_PARAMETER},
    {"RangeThree", 64, true, 3, 1, 1, 1, ZRPTI_ERROR_INVALID_PARAMETER},
    {"RangeAllOnes", 64, true, 0xFFFFFFFF, 1, 1, 1, ZRPTI_ERROR_INVALID_PARAMETER},
    {"ReplayZero", 64, true, 1, 0, 1, 1, ZRPTI_ERROR_INVALID_PARAMETER},
    {"ReplayFour", 64, true, 1, 4, 1, 1, ZRPTI_ERROR_INVALID_PARAMETER},
    {"ImageSizeZero", 0, true, 1, 1, 1, 1, ZRPTI_ERROR_INVALID_PARAMETER},
    {"ImageNull", 64, false, 1, 1, 1, 1, ZRPTI_ERROR_INVALID_PARAMETER},
};

void PrintTo(const begin_case_t& c, std::ostream* os) { *os << c.name; }

class BeginSessionTest : public ::testing::TestWithParam<begin_case_t> {};

// Read together, the table's passing rows keep range 1 to 2, replay 1 to 3 and both counts from 1
// to 10000 with ranges not above launches; the refused rows step outside these bounds or use a
// zero size or null image.
TEST_P(BeginSessionTest, Case) {
  const begin_case_t& c = GetParam();
  heap_block_t<ZRpti_Profiler_BeginSession_Params> b(ZRPTI_PROFILER_BEGIN_SESSION_PARAMS_SIZE);
  b->counterDataImageSize = c.imageSize;
  b->counterDataImage = c.image ? Targets().image.data() : nullptr;
  // Written as raw 32-bit values: most are no enumerator.
  std::memcpy(&b->range, &c.range, sizeof c.range);
  // Copied bytewise so an out-of-range number reaches the field unchanged.
  std::memcpy(&b->replayMode, &c.replayMode, sizeof c.replayMode);
  // Full 64-bit stores, so LaunchesWrapTo1's 2^32 + 1 reaches the library intact.
  b->maxRangesPerPass = c.maxRanges;
  b->maxLaunchesPerPass = c.maxLaunches;
  const Bytes image = Targets().image.snapshot();
  EXPECT_EQ(zrptiProfilerBeginSession(b.get()), c.expected);
  // Even the rows that pass the value checks must not write into the image.
  EXPECT_EQ(Targets().image.snapshot(), image) << "the image is not written";
}

INSTANTIATE_TEST_SUITE_P(Values, BeginSessionTest, ::testing::ValuesIn(kBeginCases),
                         [](const auto& info) { return std::string(info.param.name); });

// After a refused begin-session there is still no session.
TEST(Session, SessionBoundEntryPointsGive7AfterBeginSession) {
  // Valid values throughout, with enumerators the table rows do not use.
  heap_block_t<ZRpti_Profiler_BeginSession_Params> begin(ZRPTI_PROFILER_BEGIN_SESSION_PARAMS_SIZE);
  begin->counterDataImageSize = Targets().image.size();
  begin->counterDataImage = Targets().image.data();
  begin->range = ZRPTI_RANGE_AUTO;
  begin->replayMode = ZRPTI_REPLAY_KERNEL;
  begin->maxRangesPerPass = 1;
  begin->maxLaunchesPerPass = 1;
  // ASSERT, so the later expectations only run once the refusal has been seen.
  ASSERT_EQ(zrptiProfilerBeginSession(begin.get()), ZRPTI_ERROR_UNKNOWN);
  heap_block_t<ZRpti_Profiler_BeginPass_Params> pass(ZRPTI_PROFILER_BEGIN_PASS_PARAMS_SIZE);
  // INVALID_OPERATION here shows the refused begin left no session behind.
  EXPECT_EQ(zrptiProfilerBeginPass(pass.get()), ZRPTI_ERROR_INVALID_OPERATION);
  heap_block_t<ZRpti_Profiler_EndSession_Params> end(ZRPTI_PROFILER_END_SESSION_PARAMS_SIZE);
  EXPECT_EQ(zrptiProfilerEndSession(end.get()), ZRPTI_ERROR_INVALID_OPERATION);
}

// ---- entry points without a counter context -------------------------------------

TEST(EntryWithoutContext, ScratchPairReadsNothing) {
  // Address 1 is not dereferenceable, so any read through it would fault; success shows the
  // argument is never read.
  EXPECT_EQ(zrptiProfilerCounterDataImageCalculateScratchBufferSize(reinterpret_cast<void*>(1)),
            ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiProfilerCounterDataImageInitializeScratchBuffer(reinterpret_cast<void*>(1)),
            ZRPTI_SUCCESS);
  // Null is accepted too, unlike the block-taking entry points, which refuse null.
  EXPECT_EQ(zrptiProfilerCounterDataImageCalculateScratchBufferSize(nullptr), ZRPTI_SUCCESS);
}

// The counter context asks the runtime for module information when it is
// made: none of these may make it.
TEST(EntryWithoutContext, SizeOnlyEntryPointsAndDeviceSupportedBuildNoContext) {
  // Cleared so the slot counts below cover only the calls in this test.
  zrsimJournalClear();
  // The literal sizes equal the fixed sizes in kEntries for these blocks.
  heap_block_t<ZRpti_Profiler_Initialize_Params> init(16);
  heap_block_t<ZRpti_Profiler_DeInitialize_Params> deinit(16);
  heap_block_t<ZRpti_Profiler_FlushCounterData_Params> flush(40);
  heap_block_t<ZRpti_Profiler_DeviceSupported_Params> device(40);
  device->device = 0;
  EXPECT_EQ(zrptiProfilerInitialize(init.get()), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiProfilerDeInitialize(deinit.get()), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiProfilerFlushCounterData(flush.get()), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiProfilerDeviceSupported(device.get()), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiProfilerCounterDataImageInitializeScratchBuffer(nullptr), ZRPTI_SUCCESS);
  // None of these calls asked the runtime for module information, so none of them built the
  // counter context.
  EXPECT_EQ(zrsimJournalCountSlot(kZrGetModuleInfo), 0u);
  // DeviceSupported asks the runtime exactly once whether the device id is valid.
  EXPECT_EQ(zrsimJournalCountSlot(kZrDeviceIdIsValid), 1u);

  // The control: a Context entry point does make it.
  heap_block_t<ZRpti_Profiler_PopRange_Params> pop(24);
  // PopRange needs the context, so it is built before the missing session is reported.
  EXPECT_EQ(zrptiProfilerPopRange(pop.get()), ZRPTI_ERROR_INVALID_OPERATION);
  // Proves the journal does record module-information queries, so the zero above is meaningful.
  EXPECT_GT(zrsimJournalCountSlot(kZrGetModuleInfo), 0u);
}

TEST(DeviceSupported, ValidDeviceGetsFiveThrees) {
  heap_block_t<ZRpti_Profiler_DeviceSupported_Params> b(
      ZRPTI_PROFILER_DEVICE_SUPPORTED_PARAMS_SIZE);
  b->device = 0;
  const Bytes before = b.snapshot();
  ASSERT_EQ(zrptiProfilerDeviceSupported(b.get()), ZRPTI_SUCCESS);
  // Five entries, each expected to be 3.
  for (uint32_t level : b->supportLevel) EXPECT_EQ(level, 3u);
  // Bytes 0-19 (size, reserved, device) are as they were.
  const Bytes after = b.snapshot();
  // Only the output array after byte 20 may change.
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 20, before.begin()));
}

TEST(DeviceSupported, UnknownDeviceGives2AndAnUntouchedBlock) {
  for (int32_t device : {1, -1}) {
    SCOPED_TRACE(device);
    heap_block_t<ZRpti_Profiler_DeviceSupported_Params> b(
        ZRPTI_PROFILER_DEVICE_SUPPORTED_PARAMS_SIZE);
    b->device = device;
    const Bytes before = b.snapshot();
    EXPECT_EQ(zrptiProfilerDeviceSupported(b.get()), ZRPTI_ERROR_INVALID_DEVICE);
    // A refused device writes no support levels.
    EXPECT_EQ(b.snapshot(), before);
  }
}

// The runtime's answer decides: with two devices, device 1 is supported.
TEST(DeviceSupported, FollowsTheRuntimesAnswer) {
  zrsimSetResult(kZrDeviceIdIsValid, 2);
  heap_block_t<ZRpti_Profiler_DeviceSupported_Params> b(
      ZRPTI_PROFILER_DEVICE_SUPPORTED_PARAMS_SIZE);
  b->device = 1;
  EXPECT_EQ(zrptiProfilerDeviceSupported(b.get()), ZRPTI_SUCCESS);
  // The last of the five levels, checked as a sample.
  EXPECT_EQ(b->supportLevel[4], 3u);
}

}  // namespace
}  // namespace zrpti::testing
