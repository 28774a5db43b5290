// The trace writer against the JSON library's styled writer: numbers, strings
// and layout byte for byte, then whole conversions against the reference that
// builds JSON values (the differential test).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fake_activity_api.h"
#include "reference_convert.h"
#include "trace_input.h"
#include "tracetool/kq_tracer_api_plugin.h"
#include "tracetool/kq_tracer_api_testing.h"
#include "tracetool/kq_tracer_writer.h"

namespace {

namespace tt = zrpti::tracetool;

// The styled writer's text of one value, without the newline it ends with.
std::string styled(const Json::Value& value) {
  std::string text = Json::StyledWriter().write(value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string ours(double value) {
  char text[tt::kMaxNumberChars];
  return {text, tt::writeJsonDouble(text, value)};
}

double fromBits(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

TEST(TraceWriter, DoublesAsTheStyledWriterWritesThem) {
  const double cases[] = {
      0.0,
      -0.0,
      1.0,
      0.5,
      0.9,  // 0.9 shows its binary error in the 17th digit
      0.04,
      0.001,
      1e-4,
      9.9999999999999991e-05,
      1e-5,
      123.456,
      1e16,
      1e17,
      99999999999999984.0,
      1.2345678901234568e17,
      1800000000000000.25,
      1800000000000000.75,
      1800000000000000.5,  // ties to even
      1700000000123456.75,
      0.25,  // durations at today's dates: quarters
      0.75,
      12.5,
      6612345678.1230469,  // a monotonic clock's microseconds: more fraction bits
      0.000244140625,      // 2^-12: few fraction bits below 1
      3.0517578125e-05,    // 2^-15: few fraction bits, yet below 1e-4, so an exponent
      4503599627370495.5,
      9007199254740991.0,
      9.9999999999999995e-05,
      0.00099999999999999991,
      9.9999999999999982,
      99999.999999999985,
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::max(),
      -1.5,
      -1e300,
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
  };
  for (double value : cases) {
    SCOPED_TRACE(styled(Json::Value(value)));
    EXPECT_EQ(ours(value), styled(Json::Value(value)));
  }
}

TEST(TraceWriter, DoublesOfEveryScaleMatch) {
  std::mt19937_64 random(12);
  auto check = [](double value) {
    const std::string expected = styled(Json::Value(value));
    ASSERT_EQ(ours(value), expected) << "bits " << std::hex << [&] {
      uint64_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      return bits;
    }();
  };
  for (int i = 0; i < 60000; ++i) {
    const uint64_t r = random();
    // Nanoseconds / 1000 at every magnitude, as the document's times are made.
    check(static_cast<double>(r >> (r % 64)) / 1000.0);
    // Any bit pattern: every exponent, subnormals, negatives, NaN, infinities.
    check(fromBits(random()));
    // Next to powers of ten, where the decimal exponent changes.
    const double power = std::pow(10.0, static_cast<int>(r % 26) - 6);
    check(std::nextafter(power, 0.0));
    check(std::nextafter(power, 1e300));
  }
}

TEST(TraceWriter, IntegersAsTheStyledWriterWritesThem) {
  const int64_t signedCases[] = {0,  1,   -1,        9,         10,        -10,
                                 99, 100, INT32_MIN, INT32_MAX, INT64_MIN, INT64_MAX};
  for (int64_t v : signedCases) {
    char text[tt::kMaxNumberChars];
    EXPECT_EQ(std::string(text, tt::writeJsonSigned(text, v)), styled(Json::Value(Json::Int64(v))));
  }
  std::mt19937_64 random(3);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t v = random() >> (i % 64);
    char text[tt::kMaxNumberChars];
    ASSERT_EQ(std::string(text, tt::writeJsonUnsigned(text, v)),
              styled(Json::Value(Json::UInt64(v))));
  }
}

std::string oursString(const std::string& text) {
  tt::TraceWriter writer;
  writer.stringValue(text);
  return std::string(writer.text());
}

TEST(TraceWriter, StringsEscapedAsTheStyledWriterEscapesThem) {
  // Every byte alone and between ASCII letters: controls, quote, backslash,
  // DEL, stray continuation bytes, leads without their continuations.
  for (int b = 0; b < 256; ++b) {
    for (const std::string& text : {std::string(1, static_cast<char>(b)),
                                    "a" + std::string(1, static_cast<char>(b)) + "bc"}) {
      SCOPED_TRACE(b);
      EXPECT_EQ(oursString(text), styled(Json::Value(text)));
    }
  }
  const std::string cases[] = {
      "",
      "plain",
      "na\xC3\xAFve",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "\xEF\xBF\xBD",
      "\xED\xA0\x80",      // an encoded surrogate
      "\xC0\x80",          // overlong
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF7\xBF\xBF\xBF",
      "\xF8\x88\x80\x80\x80",
      "\xE2\x82",
      "tab\there \"q\" back\\ \x7F",
      std::string("nul\0inside", 10),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(oursString(text), styled(Json::Value(text)));
  }
  std::mt19937 random(5);
  for (int i = 0; i < 20000; ++i) {
    std::string text(random() % 12, '\0');
    for (char& c : text)
      c = static_cast<char>(random() % 3 == 0 ? 0x80 | random() : random() % 128);
    ASSERT_EQ(oursString(text), styled(Json::Value(text)));
  }
}

// Writes `value` through the trace writer, members in the value's own order
// (the styled writer's), so the layout can be compared on any document of the
// shapes the writer lays out.
void writeValue(tt::TraceWriter& w, const Json::Value& value) {
  switch (value.type()) {
    case Json::objectValue:
      w.beginObject();
      for (const std::string& name : value.getMemberNames()) {
        w.key(name);
        writeValue(w, value[name]);
      }
      w.endObject();
      break;
    case Json::arrayValue:
      w.beginArray();
      for (const Json::Value& element : value) {
        w.element();
        writeValue(w, element);
      }
      w.endArray();
      break;
    case Json::intValue:
      w.signedValue(value.asInt64());
      break;
    case Json::uintValue:
      w.unsignedValue(value.asUInt64());
      break;
    case Json::realValue:
      w.doubleValue(value.asDouble());
      break;
    default:
      w.stringValue(value.asString());
      break;
  }
}

// Objects nested a few deep, empty ones, and arrays of objects (never of
// scalars, which the styled writer may put on one line).
Json::Value randomDocument(std::mt19937& random, int depth) {
  Json::Value object(Json::objectValue);
  const int members = static_cast<int>(random() % 5);
  for (int i = 0; i < members; ++i) {
    const std::string key =
        std::string(1, static_cast<char>('a' + random() % 6)) + (random() % 2 ? "_id" : "");
    switch (depth < 3 ? random() % 6 : random() % 4) {
      case 0:
        object[key] = Json::Int64(static_cast<int64_t>(random()) - (1 << 30));
        break;
      case 1:
        object[key] = static_cast<double>(random()) / 1000.0;
        break;
      case 2:
        object[key] = std::string(random() % 4, 'x');
        break;
      case 3:
        object[key] = Json::UInt64(random());
        break;
      case 4:
        object[key] = randomDocument(random, depth + 1);
        break;
      default: {
        Json::Value array(Json::arrayValue);
        const int n = static_cast<int>(random() % 30);  // past the one-line limit of 25 too
        for (int e = 0; e < n; ++e) {
          Json::Value element = randomDocument(random, depth + 1);
          if (element.empty()) element["k"] = e;
          array.append(element);
        }
        object[key] = array;
      }
    }
  }
  return object;
}

TEST(TraceWriter, LayoutIsTheStyledWritersLayout) {
  std::mt19937 random(9);
  for (int i = 0; i < 500; ++i) {
    const Json::Value document = randomDocument(random, 0);
    tt::TraceWriter writer;
    writeValue(writer, document);
    writer.endDocument();
    ASSERT_EQ(writer.text(), Json::StyledWriter().write(document));
    // The writer is reused from document to document.
    writer.clear();
    writeValue(writer, document);
    writer.endDocument();
    ASSERT_EQ(writer.str(), Json::StyledWriter().write(document));
  }
}

TEST(TraceWriter, HeadPieceIsTheReferenceHeadPiece) {
  EXPECT_EQ(tt::headPiece(), zrpti::testing::referenceHeadPiece());
}

// ---- the differential test ------------------------------------------------------------

using zrpti::testing::decodeTraceInput;
using zrpti::testing::TraceInput;

using zrpti::testing::ReferenceLanes;

// Converts `input` both ways, with one converter and the reference's lanes of
// the same document, and compares the pieces.
void expectSamePiece(tt::TraceConverter& converter, ReferenceLanes& named,
                     const TraceInput& input) {
  const tt::activity_api_t api = zrpti::testing::traceInputApi(input);
  tt::testing::setActivityApiForTesting(&api);
  auto* buffer = const_cast<uint8_t*>(input.buffer.data());
  const size_t events = converter.convert(buffer, input.validSize, input.filter);
  const std::string expected =
      zrpti::testing::referencePiece(buffer, input.validSize, input.filter, named);
  tt::testing::setActivityApiForTesting(nullptr);
  ASSERT_EQ(converter.piece(), expected);
  EXPECT_EQ(events == 0, expected.empty());
}

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  return std::vector<uint8_t>(list.begin(), list.end());
}

TEST(TraceConversionDifferential, EdgeCasesGiveTheReferenceBytes) {
  // Each seed decodes as trace_input.h describes: a filter byte, then records
  // chosen by their first byte (0 copy, 1 set, 2 API call, 4 kernel, 6 graph,
  // 7 kind 22 or a marker, 8 another kind), their fields from what follows.
  std::vector<std::vector<uint8_t>> seeds = {
      {},
      bytes({0}),
      bytes({0, 0}),  // a copy with zero fields
      bytes({0, 1, 1, 1}),
      bytes({2, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 7, 0x47, 8, 0x81, 0xFF}),  // a cut record
  };
  std::mt19937 random(21);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> seed(random() % 2048);
    for (uint8_t& b : seed) b = static_cast<uint8_t>(random());
    seeds.push_back(std::move(seed));
  }
  tt::TraceConverter converter;
  ReferenceLanes named;
  for (size_t i = 0; i < seeds.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 100 == 99) {  // now and then a new document, whose lanes are named again
      converter.newDocument();
      named = ReferenceLanes();
    }
    const TraceInput input = decodeTraceInput(seeds[i].data(), seeds[i].size());
    expectSamePiece(converter, named, input);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Every kind with hand-picked extremes: names of each sort, times at both
// ends of 64 bits and ending before they start, fields at their limits.
TEST(TraceConversionDifferential, EveryKindWithExtremes) {
  TraceInput input;
  auto add = [&](const auto& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    input.buffer.insert(input.buffer.end(), p, p + sizeof record);
  };
  const uint64_t times[][2] = {{0, 0},
                               {1, 0},  // ends before it starts
                               {1'700'000'000'123'456'789ull, 1'700'000'000'123'457'789ull},
                               {UINT64_MAX - 1, UINT64_MAX},
                               {0, UINT64_MAX},
                               {999, 1000}};
  const char* const names[] = {nullptr, "_Z6vecAddPKfS0_Pfi",   "_Zbroken",
                               "plain", "k\xC0\"\xED\xA0\x80z", "\xF0\x9F\x98\x80\t\"\\"};
  for (const auto& t : times) {
    ZRpti_ActivityMemcpy c{};
    std::memset(&c, 0xFF, sizeof c);
    c.kind = ZRPTI_ACTIVITY_KIND_MEMCPY;
    c.start = t[0];
    c.end = t[1];
    add(c);
    ZRpti_ActivityMemset s{};
    std::memset(&s, 0xFF, sizeof s);
    s.kind = ZRPTI_ACTIVITY_KIND_MEMSET;
    s.start = t[0];
    s.end = t[1];
    add(s);
    ZRpti_ActivityAPI a{};
    a.kind = ZRPTI_ACTIVITY_KIND_RUNTIME;
    a.cbid = static_cast<uint32_t>(&t - times) % 3;
    a.start = t[0];
    a.end = t[1];
    a.threadId = a.processId = a.correlationId = a.returnValue = UINT32_MAX;
    add(a);
    for (const char* name : names) {
      ZRpti_ActivityKernel k{};
      std::memset(&k, 0x80, sizeof k);  // negative grids, large sizes
      k.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
      k.name = name;
      k.graphNodeId = name == nullptr ? 7 : 0;
      k.start = t[0];
      k.end = t[1];
      k.queued = t[0];
      k.submitted = t[1];
      k.completed = UINT64_MAX;
      add(k);
    }
    ZRpti_ActivityGraphTrace g{};
    g.kind = ZRPTI_ACTIVITY_KIND_GRAPH_TRACE;
    g.graphId = UINT32_MAX;
    g.start = t[0];
    g.end = t[1];
    add(g);
    g.kind = ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER;
    add(g);
  }
  input.validSize = input.buffer.size();
  input.buffer.resize(input.buffer.size() + 16);
  input.apiNames = {{1, "zrLaunchKernel"}, {2, "zr\xC0\"Api \xE2\x82\xAC"}};  // cbid 0: no name

  tt::TraceConverter converter;
  ReferenceLanes named;
  expectSamePiece(converter, named, input);

  // Filters on: both modes, lists naming demangled, raw and repaired names.
  for (const char* mode : {"whitelist", "blacklist", "other"}) {
    SCOPED_TRACE(mode);
    input.filter = Json::Value(Json::objectValue);
    input.filter["mode"] = mode;
    input.filter["kernel"].append("vecAdd(float const*, float const*, float*, int)");
    input.filter["kernel"].append("_Zbroken");
    input.filter["kernel"].append(tt::finalKernelName(names[4], 0));
    input.filter["runtime_api"].append("zrLaunchKernel");
    expectSamePiece(converter, named, input);
  }
}

// Past kMaxNamedLanes lanes in one document the naming starts over, in both
// the same way: a lane named at the start is named once more after that.
TEST(TraceConversionDifferential, NamingStartsOverPastTheBound) {
  constexpr uint32_t kPerBuffer = 800;  // 40-byte records: a 32 KB buffer's worth
  tt::TraceConverter converter;
  ReferenceLanes named;
  auto threads = [&](uint32_t first, uint32_t count) {
    TraceInput input;
    for (uint32_t thread = first; thread < first + count; ++thread) {
      ZRpti_ActivityAPI a{};
      a.kind = ZRPTI_ACTIVITY_KIND_RUNTIME;
      a.cbid = 1;
      a.threadId = thread;
      const auto* p = reinterpret_cast<const uint8_t*>(&a);
      input.buffer.insert(input.buffer.end(), p, p + sizeof a);
    }
    input.validSize = input.buffer.size();
    input.apiNames = {{1, "zrLaunchKernel"}};
    expectSamePiece(converter, named, input);
  };
  for (uint32_t first = 0; first <= tt::kMaxNamedLanes; first += kPerBuffer) {
    threads(first, kPerBuffer);
    if (::testing::Test::HasFatalFailure()) return;
  }
  threads(0, 1);
  EXPECT_NE(converter.piece().find("\"Thread 0\""), std::string::npos);
  threads(0, 1);
  EXPECT_EQ(converter.piece().find("\"Thread 0\""), std::string::npos);
}

}  // namespace
