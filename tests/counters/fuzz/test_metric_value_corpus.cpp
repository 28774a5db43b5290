// Replays the metric-value fuzz target's seeds as a regular test (zrpti_fuzz_corpus.h).
#include <gtest/gtest.h>

#include "zrpti_fuzz_corpus.h"

TEST(MetricValueFuzzCorpus, EverySeedRuns) {
  zrpti::testing::replayCorpus(ZRPTI_METRIC_CORPUS_DIR, 20);
}
