// Replays the read-out fuzz target's seeds as a regular test (zrpti_fuzz_corpus.h).
#include <gtest/gtest.h>

#include "zrpti_fuzz_corpus.h"

TEST(ReadoutFuzzCorpus, EverySeedRuns) {
  zrpti::testing::replayCorpus(ZRPTI_READOUT_CORPUS_DIR, 15);
}
