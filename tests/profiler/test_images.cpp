// Counter-data images before a session: the size a counter-data prefix asks
// for, the header written into the client's buffer, the counter
// availability image, and the header read back by the stock protoc.
//
// The counter context is made once per process, so every calculate-size
// case sets the stand-in's topology first: 4 DPCs, domain 2 with 2
// instances. This program links the generated message classes once (it loads
// no libzrpti.so) and builds its prefixes with them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "counters/zrpti_conversion.h"
#include "profiler/zrpti_protobuf.pb.h"
#include "profiler_blocks_testing.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_profiler.h"
#include "zrpti_testing.h"

namespace zrpti::testing {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kUnwritten = 0xDDDDDDDDDDDDDDDDull;

// A log line of the range profiler as the logger receives it.
std::string Line(int line, const char* text) {
  char head[64];
  std::snprintf(head, sizeof head, "%-25s:%-4d: ", "zrpti_profiler", line);
  return head + std::string(text);
}

// Domain 2 gets `dpcs` DPCs (its ids come from the masks) and `instances`
// bound instances.
void SetTopology(uint32_t dpcs, uint32_t instances) {
  zrsim_topology t{};
  zrsimGetTopology(&t);
  t.info[1] = dpcs;
  t.info[2] = instances;
  for (uint32_t i = 0; i < 8; ++i) t.dpcMasks[i] = i < dpcs ? zrsimDpcMask(i) : 0;
  zrsimSetTopology(&t);
}

Bytes Prefix(const std::vector<std::pair<uint32_t, uint32_t>>& groups) {
  pbCounterDataPrefix prefix;
  for (const auto& [domain, events] : groups) {
    pbEventGroupDataPrefix* entry = prefix.add_eventgroupdataprefixs();
    entry->set_domainid(domain);
    entry->set_eventnum(events);
    // Carried, never read; three varint bytes make a group of 3 events in
    // domain 2 exactly 10 bytes.
    entry->set_dpcidmask(0x4000);
  }
  Bytes out(prefix.ByteSizeLong());
  EXPECT_TRUE(prefix.SerializeToArray(out.data(), static_cast<int>(out.size())));
  return out;
}

// ---- calculate-size -----------------------------------------------------------------

enum class prefix_ptr_t { exact, null };

struct size_case_t {
  const char* name;
  Bytes prefix;
  prefix_ptr_t pointer;
  uint64_t prefixSize;  // as written into the options
  uint32_t ranges, nodes, nameLength;
  ZRptiResult expected;
  uint64_t size;  // when expected is 0
  std::size_t parseFailedLines;
  std::size_t unknownDomainLines;  // per line number (1969 and 1978)
};

// The prefix's own length, and that plus 2^32.
constexpr uint64_t kAsGiven = ~0ull;
constexpr uint64_t kAsGivenPlus2To32 = ~1ull;

const size_case_t kSizeCases[] = {
    // 6 x 4 + 4 x 2 x 3 x 8 = 216 per node.
    {"WorkedExample", Prefix({{2, 3}}), prefix_ptr_t::exact, kAsGiven, 1, 10, 64, ZRPTI_SUCCESS,
     2812, 0, 0},
    {"RangesEqualNodes", Prefix({{2, 3}}), prefix_ptr_t::exact, kAsGiven, 10, 10, 64, ZRPTI_SUCCESS,
     2812, 0, 0},
    {"DomainLowByteOnly", Prefix({{0x102, 3}}), prefix_ptr_t::exact, kAsGiven, 1, 10, 64,
     ZRPTI_SUCCESS, 2812, 0, 0},
    // Domain 3: 4 DPCs, 7 instances: 4 x 4 + 4 x 7 x 1 x 8 = 240.
    {"TwoGroups", Prefix({{2, 3}, {3, 1}}), prefix_ptr_t::exact, kAsGiven, 1, 10, 64, ZRPTI_SUCCESS,
     10 * (64 + 216 + 240) + 12, 0, 0},
    {"EmptyPrefix", {}, prefix_ptr_t::null, 0, 1, 10, 64, ZRPTI_SUCCESS, 10 * 64 + 12, 0, 0},
    {"EmptyPrefixWithPointer", Prefix({{2, 3}}), prefix_ptr_t::exact, 0, 1, 10, 64, ZRPTI_SUCCESS,
     10 * 64 + 12, 0, 0},
    // Not in the topology: only (n + 3) x 4, and one line per question.
    {"UnknownDomain", Prefix({{9, 3}}), prefix_ptr_t::exact, kAsGiven, 1, 10, 64, ZRPTI_SUCCESS,
     10 * (64 + 24) + 12, 0, 1},
    // 4 x 2 x 2^28 x 8 = 2^34 would wrap to 0 in 32 bits.
    {"ProductsAbove32Bits", Prefix({{2, 1u << 28}}), prefix_ptr_t::exact, kAsGiven, 1, 1, 0,
     ZRPTI_SUCCESS, ((1ull << 28) + 3) * 4 + (1ull << 34) + 12, 0, 0},
    {"RangesZero", Prefix({{2, 3}}), prefix_ptr_t::exact, kAsGiven, 0, 10, 64,
     ZRPTI_ERROR_INVALID_PARAMETER, 0, 0, 0},
    {"RangesAboveNodes", Prefix({{2, 3}}), prefix_ptr_t::exact, kAsGiven, 11, 10, 64,
     ZRPTI_ERROR_INVALID_PARAMETER, 0, 0, 0},
    // The parse comes first.
    {"Unparsable",
     {0xFF, 0xFF},
     prefix_ptr_t::exact,
     kAsGiven,
     0,
     10,
     64,
     ZRPTI_ERROR_UNKNOWN,
     0,
     1,
     0},
    // Negative as a 32-bit length: refused, not handed to the parser.
    {"Size2To31", Prefix({{2, 3}}), prefix_ptr_t::exact, 1ull << 31, 1, 10, 64, ZRPTI_ERROR_UNKNOWN,
     0, 1, 0},
    // 2^32 + 10: cut to 32 bits it would be the 10 valid bytes.
    {"Size2To32Plus10", Prefix({{2, 3}}), prefix_ptr_t::exact, kAsGivenPlus2To32, 1, 10, 64,
     ZRPTI_ERROR_UNKNOWN, 0, 1, 0},
    {"NullPrefixOfSize5",
     {},
     prefix_ptr_t::null,
     5,
     1,
     10,
     64,
     ZRPTI_ERROR_INVALID_PARAMETER,
     0,
     0,
     0},
    // About 2^38 bytes per node, times 2^32 - 1 nodes: not 64 bits.
    {"Overflow", Prefix({{2, 0xFFFFFFFF}}), prefix_ptr_t::exact, kAsGiven, 1, 0xFFFFFFFF,
     0xFFFFFFFF, ZRPTI_ERROR_INVALID_PARAMETER, 0, 0, 0},
};

void PrintTo(const size_case_t& c, std::ostream* os) { *os << c.name; }

class CalculateSizeTest : public ::testing::TestWithParam<size_case_t> {};

TEST_P(CalculateSizeTest, Case) {
  const size_case_t& c = GetParam();
  SetTopology(4, 2);
  LogCapture log;

  exact_alloc_t prefix(c.prefix.size());
  if (!c.prefix.empty()) std::memcpy(prefix.data(), c.prefix.data(), c.prefix.size());
  const uint8_t* pointer = c.pointer == prefix_ptr_t::null ? nullptr : prefix.data();
  uint64_t prefixSize = c.prefixSize;
  if (c.prefixSize == kAsGiven) prefixSize = c.prefix.size();
  if (c.prefixSize == kAsGivenPlus2To32) prefixSize = c.prefix.size() + (1ull << 32);
  options_t options(c.ranges, c.nodes, c.nameLength, pointer, prefixSize);

  heap_block_t<ZRpti_Profiler_CounterDataImage_CalculateSize_Params> block(
      ZRPTI_PROFILER_COUNTER_DATA_IMAGE_CALCULATE_SIZE_PARAMS_SIZE);
  block->options = options.get();
  block->counterDataImageSize = kUnwritten;
  EXPECT_EQ(zrptiProfilerCounterDataImageCalculateSize(block.get()), c.expected);
  EXPECT_EQ(block->counterDataImageSize, c.expected == ZRPTI_SUCCESS ? c.size : kUnwritten);

  EXPECT_EQ(log.count(Line(3200, "counterDataPrefix parse failed\n\n"), 4), c.parseFailedLines);
  EXPECT_EQ(log.count(Line(1969, "Invalid evnetDomainID!\n"), 4), c.unknownDomainLines);
  EXPECT_EQ(log.count(Line(1978, "Invalid evnetDomainID!\n"), 4), c.unknownDomainLines);
}

INSTANTIATE_TEST_SUITE_P(Table, CalculateSizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CalculateSize, TenByteGroupForTheCutSizeCase) { EXPECT_EQ(Prefix({{2, 3}}).size(), 10u); }

// A sum of groups past 64 bits is refused, not wrapped: with 8 DPCs and 255
// instances a group of 2^32 - 1 events adds about 2^46 bytes, and 263107 such
// groups are the most that fit.
TEST(CalculateSize, SumPast64BitsIsRefused) {
  SetTopology(8, 255);
  const Bytes bytes = Prefix(std::vector<std::pair<uint32_t, uint32_t>>(264000, {2, 0xFFFFFFFF}));
  options_t options(1, 1, 0, bytes.data(), bytes.size());
  heap_block_t<ZRpti_Profiler_CounterDataImage_CalculateSize_Params> block(
      ZRPTI_PROFILER_COUNTER_DATA_IMAGE_CALCULATE_SIZE_PARAMS_SIZE);
  block->options = options.get();
  block->counterDataImageSize = kUnwritten;
  EXPECT_EQ(zrptiProfilerCounterDataImageCalculateSize(block.get()), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(block->counterDataImageSize, kUnwritten);

  // 263000 still fit, with the exact sum.
  const uint64_t group = (0xFFFFFFFFull + 3) * 4 + 8ull * 255 * 0xFFFFFFFFull * 8;
  const Bytes fewer = Prefix(std::vector<std::pair<uint32_t, uint32_t>>(263000, {2, 0xFFFFFFFF}));
  options_t fits(1, 1, 0, fewer.data(), fewer.size());
  block->options = fits.get();
  EXPECT_EQ(zrptiProfilerCounterDataImageCalculateSize(block.get()), ZRPTI_SUCCESS);
  EXPECT_EQ(block->counterDataImageSize, group * 263000 + 12);
}

// ---- image initialise ----------------------------------------------------------------

struct init_case_t {
  const char* name;
  uint32_t ranges, nodes, nameLength;
  std::size_t buffer;    // bytes allocated
  uint64_t claimedSize;  // counterDataImageSize
  ZRptiResult expected;
  Bytes header;  // the bytes written from the first one
};

const init_case_t kInitCases[] = {
    // One byte more than the header: it stays as it was.
    {"TenTen256", 10, 10, 256, 8, 8, ZRPTI_SUCCESS, {0x08, 0x0A, 0x10, 0x0A, 0x18, 0x80, 0x02}},
    {"ExactlyTheHeader",
     10,
     10,
     256,
     7,
     7,
     ZRPTI_SUCCESS,
     {0x08, 0x0A, 0x10, 0x0A, 0x18, 0x80, 0x02}},
    // A zero field is not written.
    {"NameLengthZero", 10, 10, 0, 8, 8, ZRPTI_SUCCESS, {0x08, 0x0A, 0x10, 0x0A}},
    {"Largest",
     0xFFFFFFFF,
     0xFFFFFFFF,
     0xFFFFFFFF,
     18,
     18,
     ZRPTI_SUCCESS,
     {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x18, 0xFF, 0xFF,
      0xFF, 0xFF, 0x0F}},
    // Too small for the header: refused, nothing written.
    {"SizeThree", 10, 10, 256, 8, 3, ZRPTI_ERROR_INVALID_OPERATION, {}},
    {"OneShort", 10, 10, 256, 8, 6, ZRPTI_ERROR_INVALID_OPERATION, {}},
    // Above the parser's int range: offered as INT_MAX, not cut to 3.
    {"SizeAbove32Bits",
     10,
     10,
     256,
     8,
     (1ull << 32) + 3,
     ZRPTI_SUCCESS,
     {0x08, 0x0A, 0x10, 0x0A, 0x18, 0x80, 0x02}},
};

void PrintTo(const init_case_t& c, std::ostream* os) { *os << c.name; }

class InitializeTest : public ::testing::TestWithParam<init_case_t> {};

TEST_P(InitializeTest, Case) {
  const init_case_t& c = GetParam();
  LogCapture log;
  // The prefix is not read: a null one of size 5 is fine here.
  options_t options(c.ranges, c.nodes, c.nameLength, nullptr, 5);
  exact_alloc_t image(c.buffer);
  Bytes expected = image.snapshot();
  std::copy(c.header.begin(), c.header.end(), expected.begin());

  heap_block_t<ZRpti_Profiler_CounterDataImage_Initialize_Params> block(
      ZRPTI_PROFILER_COUNTER_DATA_IMAGE_INITIALIZE_PARAMS_SIZE);
  block->options = options.get();
  block->counterDataImageSize = c.claimedSize;
  block->counterDataImage = image.data();
  const Bytes blockBefore = block.snapshot();
  EXPECT_EQ(zrptiProfilerCounterDataImageInitialize(block.get()), c.expected);
  EXPECT_EQ(image.snapshot(), expected);
  EXPECT_EQ(block.snapshot(), blockBefore);
  EXPECT_EQ(log.count(Line(3253, "counterDataImageInit SerializeToArray failed:0x"), 4),
            c.expected == ZRPTI_SUCCESS ? 0u : 1u);
  // A written header holds no zero byte, and parses back.
  if (c.expected == ZRPTI_SUCCESS) {
    EXPECT_EQ(std::count(c.header.begin(), c.header.end(), 0), 0);
    pbCounterDataImage back;
    ASSERT_TRUE(back.ParseFromArray(image.data(), static_cast<int>(c.header.size())));
    EXPECT_EQ(back.maxnumranges(), c.ranges);
    EXPECT_EQ(back.maxnumrangetreenodes(), c.nodes);
    EXPECT_EQ(back.maxrangenamelength(), c.nameLength);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, InitializeTest, ::testing::ValuesIn(kInitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The stock protoc, with the schema's own directory as its import root, reads
// an initialised header back as the three fields.
TEST(InitializeTest, ProtocDecodesTheHeader) {
  options_t options(10, 10, 256);
  exact_alloc_t image(7);
  heap_block_t<ZRpti_Profiler_CounterDataImage_Initialize_Params> block(
      ZRPTI_PROFILER_COUNTER_DATA_IMAGE_INITIALIZE_PARAMS_SIZE);
  block->options = options.get();
  block->counterDataImageSize = image.size();
  block->counterDataImage = image.data();
  ASSERT_EQ(zrptiProfilerCounterDataImageInitialize(block.get()), ZRPTI_SUCCESS);

  const std::string path =
      ::testing::TempDir() + "zrpti_header_" + std::to_string(::getpid()) + ".bin";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(7));
  }
  const std::string command = std::string(ZRPTI_PROTOC) +
                              " --decode=zrpti.pbCounterDataImage -I " ZRPTI_PROTO_DIR
                              " zrpti_protobuf.proto < " +
                              path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  const int status = pclose(pipe);
  std::remove(path.c_str());
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(text, "maxNumRanges: 10\nmaxNumRangeTreeNodes: 10\nmaxRangeNameLength: 256\n");
}

// ---- counter availability -------------------------------------------------------------

TEST(CounterAvailability, QueryAndCopyAgreeOnEveryNameInOrder) {
  heap_block_t<ZRpti_Profiler_GetCounterAvailability_Params> query(
      ZRPTI_PROFILER_GET_COUNTER_AVAILABILITY_PARAMS_SIZE);
  query->counterAvailabilityImage = nullptr;
  ASSERT_EQ(zrptiProfilerGetCounterAvailability(query.get()), ZRPTI_SUCCESS);
  EXPECT_EQ(query->counterAvailabilityImageSize, 2472u);

  exact_alloc_t image(query->counterAvailabilityImageSize);
  heap_block_t<ZRpti_Profiler_GetCounterAvailability_Params> copy(
      ZRPTI_PROFILER_GET_COUNTER_AVAILABILITY_PARAMS_SIZE);
  copy->counterAvailabilityImage = image.data();
  copy->counterAvailabilityImageSize = kUnwritten;
  ASSERT_EQ(zrptiProfilerGetCounterAvailability(copy.get()), ZRPTI_SUCCESS);
  EXPECT_EQ(copy->counterAvailabilityImageSize, 2472u);

  const Bytes bytes = image.snapshot();
  ASSERT_EQ(bytes.back(), 0);
  std::vector<std::string> names;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::string name(reinterpret_cast<const char*>(bytes.data() + at));
    ASSERT_FALSE(name.empty()) << "an empty name at byte " << at;
    names.push_back(name);
    at += name.size() + 1;
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "active_cycles");
  for (std::size_t i = 1; i < names.size(); ++i)
    EXPECT_LT(names[i - 1], names[i]) << "not strictly ascending at " << i;
  EXPECT_EQ(names.size(), gpti2ZrptiEventMap.size());
  for (const std::string& name : names) EXPECT_EQ(gpti2ZrptiEventMap.count(name), 1u) << name;
}

}  // namespace
}  // namespace zrpti::testing
