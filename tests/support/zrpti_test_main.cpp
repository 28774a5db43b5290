#include <gtest/gtest.h>

#include <cstdlib>

#include "zrpti_private_shm.h"

namespace zrpti::testing {
int runChildIfAsked(int argc, char** argv);
}

int main(int argc, char** argv) {
  // Fixed before main() already; named here so that every test program links
  // the private names (and the shm_open that applies them).
  (void)zrpti::testing::privateSharedMemoryPrefix();
  if (int code = zrpti::testing::runChildIfAsked(argc, argv); code >= 0) std::exit(code);
  testing::InitGoogleTest(&argc, argv);
  // Death tests fork from a process that may already run library threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
