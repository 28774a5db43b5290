// scripts/decode-image on the images the range profiler writes: the text the
// stock protoc prints for the message, cut at its zero tag, is what a parser
// that stops there reads; and on files that are not such an image.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "script_testing.h"
#include "session_testing.h"
#include "zrpti_testing.h"

namespace zrpti::testing {
namespace {

constexpr char kScript[] = ZRPTI_SOURCE_DIR "/scripts/decode-image";

class DecodeImage : public ScriptTest {
 protected:
  std::string write(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
  }
  std::string write(const std::string& name, const std::string& bytes) {
    return write(name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The script's standard output; a failure is reported with its standard error.
  static std::string decode(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kScript};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult result = runProcess(argv);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.err;
    return result.out;
  }

  // The decoded text parsed back, compared with what a parser that stops at
  // the zero tag reads from the same bytes.
  static void expectDecodesAs(const std::string& text, const uint8_t* data, size_t size) {
    pbCounterDataImage fromText;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &fromText)) << text;
    const pbCounterDataImage expected = decodeImage(data, size);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(fromText, expected))
        << "decoded:\n"
        << text << "expected:\n"
        << expected.DebugString();
  }
};

TEST_F(DecodeImage, HeaderOnlyImage) {
  auto image = headerImage(256, 10, 10, 256);
  const std::string path = write("header.bin", image->data(), image->size());
  EXPECT_EQ(decode({path}),
            "maxNumRanges: 10\nmaxNumRangeTreeNodes: 10\nmaxRangeNameLength: 256\n");
}

// End-session reports no length; the rest of the zeroed buffer follows the
// message, and protoc over the whole buffer fails on it.
TEST_F(DecodeImage, EndSessionImage) {
  constexpr uint64_t kSize = 1 << 16;
  auto image = headerImage(kSize, 100, 100, 256);
  ASSERT_EQ(beginSession(image->data(), kSize, ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL),
            ZRPTI_SUCCESS);
  ASSERT_EQ(setConfig(configBytes({{{2, {1, 19}}}, {{0, {2, 4}}}})), ZRPTI_SUCCESS);
  ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
  EXPECT_EQ(zrsimLaunchKernelOnThread(nullptr, "vecAdd", 3), 2u);
  EXPECT_EQ(zrsimLaunchKernelOnThread(nullptr, "vecAdd", 5), 2u);
  ASSERT_EQ(disableProfiling(), ZRPTI_SUCCESS);
  ASSERT_EQ(endSession(), ZRPTI_SUCCESS);
  const std::string path = write("end.bin", image->data(), kSize);

  const std::string text = decode({path});
  EXPECT_EQ(countOccurrences(text, "rangeDataImages {"), 2u) << text;
  EXPECT_EQ(countOccurrences(text, "rangeName: \"vecAdd0\""), 1u) << text;
  EXPECT_EQ(countOccurrences(text, "rangeName: \"vecAdd1\""), 1u) << text;
  expectDecodesAs(text, image->data(), kSize);

  const ProcessResult whole =
      runProcess({"/bin/sh", "-c",
                  "protoc --decode=zrpti.pbCounterDataImage -I " ZRPTI_SOURCE_DIR
                  "/src/profiler zrpti_protobuf.proto < " +
                      path});
  EXPECT_NE(whole.exitCode, 0) << "protoc read the whole buffer: the case shows nothing";
}

