// The trace document's JSON text, written straight into one reused buffer.
//
// The layout is that of the JSON library's styled writer (Json::StyledWriter
// of jsoncpp 1.9.5), byte for byte, so that the document reads exactly as when
// it was built from JSON values and written by that writer: three-space
// indentation, one member per line as `"key" : value`, arrays of objects one
// element per line, numbers and strings formatted and escaped as it does.
// Members are written in the order the caller gives; the styled writer orders
// them by ascending byte order of their keys, so callers give them that way.
//
// Only the shapes the trace document has are laid out: objects, and arrays
// whose elements are non-empty objects. (The styled writer puts short arrays of
// scalars on one line; the document has none.) Keys are plain ASCII words and
// are written without escaping.
//
// Thread safety: none; a writer belongs to one thread at a time.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zrpti::tracetool {

// Room enough for any number this file writes.
inline constexpr size_t kMaxNumberChars = 32;

// Writes `value` as the styled writer writes a double ("%.17g" in the C
// locale, then ".0" when that has neither '.' nor 'e'; NaN and the infinities
// as "null", "1e+9999", "-1e+9999"). Returns the end of the text; `out` needs
// kMaxNumberChars bytes.
char* writeJsonDouble(char* out, double value);
char* writeJsonUnsigned(char* out, uint64_t value);
char* writeJsonSigned(char* out, int64_t value);

// Appends the body of a JSON string (without its quotes) as the styled writer
// escapes it: '"', '\\' and the control characters \b \f \n \r \t with a
// backslash, other controls as \u00XX, and, when the text has any byte above
// 0x7F, every UTF-8 sequence above U+007F as \uXXXX (a surrogate pair above
// U+FFFF), decoded the way that writer decodes it.
void appendEscapedJson(std::string_view text, std::string& out);

class TraceWriter {
 public:
  TraceWriter() = default;
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // The text written since the last clear(). Valid until the next write.
  std::string_view text() const { return {buffer_.data(), used_}; }
  // The same text as a whole string, for an interface that takes one; valid
  // until the next write.
  const std::string& str() {
    buffer_.resize(used_);  // keeps the capacity
    return buffer_;
  }
  size_t size() const { return used_; }
  // Forgets the text and the open objects; keeps the memory.
  void clear() {
    used_ = 0;
    depth_ = 0;
    empty_ = 0;
  }
  // Replaces the byte at `at` / drops the last `count` bytes (for splicing).
  void setByte(size_t at, char c) { buffer_[at] = c; }
  void truncate(size_t count) { used_ -= count; }

  // Layout. A value is written after key() in an object, after element() in
  // an array, or alone as the document's root.
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void element() { separate(); }
  void key(std::string_view name) {
    separate();
    char* p = room(name.size() + 5);
    *p++ = '"';
    p = copy(p, name);
    p = copy(p, "\" : ");
    commit(p);
  }
  // Ends the document as the styled writer does: one newline.
  void endDocument() { raw("\n"); }

  // Scalars.
  void unsignedValue(uint64_t v) { commit(writeJsonUnsigned(room(kMaxNumberChars), v)); }
  void signedValue(int64_t v) { commit(writeJsonSigned(room(kMaxNumberChars), v)); }
  void doubleValue(double v) { commit(writeJsonDouble(room(kMaxNumberChars), v)); }
  void stringValue(std::string_view text);
  // A string whose body is `prefix` (ASCII that needs no escaping) followed by
  // `escapedBody`, which appendEscapedJson made.
  void escapedValue(std::string_view prefix, std::string_view escapedBody) {
    char* p = room(prefix.size() + escapedBody.size() + 2);
    *p++ = '"';
    p = copy(p, prefix);
    p = copy(p, escapedBody);
    *p++ = '"';
    commit(p);
  }
  void raw(std::string_view text) { commit(copy(room(text.size()), text)); }

 private:
  static constexpr int kMaxDepth = 16;
  static constexpr char kSpaces[] = "                                                ";
  static_assert(sizeof kSpaces - 1 >= 3 * kMaxDepth);

  static char* copy(char* p, std::string_view text) {
    if (text.empty()) return p;  // an empty view's data may be null
    __builtin_memcpy(p, text.data(), text.size());
    return p + text.size();
  }
  // A pointer to at least `bytes` writable bytes at the end of the text; the
  // text ends where commit() says.
  char* room(size_t bytes) {
    if (buffer_.size() - used_ < bytes) grow(bytes);
    return buffer_.data() + used_;
  }
  void commit(char* end) { used_ = static_cast<size_t>(end - buffer_.data()); }
  void grow(size_t bytes);

  void open(char bracket) {
    assert(depth_ + 1 < kMaxDepth);
    *room(1) = bracket;
    ++used_;
    ++depth_;
    empty_ |= 1u << depth_;
  }
  void close(char bracket);
  // Before a member or an element: the comma after the previous one, a new
  // line and the indentation of the open object's members.
  void separate() {
    const bool first = (empty_ >> depth_) & 1u;
    empty_ &= ~(1u << depth_);
    const size_t indent = 3 * static_cast<size_t>(depth_);
    char* p = room(indent + 2);
    if (!first) *p++ = ',';
    *p++ = '\n';
    commit(copy(p, {kSpaces, indent}));
  }

  std::string scratch_;  // a string being escaped
  std::string buffer_;   // used_ bytes of text; room beyond them up to its size
  size_t used_ = 0;
  int depth_ = 0;
  uint32_t empty_ = 0;  // bit d: the object or array at depth d has no member yet
};

}  // namespace zrpti::tracetool
