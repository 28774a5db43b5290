// Replays the formula fuzz target's seeds as a regular test (zrpti_fuzz_corpus.h).
#include <gtest/gtest.h>

#include "zrpti_fuzz_corpus.h"

// One seed per catalogue formula at least.
TEST(FormulaFuzzCorpus, EverySeedRuns) {
  zrpti::testing::replayCorpus(ZRPTI_FORMULA_CORPUS_DIR, 166);
}