// A zero byte inside a field (a packed value 0, an event id 0) is not the end:
// the message goes on to a second range after it.
TEST_F(DecodeImage, ZeroBytesInsideFieldsAreNotTheEnd) {
  pbCounterDataImage message;
  for (const char* name : {"first", "second"}) {
    pbRangeDataImage* range = message.add_rangedataimages();
    range->set_rangename(name);
    pbEventGroupDataImage* group = range->add_eventgroupdataimage();
    group->set_domainid(2);
    group->add_eventid(0);
    group->add_eventid(7);
    group->set_dpcnum(1);
    group->set_instancenum(1);
    group->add_value(0);
    group->add_value(300);
  }
  std::string bytes = message.SerializeAsString();
  ASSERT_NE(bytes.find('\0'), std::string::npos);
  ASSERT_LT(bytes.find('\0'), bytes.rfind("second"));
  bytes.append(64, '\0');
  const std::string text = decode({write("inner_zero.bin", bytes)});
  EXPECT_EQ(countOccurrences(text, "rangeName: "), 2u) << text;
  EXPECT_EQ(countOccurrences(text, "value: 0\n"), 2u) << text;
  expectDecodesAs(text, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Another message of the schema, named on the command line.
TEST_F(DecodeImage, OtherMessageByName) {
  pbCounterDataPrefix prefix;
  pbEventGroupDataPrefix* entry = prefix.add_eventgroupdataprefixs();
  entry->set_domainid(3);
  entry->set_eventnum(4);
  EXPECT_EQ(decode({write("prefix.bin", prefix.SerializeAsString()), "zrpti.pbCounterDataPrefix"}),
            "eventGroupDataPrefixs {\n  domainId: 3\n  eventNum: 4\n}\n");
}

// What is not the named message is refused with status 1 and the reason,
// and nothing is printed: protoc alone prints nothing for an empty message
// and bare numbers for fields the schema lacks, with status 0.
TEST_F(DecodeImage, RefusesWhatIsNotTheImage) {
  const std::string header("\x08\x0a\x10\x0a\x18\x80\x02", 7);
  pbEventGroupSets config;
  config.add_eventgroupsets()->add_eventgroups()->set_domainid(2);
  pbCounterDataPrefix prefix;
  prefix.add_eventgroupdataprefixs()->set_domainid(2);
  // A range whose group holds a field 7: unknown one level down.
  const std::string unknownInGroup("\x2a\x06\x0a\x00\x12\x02\x38\x01", 8);
  const struct {
    const char* name;
    std::string bytes;
    const char* message;  // MESSAGE argument, or null for the default
    const char* reason;
  } cases[] = {
      {"zeros", std::string(100 * 1024, '\0'), nullptr,
       "it holds no field: its first byte is zero"},
      {"empty", "", nullptr, "it holds no field: the file is empty (byte 0)"},
      {"unknown field", header + "\x38\x05", nullptr,
       "field 7 is not a field of zrpti.pbCounterDataImage (byte 7)"},
      {"unknown nested field", unknownInGroup, nullptr,
       "field 7 is not a field of zrpti.pbEventGroupDataImage (byte 6)"},
      {"config image", config.SerializeAsString(), nullptr,
       "zrpti.pbCounterDataImage.maxNumRanges has wire type 2"},
      {"prefix", prefix.SerializeAsString(), nullptr,
       "zrpti.pbCounterDataImage.maxNumRanges has wire type 2"},
      {"image as prefix", header, "zrpti.pbCounterDataPrefix",
       "zrpti.pbCounterDataPrefix.eventGroupDataPrefixs has wire type 0"},
      {"wide uint32", std::string("\x08\x80\x80\x80\x80\x10", 6), nullptr,
       "maxNumRanges: value wider than 32 bits"},
      {"bad UTF-8", std::string("\x2a\x03\x0a\x01\xff", 5), nullptr,
       "zrpti.pbRangeDataImage.rangeName is not valid UTF-8"},
      {"zero tag nested", std::string("\x2a\x02\x00\x00", 4), nullptr,
       "zero tag inside a nested message (byte 2)"},
      {"field number 0", header + "\x05\x01\x01\x01\x01", nullptr,
       "tag 5 names field number 0 (byte 7)"},
      {"group wire type", header + "\x0b", nullptr, "has wire type 3, which no field has"},
      {"long varint", header + "\x08" + std::string(10, '\x80') + "\x01", nullptr,
       "varint longer than 10 bytes"},
      {"bytes after the end", header + std::string(9, '\0') + "\x01", nullptr,
       "zero tag at byte 7, but a byte after it is not zero (byte 16)"},
      {"truncated in a varint", header.substr(0, 6), nullptr,
       "varint runs past the end of the file (byte 5)"},
      {"truncated in a range", header + "\x2a\x05\x0a", nullptr,
       "field runs past the end of the file (byte 7)"},
      {"over 2 GiB", std::string("\x2a\xff\xff\xff\xff\x0f", 6), nullptr,
       "longer than protobuf's limit of 2 GiB (byte 0)"},
      // Valid encodings, but protoc reads a tag or a length of at most 5
      // bytes: refused here with the reason, not by protoc without one.
      {"length in 6 bytes",
       std::string("\x22\x85\x80\x80\x80\x80\x00"
                   "abcde",
                   12),
       nullptr,
       "the length is written in 6 bytes, and protoc reads a length of at most 5 (byte 1)"},
      {"tag in 6 bytes", header + std::string("\x88\x80\x80\x80\x80\x00\x0a", 7), nullptr,
       "the tag is written in 6 bytes, and protoc reads a tag of at most 5 (byte 7)"},
      {"nested tag in 10 bytes",
       std::string("\x2a\x0b\x8a\x80\x80\x80\x80\x80\x80\x80\x80\x00\x00", 13), nullptr,
       "the tag is written in 10 bytes, and protoc reads a tag of at most 5 (byte 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("case.bin", c.bytes);
    std::vector<std::string> argv = {kScript, path};
    if (c.message != nullptr) argv.push_back(c.message);
    const ProcessResult result = runProcess(argv);
    EXPECT_TRUE(result.exited && result.exitCode == 1) << result.exitCode << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
  }
}

// The file is read once, in pieces: an image far larger than the memory the
// script may use is decoded, and so is one read from a pipe.
TEST_F(DecodeImage, LargeFileAndPipe) {
  auto image = headerImage(256, 10, 10, 256);
  const std::string path = write("large.bin", image->data(), image->size());
  std::filesystem::resize_file(path, uint64_t{1} << 30);  // sparse: costs no disk
  const std::string header =
      "maxNumRanges: 10\nmaxNumRangeTreeNodes: 10\nmaxRangeNameLength: 256\n";
  const ProcessResult large =
      runProcess({"/bin/sh", "-c", "ulimit -v 262144 && exec \"$0\" \"$1\"", kScript, path});
  EXPECT_EQ(large.exitCode, 0) << large.err;
  EXPECT_EQ(large.out, header);

  const ProcessResult piped =
      runProcess({"/bin/sh", "-c", "head -c 4096 \"$1\" | \"$0\" /dev/stdin", kScript, path});
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.out, header);
}

// A broken file is refused at its first bad byte, without reading what a
// length before it claims: a range of 1 GiB of zeros (the first a zero tag
// inside it) in a sparse 3 GiB file, under an address space of 256 MiB.
TEST_F(DecodeImage, HugeLengthIsRefusedWhereTheBytesGoWrong) {
  const std::string path = write("huge.bin", std::string("\x2a\x80\x80\x80\x80\x04", 6));
  std::filesystem::resize_file(path, uint64_t{3} << 30);  // sparse: costs no disk
  const ProcessResult result =
      runProcess({"/bin/sh", "-c", "ulimit -v 262144 && exec \"$0\" \"$1\"", kScript, path});
  EXPECT_TRUE(result.exited && result.exitCode == 1) << result.exitCode << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("zero tag inside a nested message (byte 6)"), std::string::npos)
      << result.err;
}

// A message that begins with a zero tag holds no field, whatever follows: it
// is refused at its first byte, also when the rest never ends.
TEST_F(DecodeImage, ZerosAreRefusedAtTheFirstByte) {
  const ProcessResult result = runProcess({"/usr/bin/timeout", "60", kScript, "/dev/zero"});
  EXPECT_TRUE(result.exited && result.exitCode == 1) << result.exitCode << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("it holds no field: its first byte is zero, the tag that ends the "
                            "message (byte 0)"),
            std::string::npos)
      << result.err;
}

