// The UTF-8 rules of the shell.
#include "Utf8.h"

namespace kp {

namespace {

bool IsContinuationByte(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool IsValidUTF8(std::string_view s) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The bounds of the second byte rule out overlong forms, surrogates and
    // values above U+10FFFF without decoding.
    std::size_t len;
    // By default the second byte must be a plain continuation byte. E0 80 80 (an overlong form)
    // fails here because 0x80 < 0xA0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      // This rejects C0 and C1 (always overlong), a stray continuation byte 80–BF, and F5–FF.
      return false;
    }
    // A sequence cut short by the end of s fails before any byte past the end is read.
    if (n - i < len) return false;
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (!IsContinuationByte(bytes[i + k])) return false;
    i += len;
  }
  return true;
}

std::size_t UTF8SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  return 1;
}

UTF8Step DecodeUTF8At(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  const std::size_t n = UTF8SequenceLength(lead);
  // A lone continuation byte, or a byte from 0xF8 up, becomes U+FFFD.
  if (n == 1) return {lead < 0x80 ? char32_t{lead} : char32_t{0xFFFD}, 1};
  // Only one byte is taken, so the caller goes on from the very next byte.
  if (pos + n > s.size()) return {0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte: 0x1F for n = 2, 0x0F for 3, 0x07 for 4. For
  // example, C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
  char32_t cp = lead & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (!IsContinuationByte(b)) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n};
}

std::size_t UTF16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char ch : utf8) {
    const auto b = static_cast<unsigned char>(ch);
    if (IsContinuationByte(b)) continue;
    // Each lead byte counts once and continuation bytes count nothing. For example, F0 9F 98 80
    // counts 2.
    units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace kp
