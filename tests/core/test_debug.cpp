// The library's logger: registered once, every level passed on.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/zrpti_debug.h"
#include "zrplatform/zranalyzer.h"
#include "zrpti_testing.h"

namespace {

constexpr char kLogSource[] = "test_debug";

TEST(Log, FirstMessagesFromManyThreadsRegisterOnce) {
  // Binding of the logger happens on the first message, so this case only holds while nothing in
  // this process has logged yet.
  ASSERT_EQ(zrlog::testing::registerCount(), 0u) << "nothing may log before the first message";
  zrpti::testing::LogCapture log;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      // Each thread spins until all sixteen exist, so their first messages race one another.
      while (!go.load()) {
      }
      ZRPTI_LOG(2, "thread %d\n", i);
    });
  go = true;
  for (auto& t : threads) t.join();
  // The race still registers once, and none of the sixteen messages is lost.
  EXPECT_EQ(zrlog::testing::registerCount(), 1u);
  EXPECT_EQ(log.lines().size(), 16u);
}

TEST(Log, PrefixAndEveryLevelReachTheLogger) {
  zrpti::testing::LogCapture log;
  zrpti::setLogLevel(4);  // no effect: the threshold is the logger's
  // Levels 0 through 4 inclusive give five messages, one per level.
  for (unsigned level = 0; level <= 4; ++level) ZRPTI_LOG(level, "level %u\n", level);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 5u);
  for (unsigned level = 0; level <= 4; ++level) {
    EXPECT_EQ(lines[level].level, level);
    // The prefix is the source name padded with spaces to 25 characters, then a colon: 26
    // characters in all.
    EXPECT_EQ(lines[level].text.substr(0, 26), "test_debug               :");
    EXPECT_NE(lines[level].text.find(": level " + std::to_string(level) + "\n"), std::string::npos)
        << lines[level].text;
  }
}

}  // namespace
