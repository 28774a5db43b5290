// scripts/decode-image on the images the range profiler writes: the text the
// stock protoc prints for the message, cut at its zero tag, is what a parser
// that stops there reads.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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

// Another message of the schema, named on the command line; a file that ends
// inside a field is refused.
TEST_F(DecodeImage, OtherMessageAndTruncatedFile) {
  pbCounterDataPrefix prefix;
  pbEventGroupDataPrefix* entry = prefix.add_eventgroupdataprefixs();
  entry->set_domainid(3);
  entry->set_eventnum(4);
  const std::string bytes = prefix.SerializeAsString();
  EXPECT_EQ(decode({write("prefix.bin", bytes), "zrpti.pbCounterDataPrefix"}),
            "eventGroupDataPrefixs {\n  domainId: 3\n  eventNum: 4\n}\n");

  const std::string truncated = write("truncated.bin", bytes.substr(0, bytes.size() - 1));
  const ProcessResult result = runProcess({kScript, truncated});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("runs past the end of the file"), std::string::npos) << result.err;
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
