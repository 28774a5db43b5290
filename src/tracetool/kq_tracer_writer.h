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
  std::string_view text() const { return {buffer_.data(), size()}; }
  // The same text as a whole string, for an interface that takes one; valid
  // until the next write.
  const std::string& str() {
    buffer_.resize(size());  // keeps the capacity
    limit_ = end_;
    return buffer_;
  }
  size_t size() const { return static_cast<size_t>(end_ - buffer_.data()); }
  // Forgets the text and the open objects; keeps the memory.
  void clear() {
    end_ = buffer_.data();
    limit_ = end_ + buffer_.size();
    depth_ = 0;
    empty_ = false;
  }
  // Replaces the byte at `at` / drops the last `count` bytes (for splicing).
  void setByte(size_t at, char c) { buffer_.data()[at] = c; }
  void truncate(size_t count) { end_ -= count; }

  // Layout. A value is written after key() in an object, after element() in
  // an array, or alone as the document's root.
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void element() { commit(separate(room(kMaxSeparator))); }
  void key(std::string_view name) { commit(keyAt(name, 0)); }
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
    commit(quoted(room(prefix.size() + escapedBody.size() + 2), prefix, escapedBody));
  }
  void raw(std::string_view text) { commit(copy(room(text.size()), text)); }

  // A member and its value in one step: key(name), then the value. The body of
  // escapedMember is as for escapedValue: made by appendEscapedJson, or text
  // with nothing to escape.
  void unsignedMember(std::string_view name, uint64_t v) {
    commit(writeJsonUnsigned(keyAt(name, kMaxNumberChars), v));
  }
  void signedMember(std::string_view name, int64_t v) {
    commit(writeJsonSigned(keyAt(name, kMaxNumberChars), v));
  }
  void doubleMember(std::string_view name, double v) {
    commit(writeJsonDouble(keyAt(name, kMaxNumberChars), v));
  }
  void escapedMember(std::string_view name, std::string_view prefix, std::string_view escapedBody) {
    commit(quoted(keyAt(name, prefix.size() + escapedBody.size() + 2), prefix, escapedBody));
  }
  void objectMember(std::string_view name) {
    commit(keyAt(name, 0));
    beginObject();
  }

 private:
  static constexpr int kMaxDepth = 16;
  static constexpr size_t kMaxIndent = 3 * kMaxDepth;
  static constexpr char kSpaces[] = "                                                ";
  static_assert(sizeof kSpaces - 1 == kMaxIndent);
  static constexpr size_t kMaxSeparator = 2 + kMaxIndent;  // ",\n" and the indentation

  static char* copy(char* p, std::string_view text) {
    if (text.empty()) return p;  // an empty view's data may be null
    __builtin_memcpy(p, text.data(), text.size());
    return p + text.size();
  }
  static char* quoted(char* p, std::string_view prefix, std::string_view escapedBody) {
    *p++ = '"';
    p = copy(p, prefix);
    p = copy(p, escapedBody);
    *p++ = '"';
    return p;
  }
  // A pointer to at least `bytes` writable bytes at the end of the text; the
  // text ends where commit() says.
  char* room(size_t bytes) {
    if (static_cast<size_t>(limit_ - end_) < bytes) grow(bytes);
    return end_;
  }
  void commit(char* end) { end_ = end; }
  void grow(size_t bytes);

  void open(char bracket) {
    assert(depth_ + 1 < kMaxDepth);
    *room(1) = bracket;
    ++end_;
    ++depth_;
    empty_ = true;
  }
  void close(char bracket);
  // Before a member or an element, at `p` with kMaxSeparator bytes of room:
  // the comma after the previous one, a new line and the indentation of the
  // open object's members. Returns the end.
  char* separate(char* p) {
    if (!empty_) *p++ = ',';
    empty_ = false;
    *p++ = '\n';
    return indent(p, depth_);
  }
  // Writes the indentation of `depth` at `p`, which has kMaxIndent bytes of
  // room: all the spaces are copied (a copy of fixed size is a few stores),
  // and the text ends after the ones that count.
  static char* indent(char* p, int depth) {
    __builtin_memcpy(p, kSpaces, kMaxIndent);
    return p + 3 * static_cast<size_t>(depth);
  }
  // Writes the separator and `"name" : `, with room for `valueBytes` more;
  // returns where the value goes.
  char* keyAt(std::string_view name, size_t valueBytes) {
    char* p = separate(room(kMaxSeparator + name.size() + 5 + valueBytes));
    *p++ = '"';
    p = copy(p, name);
    return copy(p, "\" : ");
  }

  std::string scratch_;  // a string being escaped
  // The text is [buffer_.data(), end_); room beyond it up to limit_, within
  // buffer_'s size.
  std::string buffer_;
  char* end_ = buffer_.data();
  char* limit_ = end_;
  int depth_ = 0;
  // The innermost open object or array has no member yet. One flag is enough:
  // the container around it holds at least this one when it closes.
  bool empty_ = false;
};

}  // namespace zrpti::tracetool
