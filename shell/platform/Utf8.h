// The UTF-8 rules of the shell: strict validation, a lenient step decoder and
// the UTF-16 length that the page's script engine counts in. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kp {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut short. NUL bytes are allowed.
bool IsValidUTF8(std::string_view s);

// The bytes of the sequence that `lead` announces, leniently: 4 for 0xF0 to
// 0xF7, 3 for 0xE0 to 0xEF, 2 for 0xC0 to 0xDF, 1 for every other byte
// (ASCII, a stray continuation byte, 0xF8 to 0xFF).
std::size_t UTF8SequenceLength(unsigned char lead);

// One step of a lenient decoder.
struct UTF8Step {
  char32_t codePoint;
  std::size_t length;  // bytes taken, at least 1
};

// The code point at `pos` (< s.size()) and its length in bytes. A sequence is
// taken as its lead byte announces (UTF8SequenceLength) without testing for
// overlong forms, surrogates or values above U+10FFFF; a lead byte that
// starts no sequence, a sequence cut short by the end of `s` or by a byte
// that is no continuation byte gives U+FFFD for that one byte.
UTF8Step DecodeUTF8At(std::string_view s, std::size_t pos);

// The length of a UTF-8 text in UTF-16 code units: every byte that is not a
// continuation byte counts one, and two from 0xF0 up (a character beyond
// U+FFFF is a surrogate pair).
std::size_t UTF16Length(std::string_view utf8);

}  // namespace kp
