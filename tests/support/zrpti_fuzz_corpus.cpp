/*
 * Reads each file of a seed directory whole, in binary, and hands its bytes to the linked fuzz
 * target, counting files so that a directory with too few seeds fails the test.
 */
#include "zrpti_fuzz_corpus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zrpti::testing {

void replayCorpus(const char* dir, std::size_t minSeeds) {
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              0);
    ++seeds;
  }
  // The max means a minSeeds of 0 still demands one seed.
  EXPECT_GE(seeds, std::max<std::size_t>(minSeeds, 1)) << "seeds in " << dir;
}

}  // namespace zrpti::testing