// An image of 1.4 MB, whose text is longer than a pipe holds.
std::string largeImage() {
  pbCounterDataImage message;
  for (int i = 0; i < 20000; ++i)
    message.add_rangedataimages()->set_rangename("range " + std::to_string(i) +
                                                 std::string(50, 'x'));
  return message.SerializeAsString();
}

// A closed output ends the script as it ends any filter: by PIPE (141),
// without a word.
TEST_F(DecodeImage, AClosedOutputEndsItAsAFilter) {
  const std::string path = write("large.bin", largeImage());
  const ProcessResult result =
      runProcess({"/bin/bash", "-c", "\"$0\" \"$1\" | head -n 1; echo \"status ${PIPESTATUS[0]}\"",
                  kScript, path});
  EXPECT_EQ(result.out, "rangeDataImages {\nstatus 141\n");
  EXPECT_EQ(result.err, "");
}

// INT, TERM and HUP end the script while protoc holds part of the message:
// without a word, with the status a shell gives a program that a signal
// ended, and protoc, which would decode what it got, ends with it.
TEST_F(DecodeImage, SignalsEndItQuietlyWithProtoc) {
  // The image is written into a FIFO, held open: the script reads its first
  // megabyte, passes the fields on to protoc, and waits for more. Once
  // protoc has read those, the signal goes to the script's process group
  // (-PID), as ^C sends it, or to the script alone (PID). Then the
  // script's status, and whether anything of its group still runs.
  const std::string driver = R"sh(
exec 3<>"$FIFO"
setsid env --default-signal "$SCRIPT" "$FIFO" >"$OUT" 2>"$ERR" &
pid=$!
head -c 1100000 "$IMAGE" >&3 &
writer=$!
protoc_read() {
  for stat in /proc/[0-9]*/stat; do
    read -r child name state parent rest <"$stat" 2>/dev/null || continue
    [ "$parent" = "$pid" ] && [ "$name" = "(protoc)" ] || continue
    read -r what count <"/proc/$child/io" && [ "$count" -ge 1000000 ] && return 0
  done
  return 1
}
group_runs() {
  for stat in /proc/[0-9]*/stat; do
    read -r child name state parent group rest <"$stat" 2>/dev/null || continue
    [ "$group" = "$pid" ] && [ "$state" != Z ] && return 0
  done
  return 1
}
n=0
until protoc_read; do
  n=$((n + 1)) && [ $n -lt 1200 ] || { echo "protoc read nothing"; kill -KILL -- -$pid; exit 1; }
  sleep 0.05
done
if [ "$TO" = group ]; then kill -s "$SIGNAL" -- -$pid; else kill -s "$SIGNAL" $pid; fi
wait $pid
echo "status $?"
kill $writer 2>/dev/null
n=0
while group_runs; do
  n=$((n + 1)) && [ $n -lt 100 ] || { echo "left running"; kill -KILL -- -$pid; exit 1; }
  sleep 0.05
done
)sh";
  const std::string image = write("large.bin", largeImage());
  const struct {
    const char* signal;
    const char* to;
    int status;
  } cases[] = {{"INT", "group", 130}, {"TERM", "script", 143}, {"HUP", "script", 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.signal) + " to the " + c.to);
    const std::string fifo = dir_ + "/" + c.signal + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = dir_ + "/out";
    const std::string err = dir_ + "/err";
    const ProcessResult result =
        runProcess({"/usr/bin/timeout", "100", "/bin/sh", "-c", driver}, {{"FIFO", fifo},
                                                                          {"SCRIPT", kScript},
                                                                          {"IMAGE", image},
                                                                          {"OUT", out},
                                                                          {"ERR", err},
                                                                          {"SIGNAL", c.signal},
                                                                          {"TO", c.to}});
    EXPECT_EQ(result.out, "status " + std::to_string(c.status) + "\n") << result.err;
    EXPECT_EQ(read(out).size(), 0u) << "protoc printed what it had";
    EXPECT_EQ(read(err), "");
  }
}

