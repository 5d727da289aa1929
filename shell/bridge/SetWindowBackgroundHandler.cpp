// The "setWindowBackground" message: a hexadecimal colour text on the window.
#include "SetWindowBackgroundHandler.h"

#include <algorithm>
#include <utility>

namespace kp {

namespace {

constexpr std::size_t kMinColorTextLength = 7;  // "#" and six digits

bool IsContinuationByte(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bytes of the UTF-8 sequence led by `lead`; a stray byte counts alone.
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  return 1;
}

// The code point at `pos` and its length in bytes; 0xFFFD for a broken sequence.
std::pair<char32_t, std::size_t> DecodeAt(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  const std::size_t n = SequenceLength(lead);
  if (n == 1) return {lead < 0x80 ? lead : 0xFFFD, 1};
  if (pos + n > s.size()) return {0xFFFD, 1};
  char32_t cp = lead & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (!IsContinuationByte(b)) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n};
}

// Unicode white space and line breaks: the Z categories, tab to carriage
// return, and next line.
bool IsWhiteSpaceOrLineBreak(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::size_t UTF16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (char ch : utf8) {
    const auto b = static_cast<unsigned char>(ch);
    if (IsContinuationByte(b)) continue;
    units += b >= 0xF0 ? 2 : 1;  // a four-byte sequence is a surrogate pair
  }
  return units;
}

std::optional<std::uint32_t> ScanHexInt(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto [cp, len] = DecodeAt(text, pos);
    if (!IsWhiteSpaceOrLineBreak(cp)) break;
    pos += len;
  }
  if (pos + 2 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
      HexValue(text[pos + 2]) >= 0)
    pos += 2;

  std::uint64_t value = 0;
  bool sawDigit = false;
  for (; pos < text.size(); ++pos) {
    const int digit = HexValue(text[pos]);
    if (digit < 0) break;
    sawDigit = true;
    if (value <= 0xFFFFFFFFu) value = (value << 4) | static_cast<unsigned>(digit);  // stops growing once too large
  }
  if (!sawDigit) return std::nullopt;
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

std::optional<RGBColor> WindowBackgroundColorFor(std::string_view text) {
  if (UTF16Length(text) < kMinColorTextLength) return std::nullopt;
  // Drop one UTF-16 code unit. Dropping half of a surrogate pair leaves a lone
  // surrogate in front, which is neither white space nor a digit.
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t n = SequenceLength(lead);
  if (n == 4) return std::nullopt;
  const auto value = ScanHexInt(text.substr(std::min(n, text.size())));
  if (!value) return std::nullopt;
  return RGBColor{((*value >> 16) & 0xFF) / 255.0, ((*value >> 8) & 0xFF) / 255.0,
                  (*value & 0xFF) / 255.0, 1.0};
}

void ApplyWindowBackgroundColor(const std::weak_ptr<Window>& window, const RGBColor& color) {
  if (auto w = window.lock()) w->setBackgroundColor(color);
  if (auto w = window.lock()) w->setContentBackgroundColor(color);
}

SetWindowBackgroundHandler::SetWindowBackgroundHandler(const Platform& platform) : platform_(platform) {}

void SetWindowBackgroundHandler::didReceiveScriptMessage(const ScriptValue& body) {
  const auto text = body.text();
  if (!text) return;
  const auto color = WindowBackgroundColorFor(*text);
  if (!color) return;
  platform_.mainQueue->async([window = window_, color = *color] { ApplyWindowBackgroundColor(window, color); });
}

}  // namespace kp
