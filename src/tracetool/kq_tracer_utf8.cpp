#include "tracetool/kq_tracer_utf8.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zrpti::tracetool {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Sequence {
  size_t length;  // bytes taken: the whole sequence, or the invalid subpart
  bool valid;
};

// The well-formed sequence or the maximal invalid subpart at `at` (< size).
Sequence sequenceAt(std::string_view text, size_t at) {
  const auto lead = static_cast<uint8_t>(text[at]);
  if (lead < 0x80) return {1, true};
  size_t continuations = 0;
  // The second byte's range is narrower after some leads: it is what rules out
  // overlong forms, surrogates and values above U+10FFFF.
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (size_t k = 1; k <= continuations; ++k) {
    if (at + k >= text.size()) return {k, false};
    const auto byte = static_cast<uint8_t>(text[at + k]);
    if (byte < low || byte > high) return {k, false};
    low = 0x80;
    high = 0xBF;
  }
  return {continuations + 1, true};
}

// The length of the valid prefix of `text`, and the sequence that ends it.
size_t validPrefix(std::string_view text, Sequence& sequence) {
  size_t at = 0;
  while (at < text.size()) {
    if (static_cast<uint8_t>(text[at]) < 0x80) {  // ASCII, the common case
      ++at;
      continue;
    }
    sequence = sequenceAt(text, at);
    if (!sequence.valid) break;
    at += sequence.length;
  }
  return at;
}

}  // namespace

std::string toValidUtf8(std::string text) {
  const std::string_view in = text;
  Sequence sequence{0, true};
  size_t at = validPrefix(in, sequence);
  if (at == in.size()) return text;  // the common case: no copy

  std::string out(in.substr(0, at));
  out.reserve(in.size() + kReplacement.size());
  for (;;) {
    if (sequence.valid)
      out.append(in.substr(at, sequence.length));
    else
      out.append(kReplacement);
    at += sequence.length;
    if (at == in.size()) return out;
    sequence = sequenceAt(in, at);
  }
}

}  // namespace zrpti::tracetool
