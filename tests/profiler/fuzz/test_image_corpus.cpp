// Replays the image fuzz target's seed corpus as a regular test, so the
// target builds with every compiler and its seeds run under the sanitizer
// builds.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size);

namespace {

TEST(ImageFuzzCorpus, EverySeedRuns) {
  int seeds = 0;
  for (auto const& entry : std::filesystem::directory_iterator(ZRPTI_IMAGE_CORPUS_DIR)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()),
              0);
    ++seeds;
  }
  EXPECT_GE(seeds, 11);
}

}  // namespace
