// Replays the event-API fuzz target's seeds as a regular test (zrpti_fuzz_corpus.h).
#include <gtest/gtest.h>

#include "zrpti_fuzz_corpus.h"

TEST(EventApiFuzzCorpus, EverySeedRuns) { zrpti::testing::replayCorpus(ZRPTI_EVENT_CORPUS_DIR, 8); }
