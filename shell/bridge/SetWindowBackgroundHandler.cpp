// The "setWindowBackground" message: a hexadecimal colour text on the window.
#include "SetWindowBackgroundHandler.h"

#include <algorithm>
#include <utility>

#include "Utf8.h"

namespace kp {

namespace {

constexpr std::size_t kMinColorTextLength = 7;  // "#" and six digits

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

std::optional<std::uint32_t> ScanHexInt(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto [cp, len] = DecodeUTF8At(text, pos);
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
  const std::size_t n = UTF8SequenceLength(lead);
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
