// The image schema as the generated code registers it, and the encodings the
// range profiler relies on: header bytes without a zero byte, packed repeated
// scalars, unknown fields kept, UTF-8 checked on parse and only logged on
// serialise. This program links the generated code itself, so it must never
// load libzrpti.so (a second copy of the schema aborts at load).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "profiler/zrpti_protobuf.pb.h"

namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;
using Bytes = std::vector<uint8_t>;

// Sizes the buffer from ByteSizeLong, then serialises into it. A failed serialise is recorded as a
// test failure, but the buffer is still returned, so the caller's byte comparison also fails. The
// size is cast to int because SerializeToArray takes an int.
Bytes Serialise(pb::MessageLite const& m) {
  Bytes out(m.ByteSizeLong());
  EXPECT_TRUE(m.SerializeToArray(out.data(), static_cast<int>(out.size())));
  return out;
}

// Returns false for bytes that do not parse, including strings that are not valid UTF-8, which the
// later tests rely on.
bool Parse(pb::MessageLite& m, Bytes const& in) {
  return m.ParseFromArray(in.data(), static_cast<int>(in.size()));
}

// Builds a header-only image from the three limits. In proto3 a zero limit is the default value
// and is not written at all.
zrpti::pbCounterDataImage Header(uint32_t ranges, uint32_t nodes, uint32_t nameLength) {
  zrpti::pbCounterDataImage image;
  image.set_maxnumranges(ranges);
  image.set_maxnumrangetreenodes(nodes);
  image.set_maxrangenamelength(nameLength);
  return image;
}

// Looks the schema up by its bare file name in the generated pool. This gives null if the
// generated code registered it under any other name, which the first test asserts against.
pb::FileDescriptor const* SchemaFile() {
  return pb::DescriptorPool::generated_pool()->FindFileByName("zrpti_protobuf.proto");
}

TEST(ProfilerSchema, RegistersUnderItsBareFileNameWithA911ByteDescriptor) {
  pb::FileDescriptor const* file = SchemaFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(zrpti::pbCounter::descriptor()->file(), file);
  // The size of the embedded descriptor table and the size of the descriptor re-serialised from
  // the pool must both be 911.
  EXPECT_EQ(descriptor_table_zrpti_5fprotobuf_2eproto.size, 911);

  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  EXPECT_EQ(proto.SerializeAsString().size(), 911u);
  EXPECT_EQ(file->package(), "zrpti");
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_FALSE(proto.has_options());
}

// One row per schema field: its message, name, tag number, wire type and label.
struct field_case_t {
  char const* message;
  char const* field;
  int number;
  FD::Type type;
  FD::Label label;
};

constexpr auto kU32 = FD::TYPE_UINT32;
constexpr auto kU64 = FD::TYPE_UINT64;
constexpr auto kStr = FD::TYPE_STRING;
constexpr auto kMsg = FD::TYPE_MESSAGE;
constexpr auto kOne = FD::LABEL_OPTIONAL;
constexpr auto kMany = FD::LABEL_REPEATED;

// Every field of every message, messages in declaration order.
constexpr field_case_t kFields[] = {
    {"pbCounter", "eventName", 1, kStr, kOne},
    {"pbCounter", "eventId", 2, kU32, kOne},
    {"pbEventGroup", "dpcIdMask", 1, kU32, kOne},
    {"pbEventGroup", "blockIdMask", 2, kU32, kOne},
    {"pbEventGroup", "duration", 3, kU32, kOne},
    {"pbEventGroup", "domainId", 4, kU32, kOne},
    {"pbEventGroup", "counters", 5, kMsg, kMany},
    {"pbEventGroupSet", "eventGroups", 1, kMsg, kMany},
    {"pbEventGroupSets", "eventGroupSets", 1, kMsg, kMany},
    // No field 1 here: domainId is tag 16.
    {"pbEventGroupDataImage", "domainId", 2, kU32, kOne},
    {"pbEventGroupDataImage", "eventId", 3, kU32, kMany},
    {"pbEventGroupDataImage", "dpcNum", 4, kU32, kOne},
    {"pbEventGroupDataImage", "instanceNum", 5, kU32, kOne},
    {"pbEventGroupDataImage", "value", 6, kU64, kMany},
    {"pbRangeDataImage", "rangeName", 1, kStr, kOne},
    {"pbRangeDataImage", "EventGroupDataImage", 2, kMsg, kMany},
    {"pbCounterDataImage", "maxNumRanges", 1, kU32, kOne},
    {"pbCounterDataImage", "maxNumRangeTreeNodes", 2, kU32, kOne},
    {"pbCounterDataImage", "maxRangeNameLength", 3, kU32, kOne},
    {"pbCounterDataImage", "chipName", 4, kStr, kOne},
    {"pbCounterDataImage", "rangeDataImages", 5, kMsg, kMany},
    {"pbEventGroupDataPrefix", "domainId", 1, kU32, kOne},
    {"pbEventGroupDataPrefix", "dpcIdMask", 2, kU32, kOne},
    {"pbEventGroupDataPrefix", "blockIdMask", 3, kU32, kOne},
    {"pbEventGroupDataPrefix", "eventNum", 4, kU32, kOne},
    {"pbCounterDataPrefix", "eventGroupDataPrefixs", 1, kMsg, kMany},
};

