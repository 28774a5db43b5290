// Names made valid UTF-8 before they reach the trace document.
#include <gtest/gtest.h>

#include <string>

#include "tracetool/kq_tracer_utf8.h"

namespace {

using zrpti::tracetool::toValidUtf8;

// U+FFFD as UTF-8.
#define FFFD "\xEF\xBF\xBD"

// Renders each byte as two lowercase hex digits and a space, so a failed comparison prints exact
// byte values; for example "\xC3(" becomes "c3 28 ".
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // Iterating as unsigned char keeps bytes above 0x7F from indexing negatively; 0xC3 >> 4 is 12,
    // giving 'c', and 0xC3 & 15 is 3, giving '3'.
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
    out += ' ';
  }
  return out;
}

// One input and its expected output; `what` names the case in SCOPED_TRACE output.
struct Case {
  const char* what;
  std::string in;
  std::string out;
};

TEST(TraceNameUtf8, ValidTextIsKeptByteForByte) {
  // The shortest and longest code point of each encoded width, U+FFFD itself and the empty string
  // must all come back unchanged.
  const std::string valid[] = {
      "",
      "vecAdd(\"a\\b\")",                                  // JSON-special ASCII
      "\x01\x7f",                                          // control characters
      "\xC2\x80\xDF\xBF",                                  // U+0080, U+07FF
      "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",  // U+0800, U+D7FF, U+E000, U+FFFF
      "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",                  // U+10000, U+10FFFF
      FFFD,
      "k\xC3\xA9rnel_\xE6\xA0\xB8_\xF0\x9F\x9A\x80",  // mixed widths
  };
  for (const std::string& text : valid) {
    SCOPED_TRACE(hex(text));
    // Both sides go through hex so that a mismatch shows bytes rather than raw invalid text.
    EXPECT_EQ(hex(toValidUtf8(text)), hex(text));
  }
}

TEST(TraceNameUtf8, EachMaximalInvalidSubpartBecomesOneReplacement) {
  // A valid prefix cut short becomes one U+FFFD, but a byte that can never begin or continue a
  // sequence gets its own; for example "\xE2\x82(" yields one replacement, while "\xED\xA0\x80"
  // yields three.
  const Case cases[] = {
      // The fault this guards against: the quote after a bad lead byte survives.
      {"bad lead then quote", "a\xC0\"b", "a" FFFD "\"b"},
      {"stray continuation", "a\x80z", "a" FFFD "z"},
      {"two stray continuations", "\x80\xBF", FFFD FFFD},
      {"C0, C1: only overlong 2-byte forms", "\xC0\xAF\xC1\xBF", FFFD FFFD FFFD FFFD},
      {"F5..FF never lead", "\xF5\xFE\xFF", FFFD FFFD FFFD},
      {"2-byte lead, ASCII next", "\xC3(", FFFD "("},
      {"3-byte lead, one good continuation, then ASCII", "\xE2\x82(", FFFD "("},
      {"4-byte lead, two good continuations, then a lead", "\xF0\x9F\x98\xC3\xA9", FFFD "\xC3\xA9"},
      {"overlong 3-byte (E0 80..9F)", "\xE0\x80\xAF", FFFD FFFD FFFD},
      {"overlong 4-byte (F0 80..8F)", "\xF0\x8F\xBF\xBF", FFFD FFFD FFFD FFFD},
      {"surrogate D800", "\xED\xA0\x80", FFFD FFFD FFFD},
      {"surrogate DFFF", "\xED\xBF\xBF", FFFD FFFD FFFD},
      {"above U+10FFFF (F4 90)", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
      {"lead directly followed by a lead", "\xE2\xE2\x82\xAC", FFFD "\xE2\x82\xAC"},
      {"too many continuations", "\xC3\xA9\xA9", "\xC3\xA9" FFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hex(toValidUtf8(c.in)), hex(c.out));
  }
}

TEST(TraceNameUtf8, SequenceCutByTheEndOfTheName) {
  // A prefix still valid up to the end of the name is replaced by one U+FFFD, as when text follows
  // it.
  const Case cases[] = {
      {"2-byte lead alone", "k\xC3", "k" FFFD},
      {"3-byte lead and one of two", "k\xE2\x82", "k" FFFD},
      {"4-byte lead and two of three", "k\xF0\x9F\x98", "k" FFFD},
      {"lead alone as the whole name", "\xF0", FFFD},
      {"valid, then cut", "\xC3\xA9\xE2", "\xC3\xA9" FFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hex(toValidUtf8(c.in)), hex(c.out));
  }
}

}  // namespace