// Installed, the script is bin/zrpti-decode-image and finds the schema in
// share/zrpti beside it, also when it is reached through a symbolic link; with
// no schema in either place it says where it looked.
TEST_F(DecodeImage, InstalledCopyFindsItsSchema) {
  namespace fs = std::filesystem;
  const std::string prefix = dir_ + "/prefix";
  fs::create_directories(prefix + "/bin");
  fs::create_directories(prefix + "/share/zrpti");
  const std::string script = prefix + "/bin/zrpti-decode-image";
  fs::copy_file(kScript, script);
  const std::string link = dir_ + "/decode";
  fs::create_symlink(script, link);
  auto image = headerImage(256, 10, 10, 256);
  const std::string path = write("header.bin", image->data(), image->size());
  const std::string header =
      "maxNumRanges: 10\nmaxNumRangeTreeNodes: 10\nmaxRangeNameLength: 256\n";

  const ProcessResult missing = runProcess({script, path});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find("zrpti_protobuf.proto not found in " + prefix + "/src/profiler or " +
                             prefix + "/share/zrpti"),
            std::string::npos)
      << missing.err;

  fs::copy_file(ZRPTI_SOURCE_DIR "/src/profiler/zrpti_protobuf.proto",
                prefix + "/share/zrpti/zrpti_protobuf.proto");
  for (const std::string& command : {script, link}) {
    SCOPED_TRACE(command);
    const ProcessResult result = runProcess({command, path});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, header);
  }
}

}  // namespace
}  // namespace zrpti::testing
