// Replays the trace conversion fuzz target's seeds as a regular test (zrpti_fuzz_corpus.h).
#include <gtest/gtest.h>

#include "zrpti_fuzz_corpus.h"

TEST(TraceFuzzCorpus, EverySeedRuns) { zrpti::testing::replayCorpus(ZRPTI_TRACE_CORPUS_DIR, 8); }
