// Makes names valid UTF-8 before they reach the trace document: the JSON
// writer decodes its input as UTF-8 without checking continuation bytes, so an
// invalid sequence there swallows the bytes after it ("\xC0\"" loses the quote)
// or turns into another character ("\xC3(" becomes U+00E8). Kept apart from
// the writing, so any writer gets the same repaired text.
//
// Pure function; can be called from any thread.
#pragma once

#include <string>

namespace zrpti::tracetool {

// Returns `text` unchanged when it is valid UTF-8. Otherwise each maximal
// invalid subpart is replaced by one U+FFFD (EF BF BD): the longest run that
// starts a well-formed sequence but breaks off (cut by a wrong byte or the end
// of the text), or else a single byte that starts no sequence. Invalid are:
//   - a byte that cannot lead: 80..BF (a stray continuation), C0, C1 and
//     F5..FF (these could only start overlong forms or values above U+10FFFF);
//   - a lead followed by too few continuation bytes (80..BF), at a wrong byte
//     or at the end of the text;
//   - overlong forms (E0 80..9F, F0 80..8F), surrogates (ED A0..BF) and values
//     above U+10FFFF (F4 90..BF), each rejected at its second byte.
// So "\xC0\"" becomes U+FFFD and the quote, and "\xE2\x82" at the end one U+FFFD.
std::string toValidUtf8(std::string text);

}  // namespace zrpti::tracetool
