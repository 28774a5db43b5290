// The core's shared helpers: byte-offset loads and stores, the never-destroyed
// holder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/zrpti_bytes.h"
#include "core/zrpti_no_destructor.h"
#include "zrpti_testing.h"

namespace {

using zrpti::loadAt;
using zrpti::storeAt;

// Each width at every misalignment: the value goes in and comes back, and no
// byte outside it changes.
TEST(Bytes, EveryWidthRoundTripsAtEveryOffsetAndTouchesNothingElse) {
  constexpr uint8_t kFill = 0xA5;
  for (size_t offset = 0; offset < 8; ++offset) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    std::array<uint8_t, 24> bytes;
    auto check = [&](auto value) {
      bytes.fill(kFill);
      storeAt(bytes.data(), offset, value);
      EXPECT_EQ(loadAt<decltype(value)>(bytes.data(), offset), value);
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (i < offset || i >= offset + sizeof value) {
          EXPECT_EQ(bytes[i], kFill) << "byte " << i;
        }
      }
    };
    check(uint8_t{0x5A});
    check(uint16_t{0x1234});
    check(uint32_t{0xDEADBEEF});
    check(uint64_t{0x0123456789ABCDEF});
    check(-2.5);
  }
}

// A value whose destructor says so: the holder must never run it, also not at exit.
struct Loud {
  ~Loud() { (void)!write(STDERR_FILENO, "destroyed\n", 10); }
  int value = 7;
};

constinit zrpti::NoDestructor<Loud> g_loud;

ZRPTI_CHILD(HolderAtExit) {
  static zrpti::NoDestructor<Loud> local;
  return g_loud->value + local->value == 14 ? 0 : 1;  // then the ordinary exit path
}

TEST(NoDestructor, KeepsItsValueThroughStaticDestruction) {
  auto result = zrpti::testing::runChild("HolderAtExit");
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err.find("destroyed"), std::string::npos) << result.err;
}

}  // namespace
