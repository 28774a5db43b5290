// Result names, version and the per-thread last error.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <thread>

#include "core/zrpti_result.h"
#include "zrpti/zrpti.h"
#include "zrpti_testing.h"

namespace {

// Codes 0 to 42 plus 999 and INT_MAX have names; the codes between 42 and 999, and negative codes,
// are rejected.
TEST(ResultString, NamesAndRejects) {
  struct Case {
    int code;
    ZRptiResult expected;
    const char* name;  // null: output stays untouched
  };
  const Case cases[] = {
      {0, ZRPTI_SUCCESS, "ZRPTI_SUCCESS"},
      {1, ZRPTI_SUCCESS, "ZRPTI_ERROR_INVALID_PARAMETER"},
      {23, ZRPTI_SUCCESS, "ZRPTI_ERROR_DISABLED"},
      {42, ZRPTI_SUCCESS, "ZRPTI_ERROR_CMP_DEVICE_NOT_SUPPORTED"},
      {999, ZRPTI_SUCCESS, "ZRPTI_ERROR_UNKNOWN"},
      {INT_MAX, ZRPTI_SUCCESS, "ZRPTI_ERROR_FORCE_INT"},
      {43, ZRPTI_ERROR_INVALID_PARAMETER, nullptr},  // one past the contiguous table
      {-1, ZRPTI_ERROR_INVALID_PARAMETER, nullptr},
      {998, ZRPTI_ERROR_INVALID_PARAMETER, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A rejected code must leave the output pointing at this sentinel, so the name check falls
    // back to it.
    const char* sentinel = "untouched";
    const char* name = sentinel;
    EXPECT_EQ(zrptiGetResultString(static_cast<ZRptiResult>(c.code), &name), c.expected);
    EXPECT_STREQ(name, c.name ? c.name : sentinel);
    // The twin answers the same.
    const char* twinName = sentinel;
    // The gpti entry point must return the same result and the same name, including the sentinel
    // left in place on rejection.
    EXPECT_EQ(gptiGetResultString(static_cast<ZRptiResult>(c.code), &twinName), c.expected);
    EXPECT_STREQ(twinName, name);
  }
  // A null output pointer is rejected even for a valid code.
  EXPECT_EQ(zrptiGetResultString(ZRPTI_SUCCESS, nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
}

TEST(ResultString, EveryTableCodeHasItsOwnName) {
  std::set<std::string> names;
  // 0 through 42 is 43 codes, so a set of 43 names shows that no two codes share one.
  for (int code = 0; code <= 42; ++code) {
    const char* name = nullptr;
    ASSERT_EQ(zrptiGetResultString(static_cast<ZRptiResult>(code), &name), ZRPTI_SUCCESS);
    // rfind with position 0 matches only at the start, so this checks the prefix.
    EXPECT_EQ(std::string(name).rfind("ZRPTI_", 0), 0u) << code;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 43u);
}

TEST(Version, IsEighteen) {
  uint32_t version = 0;
  EXPECT_EQ(zrptiGetVersion(&version), ZRPTI_SUCCESS);
  EXPECT_EQ(version, 18u);
  version = 0;
  EXPECT_EQ(gptiGetVersion(&version), ZRPTI_SUCCESS);
  EXPECT_EQ(version, 18u);
  EXPECT_EQ(zrptiGetVersion(nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
}

TEST(LastError, ReadClearsAndZeroNeverClears) {
  zrpti::testing::LogCapture log;
  EXPECT_EQ(zrptiGetLastError(), ZRPTI_SUCCESS);
  EXPECT_EQ(log.count("last error"), 0u) << "reading an empty last error logs nothing";

  // Setting 21 and then 0 logs only one update, "0->21", which shows the zero left 21 in place.
  zrpti::setLastError(ZRPTI_ERROR_INVALID_KIND);
  zrpti::setLastError(ZRPTI_SUCCESS);  // ignored
  EXPECT_EQ(log.count("ZRPTI last error update: 0->21", 3u), 1u);

  // The first read returns 21 and logs the reset; the second finds the slot cleared.
  EXPECT_EQ(zrptiGetLastError(), ZRPTI_ERROR_INVALID_KIND);
  EXPECT_EQ(log.count("ZRPTI last error(21) reset!", 3u), 1u);
  EXPECT_EQ(zrptiGetLastError(), ZRPTI_SUCCESS);

  zrpti::setLastError(ZRPTI_ERROR_NOT_READY);
  // Reading through the gpti twin clears the same slot, so the next zrpti read finds success.
  EXPECT_EQ(gptiGetLastError(), ZRPTI_ERROR_NOT_READY);
  EXPECT_EQ(zrptiGetLastError(), ZRPTI_SUCCESS);
}

TEST(LastError, IsPerThread) {
  zrpti::setLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  ZRptiResult seenElsewhere = ZRPTI_ERROR_UNKNOWN;
  // A new thread starts with an empty last error, and what it sets stays on that thread.
  std::thread other([&] {
    seenElsewhere = zrptiGetLastError();
    zrpti::setLastError(ZRPTI_ERROR_INVALID_KIND);
  });
  other.join();
  EXPECT_EQ(seenElsewhere, ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiGetLastError(), ZRPTI_ERROR_INVALID_PARAMETER);
}

}  // namespace
