// Replays a fuzz target's seed corpus as an ordinary test, so the target
// builds with every compiler and its seeds run under the sanitizer builds.
// The test program links the target's source, which defines
// LLVMFuzzerTestOneInput; only such programs may call replayCorpus.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace zrpti::testing {

// Runs every file of `dir` through LLVMFuzzerTestOneInput, expecting 0 from
// each, and fails when `dir` holds fewer than `minSeeds` files (or none).
void replayCorpus(const char* dir, std::size_t minSeeds);

}  // namespace zrpti::testing