// Element type of each message-typed field.
std::string ElementType(std::string const& message, std::string const& field) {
  // Maps each message-typed field to its element's full name. An unlisted field adds a failure and
  // returns an empty string, so the caller's comparison fails too.
  if (field == "counters") return "zrpti.pbCounter";
  if (field == "eventGroups") return "zrpti.pbEventGroup";
  if (field == "eventGroupSets") return "zrpti.pbEventGroupSet";
  if (field == "EventGroupDataImage") return "zrpti.pbEventGroupDataImage";
  if (field == "rangeDataImages") return "zrpti.pbRangeDataImage";
  if (field == "eventGroupDataPrefixs") return "zrpti.pbEventGroupDataPrefix";
  ADD_FAILURE() << message << "." << field << " has no element type here";
  return "";
}

TEST(ProfilerSchema, DeclaresTheNineMessagesFieldByField) {
  pb::FileDescriptor const* file = SchemaFile();
  ASSERT_NE(file, nullptr);

  // Collapses consecutive runs of the same message name into the declaration order. This only
  // works because kFields groups each message's rows together; a message listed twice apart would
  // count twice.
  std::vector<std::string> order;
  for (auto const& f : kFields) {
    if (order.empty() || order.back() != f.message) order.push_back(f.message);
  }
  ASSERT_EQ(order.size(), 9u);
  ASSERT_EQ(file->message_type_count(), 9);

  int fieldsSeen = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    pb::Descriptor const* m = file->message_type(i);
    EXPECT_EQ(m->name(), order[i]);
    EXPECT_EQ(m->full_name(), "zrpti." + order[i]);
    EXPECT_EQ(m->nested_type_count() + m->enum_type_count() + m->oneof_decl_count(), 0);
    fieldsSeen += m->field_count();
  }
  // Every field in the pool must have a row here, so a field added to the schema without a row
  // fails this count.
  EXPECT_EQ(fieldsSeen, static_cast<int>(std::size(kFields)));

  for (auto const& c : kFields) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    pb::Descriptor const* m = file->FindMessageTypeByName(c.message);
    ASSERT_NE(m, nullptr);
    FD const* f = m->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->type(), c.type);
    EXPECT_EQ(f->label(), c.label);
    // A singular field with presence would mean proto3 `optional` or a message field; every
    // singular field listed here must be a plain scalar.
    EXPECT_FALSE(f->has_presence() && c.label == kOne) << "plain proto3 field";
    if (c.type == kMsg) {
      EXPECT_EQ(f->message_type()->full_name(), ElementType(c.message, c.field));
    }
    // Proto3 packs repeated scalars by default, and the range profiler relies on that encoding.
    if (c.label == kMany && c.type != kMsg) {
      EXPECT_TRUE(f->is_packed());
    }
  }
}

