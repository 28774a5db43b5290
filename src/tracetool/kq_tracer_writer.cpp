#include "tracetool/kq_tracer_writer.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

namespace zrpti::tracetool {
namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t kPow10[] = {1ull,
                               10ull,
                               100ull,
                               1000ull,
                               10000ull,
                               100000ull,
                               1000000ull,
                               10000000ull,
                               100000000ull,
                               1000000000ull,
                               10000000000ull,
                               100000000000ull,
                               1000000000000ull,
                               10000000000000ull,
                               100000000000000ull,
                               1000000000000000ull,
                               10000000000000000ull,
                               100000000000000000ull,
                               1000000000000000000ull,
                               10000000000000000000ull};

// Writes the last two digits of `value` before `p`; returns where they start.
char* writePair(char* p, uint32_t value) {
  const auto pair = static_cast<size_t>(value % 100) * 2;
  p -= 2;
  p[0] = kDigitPairs[pair];
  p[1] = kDigitPairs[pair + 1];
  return p;
}

// Writes the eight digits of `value` (< 10^8) before `p`, leading zeros
// included, as two halves of four: short chains of divisions, which the
// processor overlaps.
char* writeEight(char* p, uint32_t value) {
  const uint32_t high = value / 10000;
  const uint32_t low = value % 10000;
  writePair(writePair(p, low), low / 100);
  return writePair(writePair(p - 4, high), high / 100);
}

// Writes the `count` decimal digits of `value` (< 10^count), leading zeros
// included. Inlined into its few callers: it runs for every number.
[[gnu::always_inline]] inline void writeDigits(char* out, uint64_t value, int count) {
  char* p = out + count;
  for (; count >= 8; count -= 8) {
    p = writeEight(p, static_cast<uint32_t>(value % 100000000));
    value /= 100000000;
  }
  auto rest = static_cast<uint32_t>(value);  // < 10^7
  for (; count >= 2; count -= 2, rest /= 100) p = writePair(p, rest);
  if (count == 1) *--p = static_cast<char>('0' + rest);
}

// From the bit length: 1233 / 4096 is just above log10(2), so `t` is the
// digit count or one more, and one compare decides. (`| 1` counts 0 as one
// digit and changes no other answer.)
int decimalDigits(uint64_t value) {
  const int bits = 64 - __builtin_clzll(value | 1);
  const int t = (bits * 1233) >> 12;
  return t + 1 - ((value | 1) < kPow10[t]);
}

// The styled writer's own formatting, for what the exact path below leaves
// out: "%.17g" (to_chars with a precision is specified as printf's "%.*g" in
// the C locale), then ".0" when the text reads as an integer.
char* writeDoubleLikePrintf(char* out, double value) {
  if (std::isnan(value)) return std::copy_n("null", 4, out);
  if (std::isinf(value)) {
    return value < 0 ? std::copy_n("-1e+9999", 8, out) : std::copy_n("1e+9999", 7, out);
  }
  char* end =
      std::to_chars(out, out + kMaxNumberChars - 2, value, std::chars_format::general, 17).ptr;
  if (std::find_if(out, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
    *end++ = '.';
    *end++ = '0';
  }
  return end;
}

// The times in the document: microseconds with a few fraction bits (a
// quarter at today's epoch values, "1700000000000000.2"; durations such as
// "0.25"). With k fraction bits (trailing zero bits dropped) the value is
// whole + fraction / 2^k exactly. "%.17g" writes the whole part, then its
// fraction to 17 significant digits, rounded ties to even, without trailing
// zeros: fraction * 10^digits / 2^k, rounded on the bits shifted out, with
// 17 - (digits of whole) digits. Below 1 every digit after the point is
// written when there are at most 17 (k <= 17, all significant: k digits, as
// 1 / 2^k = 5^k / 10^k). The caller's bounds ([1e-4, 1e17), exponent < 0)
// keep "%.17g" from writing an exponent. Returns null for a value below 1
// with more fraction digits; the caller then goes the general way.
char* writeShortFraction(char* out, uint64_t mantissa, int k) {
  using u128 = unsigned __int128;
  const int zeros = std::min(__builtin_ctzll(mantissa), k);  // mantissa != 0
  mantissa >>= zeros;
  k -= zeros;
  if (k > 52) return nullptr;      // below 1 (mantissa < 2^53), too many digits
  uint64_t whole = mantissa >> k;  // < 2^53 < 10^16
  const uint64_t fractionBits = mantissa & ((uint64_t{1} << k) - 1);
  char* p = out;
  if (fractionBits == 0) {
    p = writeJsonUnsigned(p, whole);
    return std::copy_n(".0", 2, p);
  }
  int digits = k;  // below 1: the exact fraction, leading zeros included
  if (whole != 0) {
    digits = 17 - decimalDigits(whole);
  } else if (k > 17) {
    return nullptr;
  }
  const u128 scaled = static_cast<u128>(fractionBits) * kPow10[digits];  // < 2^106
  uint64_t fraction = static_cast<uint64_t>(scaled >> k);
  const u128 rest = scaled & ((u128{1} << k) - 1);
  const u128 half = u128{1} << (k - 1);
  if (rest > half || (rest == half && (fraction & 1) != 0)) ++fraction;
  // Up to the next whole number: not for a double, whose neighbours lie more
  // than a unit of the 17th digit apart, but the text stays right.
  if (fraction == kPow10[digits]) {
    ++whole;
    fraction = 0;
  }
  p = writeJsonUnsigned(p, whole);
  *p++ = '.';
  if (fraction == 0) {
    *p++ = '0';
    return p;
  }
  writeDigits(p, fraction, digits);
  p += digits;
  while (p[-1] == '0') --p;
  return p;
}

}  // namespace

char* writeJsonUnsigned(char* out, uint64_t value) {
  if (value < 10) {  // the many zeros, ones and small ids
    *out = static_cast<char>('0' + value);
    return out + 1;
  }
  const int n = decimalDigits(value);
  writeDigits(out, value, n);
  return out + n;
}

char* writeJsonSigned(char* out, int64_t value) {
  if (value >= 0) return writeJsonUnsigned(out, static_cast<uint64_t>(value));
  *out++ = '-';
  return writeJsonUnsigned(out, 0 - static_cast<uint64_t>(value));  // also right for INT64_MIN
}

// "%.17g" rounds the exact binary value to 17 significant digits, ties to
// even, and prints it without an exponent when its decimal exponent X is in
// [-4, 16], dropping trailing zeros of the fraction. For a positive value in
// [1e-4, 1e17) with a binary exponent that is not too small, that is exact
// integer arithmetic: value = m * 2^-k, so value * 10^p = m * 5^p / 2^(k-p),
// which fits 128 bits for p = 16 - X <= 20. Everything else (zero's sign,
// negatives, tiny, huge, non-finite) goes the general way.
char* writeJsonDouble(char* out, double value) {
  if (value == 0.0 && !std::signbit(value)) return std::copy_n("0.0", 3, out);
  if (!(value >= 1e-4 && value < 1e17)) return writeDoubleLikePrintf(out, value);

  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased = static_cast<int>(bits >> 52);  // the sign bit is 0 here
  const uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const int exponent = biased - 1075;  // value = mantissa * 2^exponent
  if (exponent >= 0) {                 // an integer below 10^17: all its digits
    char* end = writeJsonUnsigned(out, mantissa << exponent);
    return std::copy_n(".0", 2, end);
  }
  const int k = -exponent;  // <= 66 for value >= 1e-4
  if (char* end = writeShortFraction(out, mantissa, k)) return end;

  // The decimal exponent: estimated, then made exact on the digits.
  int x = static_cast<int>(std::floor(std::log10(value)));
  using u128 = unsigned __int128;
  u128 scaled = 0;
  int shift = 0;
  uint64_t q = 0;
  for (int attempt = 0;; ++attempt) {
    if (x < -4 || x > 16 || attempt == 3) return writeDoubleLikePrintf(out, value);
    const int p = 16 - x;
    u128 fivePow = 1;
    for (int i = 0; i < p; ++i) fivePow *= 5;
    scaled = static_cast<u128>(mantissa) * fivePow;  // < 2^53 * 5^20 < 2^100
    shift = k - p;
    const u128 whole = shift >= 0 ? scaled >> shift : scaled << -shift;
    q = static_cast<uint64_t>(whole);
    if (whole >= kPow10[17]) {
      ++x;
    } else if (whole < kPow10[16]) {
      --x;
    } else {
      break;
    }
  }
  if (shift > 0) {  // round the dropped bits, ties to even
    const u128 rest = scaled & ((u128{1} << shift) - 1);
    const u128 half = u128{1} << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }
  if (q == kPow10[17]) {  // 99...9.5 rounded up to the next power of ten
    q = kPow10[16];
    ++x;
    if (x > 16) return writeDoubleLikePrintf(out, value);
  }

  char digits[17];
  writeDigits(digits, q, 17);
  int last = 16;  // the last significant digit
  while (last > 0 && digits[last] == '0') --last;
  char* p = out;
  if (x >= 0) {
    p = std::copy_n(digits, x + 1, p);
    *p++ = '.';
    if (last > x)
      p = std::copy(digits + x + 1, digits + last + 1, p);
    else
      *p++ = '0';  // no fraction: the writer's ".0"
  } else {
    *p++ = '0';
    *p++ = '.';
    for (int i = -1; i > x; --i) *p++ = '0';
    p = std::copy(digits, digits + last + 1, p);
  }
  return p;
}

// ---- strings -----------------------------------------------------------------------

namespace {

bool needsEscaping(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7F || b == '"' || b == '\\') return true;
  }
  return false;
}

