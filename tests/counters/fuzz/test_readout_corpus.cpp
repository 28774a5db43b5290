// Replays the read-out fuzz target's seeds as a regular test, so the target
// builds with every compiler and its seeds run under the sanitizer builds.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {

TEST(ReadoutFuzzCorpus, EverySeedRuns) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZRPTI_READOUT_CORPUS_DIR)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              0);
    ++seeds;
  }
  EXPECT_GE(seeds, 15);
}

}  // namespace