// Header encodings: one-byte tags and varints, zero fields left out.
TEST(ProfilerSchema, HeaderEncodings) {
  // A uint32 at its maximum takes five varint bytes, so the largest header is three fields of one
  // tag byte plus five bytes each: 3 × 6 = 18.
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  struct {
    char const* name;
    uint32_t ranges, nodes, nameLength;
    Bytes bytes;
  } const cases[] = {
      {"10/10/256", 10, 10, 256, {0x08, 0x0A, 0x10, 0x0A, 0x18, 0x80, 0x02}},
      {"zero name length is not written", 10, 10, 0, {0x08, 0x0A, 0x10, 0x0A}},
      {"largest header, 18 bytes",
       kMax,
       kMax,
       kMax,
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x18, 0xFF, 0xFF,
        0xFF, 0xFF, 0x0F}},
      {"1/1/1", 1, 1, 1, {0x08, 0x01, 0x10, 0x01, 0x18, 0x01}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes const bytes = Serialise(Header(c.ranges, c.nodes, c.nameLength));
    EXPECT_EQ(bytes, c.bytes);
    // The header is read up to its first zero byte, so no byte of a written header may be zero.
    // The check is skipped only when the name length is zero and that field is left out.
    if (c.nameLength != 0) {
      EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 0) << "the header's end is its first 0";
    }
    // Each encoding must parse back to the same three limits.
    zrpti::pbCounterDataImage back;
    ASSERT_TRUE(Parse(back, bytes));
    EXPECT_EQ(back.maxnumranges(), c.ranges);
    EXPECT_EQ(back.maxnumrangetreenodes(), c.nodes);
    EXPECT_EQ(back.maxrangenamelength(), c.nameLength);
  }
}

// The exact serialised bytes of the group built in GroupImageWritesRepeatedScalarsPacked; the next
// test also uses them as the canonical form.
Bytes const kGroupImage = {0x10, 0x02, 0x1A, 0x02, 0x59, 0x13, 0x20, 0x01, 0x28, 0x01, 0x32, 0x0B,
                           0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};

TEST(ProfilerSchema, GroupImageWritesRepeatedScalarsPacked) {
  zrpti::pbEventGroupDataImage group;
  group.set_domainid(2);
  group.add_eventid(89);
  group.add_eventid(19);
  group.set_dpcnum(1);
  group.set_instancenum(1);
  group.add_value(5);
  // The largest uint64 takes ten varint bytes, the longest any value can need.
  group.add_value(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Serialise(group), kGroupImage);
}