// The code point the styled writer reads at `s`, advancing `s` to the last
// byte it consumed. Continuation bytes are not checked; what cannot be
// decoded (a cut sequence, an overlong form, a surrogate, a lead above 0xF7)
// reads as U+FFFD.
unsigned decodeLikeTheWriter(const char*& s, const char* end) {
  constexpr unsigned kReplacement = 0xFFFD;
  const unsigned first = static_cast<unsigned char>(*s);
  if (first < 0x80) return first;
  auto at = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(s[i])) & 0x3F; };
  if (first < 0xE0) {
    if (end - s < 2) return kReplacement;
    const unsigned cp = ((first & 0x1F) << 6) | at(1);
    s += 1;
    return cp < 0x80 ? kReplacement : cp;
  }
  if (first < 0xF0) {
    if (end - s < 3) return kReplacement;
    const unsigned cp = ((first & 0x0F) << 12) | (at(1) << 6) | at(2);
    s += 2;
    if (cp >= 0xD800 && cp <= 0xDFFF) return kReplacement;
    return cp < 0x800 ? kReplacement : cp;
  }
  if (first < 0xF8) {
    if (end - s < 4) return kReplacement;
    const unsigned cp = ((first & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    s += 3;
    return cp < 0x10000 ? kReplacement : cp;
  }
  return kReplacement;
}

void appendUnicodeEscape(std::string& out, unsigned unit) {
  constexpr char kHex[] = "0123456789abcdef";
  const char text[6] = {'\\',
                        'u',
                        kHex[(unit >> 12) & 0xF],
                        kHex[(unit >> 8) & 0xF],
                        kHex[(unit >> 4) & 0xF],
                        kHex[unit & 0xF]};
  out.append(text, sizeof text);
}

}  // namespace

