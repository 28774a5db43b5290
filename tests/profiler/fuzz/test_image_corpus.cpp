// Replays the image fuzz target's seeds as a regular test (zrpti_fuzz_corpus.h).
#include <gtest/gtest.h>

#include "zrpti_fuzz_corpus.h"

TEST(ImageFuzzCorpus, EverySeedRuns) { zrpti::testing::replayCorpus(ZRPTI_IMAGE_CORPUS_DIR, 11); }