// A parser must accept repeated scalars packed, unpacked or both mixed in one message, appending
// the values in wire order.
TEST(ProfilerSchema, RepeatedScalarsParsePackedOrNot) {
  struct {
    char const* name;
    Bytes bytes;
  } const cases[] = {
      {"packed", kGroupImage},
      {"unpacked", {0x10, 0x02, 0x18, 0x59, 0x18, 0x13, 0x20, 0x01, 0x28, 0x01, 0x30, 0x05,
                    0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      // One id packed, one not; values unpacked, then packed.
      {"mixed", {0x10, 0x02, 0x1A, 0x01, 0x59, 0x18, 0x13, 0x20, 0x01, 0x28, 0x01, 0x30, 0x05,
                 0x32, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    zrpti::pbEventGroupDataImage group;
    ASSERT_TRUE(Parse(group, c.bytes));
    EXPECT_EQ(group.domainid(), 2u);
    EXPECT_EQ(std::vector<uint32_t>(group.eventid().begin(), group.eventid().end()),
              (std::vector<uint32_t>{89, 19}));
    EXPECT_EQ(std::vector<uint64_t>(group.value().begin(), group.value().end()),
              (std::vector<uint64_t>{5, std::numeric_limits<uint64_t>::max()}));
    // Whatever form the input took, serialising again yields the packed canonical bytes.
    EXPECT_EQ(Serialise(group), kGroupImage);
  }
}

TEST(ProfilerSchema, UnknownFieldInAHeaderRoundTrips) {
  // A valid header followed by a field number the message does not declare. The parser keeps that
  // field as unknown and writes it back, so the round trip is byte-identical.
  Bytes const bytes = {0x08, 0x0A, 0x10, 0x0A, 0x18, 0x80, 0x02, 0x30, 0x07};
  zrpti::pbCounterDataImage image;
  ASSERT_TRUE(Parse(image, bytes));
  EXPECT_EQ(image.maxrangenamelength(), 256u);
  EXPECT_EQ(image.rangedataimages_size(), 0) << "field 6 is not field 5";
  EXPECT_EQ(Serialise(image), bytes);
}

// Collects what protobuf logs while alive.
class log_capture_t {
 public:
  // Installs Record and keeps the previous handler; the destructor puts it back. Lines() is shared
  // by all instances and never cleared here, so callers clear it themselves.
  log_capture_t() { previous_ = pb::SetLogHandler(&Record); }
  ~log_capture_t() { pb::SetLogHandler(previous_); }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }

 private:
  // Only error-level messages are kept, which is the level protobuf uses for the UTF-8 warning on
  // serialise.
  static void Record(pb::LogLevel level, char const*, int, std::string const& message) {
    if (level == pb::LOGLEVEL_ERROR) Lines().push_back(message);
  }
  pb::LogHandler* previous_;
};

// The three string fields: invalid UTF-8 fails a parse, but is written as
// given on serialise with an error log line naming the field.
struct string_case_t {
  char const* field;
  std::function<std::unique_ptr<pb::Message>(std::string const&)> make;
  Bytes encoded;  // the message holding the one byte 0xFF as that string
};

TEST(ProfilerSchema, InvalidUtf8FailsAParseAndIsOnlyLoggedOnSerialise) {
  // A one-byte string that is not valid UTF-8, given to each string field in turn.
  std::string const invalid("\xFF", 1);
  string_case_t const cases[] = {
      {"zrpti.pbCounter.eventName",
       [](std::string const& s) {
         auto m = std::make_unique<zrpti::pbCounter>();
         m->set_eventname(s);
         return m;
       },
       {0x0A, 0x01, 0xFF}},
      {"zrpti.pbRangeDataImage.rangeName",
       [](std::string const& s) {
         auto m = std::make_unique<zrpti::pbRangeDataImage>();
         m->set_rangename(s);
         return m;
       },
       {0x0A, 0x01, 0xFF}},
      {"zrpti.pbCounterDataImage.chipName",
       [](std::string const& s) {
         auto m = std::make_unique<zrpti::pbCounterDataImage>();
         m->set_chipname(s);
         return m;
       },
       {0x22, 0x01, 0xFF}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.field);
    auto const message = c.make(invalid);
    {
      log_capture_t capture;
      log_capture_t::Lines().clear();
      // Serialise does not refuse the string. It writes the bytes as given, and the single
      // captured error line must name the full field path.
      EXPECT_EQ(Serialise(*message), c.encoded);
      ASSERT_EQ(log_capture_t::Lines().size(), 1u);
      EXPECT_NE(log_capture_t::Lines()[0].find(std::string("String field '") + c.field +
                                               "' contains invalid UTF-8 data when serializing"),
                std::string::npos)
          << log_capture_t::Lines()[0];
    }
    // A fresh message of the same type, so the parse below starts from an empty one.
    auto const parsed = c.make("");
    {
      // The capture keeps any log line from the failing parse out of the test output; those lines
      // are not checked.
      log_capture_t capture;
      EXPECT_FALSE(Parse(*parsed, c.encoded));
    }
    // Replacing the last byte with 'x' leaves the framing unchanged and makes the string valid. A
    // successful parse then shows the earlier failure came from UTF-8 alone.
    Bytes valid = c.encoded;
    valid.back() = 'x';
    EXPECT_TRUE(Parse(*parsed, valid));
  }
}

// A config image fails as a whole when one nested counter name is invalid.
TEST(ProfilerSchema, ConfigWithAnInvalidCounterNameFailsToParse) {
  zrpti::pbEventGroupSets sets;
  auto* group = sets.add_eventgroupsets()->add_eventgroups();
  group->set_domainid(3);
  group->add_counters()->set_eventname("ok");
  // The second counter's name ends in a byte that is not valid UTF-8 on its own.
  group->add_counters()->set_eventname(std::string("bad\xC3", 4));
  Bytes bytes;
  {
    // Serialise logs an error for the nested name; the capture only keeps it out of the output.
    log_capture_t capture;
    bytes = Serialise(sets);
  }
  zrpti::pbEventGroupSets back;
  {
    log_capture_t capture;
    // One bad name three levels deep fails the parse of the whole config.
    EXPECT_FALSE(Parse(back, bytes));
  }
  // With the one name made valid, the same structure re-serialises and parses. ParseFromArray
  // clears `back` first, so the failed parse leaves nothing behind.
  group->mutable_counters(1)->set_eventname("fine");
  EXPECT_TRUE(Parse(back, Serialise(sets)));
  EXPECT_EQ(back.eventgroupsets(0).eventgroups(0).counters(1).eventname(), "fine");
}

}  // namespace