void appendEscapedJson(std::string_view text, std::string& out) {
  if (!needsEscaping(text)) {
    out.append(text);
    return;
  }
  const char* const end = text.data() + text.size();
  for (const char* c = text.data(); c != end; ++c) {
    switch (*c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        unsigned cp = decodeLikeTheWriter(c, end);
        if (cp < 0x20) {
          appendUnicodeEscape(out, cp);
        } else if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
          appendUnicodeEscape(out, cp);
        } else {  // a surrogate pair, from 20 bits
          cp -= 0x10000;
          appendUnicodeEscape(out, 0xD800 + ((cp >> 10) & 0x3FF));
          appendUnicodeEscape(out, 0xDC00 + (cp & 0x3FF));
        }
      } break;
    }
  }
}

// ---- the writer ----------------------------------------------------------------------

void TraceWriter::grow(size_t bytes) {
  // Up to the capacity first: after str() that costs no allocation.
  const size_t used = size();
  size_t length = std::max<size_t>(buffer_.capacity(), 4096);
  while (length - used < bytes) length *= 2;
  buffer_.resize(length);
  end_ = buffer_.data() + used;
  limit_ = buffer_.data() + buffer_.size();
}

void TraceWriter::close(char bracket) {
  assert(depth_ > 0);
  const bool empty = empty_;
  empty_ = false;
  --depth_;
  if (empty) {  // "{}" or "[]"
    *room(1) = bracket;
    ++end_;
    return;
  }
  char* p = room(kMaxSeparator);
  *p++ = '\n';
  p = indent(p, depth_);
  *p++ = bracket;
  commit(p);
}

void TraceWriter::stringValue(std::string_view text) {
  if (!needsEscaping(text)) {
    commit(quoted(room(text.size() + 2), {}, text));
    return;
  }
  scratch_.clear();
  appendEscapedJson(text, scratch_);
  escapedValue({}, scratch_);
}

}  // namespace zrpti::tracetool
