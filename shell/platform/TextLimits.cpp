// Bounds on texts that come from the page before they are shown or logged.
#include "TextLimits.h"

#include <optional>
#include <utility>

namespace kp {

namespace {

bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '$';
}

constexpr std::size_t kMaxKindLength = 64;
constexpr std::size_t kMaxNumberLength = 9;

// The text before the first ": ", which is where the engine puts the source
// place and then the exception's kind; nothing when there is no ": ".
std::optional<std::string_view> Head(std::string_view text) {
  const std::size_t end = text.find(": ");
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(0, end);
}

// A run of 1 to kMaxNumberLength digits.
bool IsShortNumber(std::string_view text) {
  if (text.empty() || text.size() > kMaxNumberLength) return false;
  for (char c : text)
    if (!IsDigit(c)) return false;
  return true;
}

// "<source>:<line>:<column>": the line and the column.
std::optional<std::pair<std::string_view, std::string_view>> PlaceOf(std::string_view head) {
  const std::size_t second = head.rfind(':');
  if (second == std::string_view::npos || second == 0) return std::nullopt;
  const std::size_t first = head.rfind(':', second - 1);
  if (first == std::string_view::npos) return std::nullopt;
  const auto line = head.substr(first + 1, second - first - 1), column = head.substr(second + 1);
  if (!IsShortNumber(line) || !IsShortNumber(column)) return std::nullopt;
  return std::make_pair(line, column);
}

bool IsKind(std::string_view head) {
  if (head.empty() || head.size() > kMaxKindLength) return false;
  for (char c : head)
    if (!IsNameChar(c)) return false;
  return true;
}

}  // namespace

std::string BoundedText(std::string_view text, std::size_t maxCharacters) {
  std::size_t characters = 0;
  int pending = 0;  // continuation bytes the current character still takes
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (pending > 0 && IsContinuationByte(c)) {
      --pending;
      continue;
    }
    if (characters == maxCharacters) return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
    ++characters;
    pending = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  }
  return std::string(text);
}

std::string ScriptExceptionSummary(std::string_view message) {
  std::string_view rest = message;
  std::optional<std::pair<std::string_view, std::string_view>> place;
  if (const auto head = Head(rest); head && (place = PlaceOf(*head))) rest = rest.substr(head->size() + 2);

  const auto head = Head(rest);
  std::string out = head && IsKind(*head) ? std::string(*head) : std::string("exception");
  if (place) out += " at line " + std::string(place->first) + ", column " + std::string(place->second);
  return out;
}

}  // namespace kp
