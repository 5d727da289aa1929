// Recognising URL references and their schemes in link texts.
#include "URLText.h"

namespace kp {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unreserved, sub-delimiters and the delimiters allowed anywhere but "#".
bool IsPlainURLChar(char c) {
  // Only ASCII letters and digits pass; a byte of a multibyte UTF-8 sequence matches no case and
  // makes the text no URL.
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '/': case '?': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> URLScheme(std::string_view text) {
  const size_t colon = text.find(':');
  // A leading letter is needed: "1a:b" and ":b" give nothing, while "C:\x" gives "C".
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::string(text.substr(0, colon));
}

bool FormsURLReference(std::string_view text) {
  if (text.empty()) return false;

  // Brackets belong to an IP literal host, so only the authority may hold them.
  size_t authorityBegin = std::string_view::npos, authorityEnd = std::string_view::npos;
  const auto scheme = URLScheme(text);
  // After the scheme and its colon; without a scheme the text itself may open with "//".
  const size_t hierBegin = scheme ? scheme->size() + 1 : 0;
  if (text.substr(hierBegin, 2) == "//") {
    authorityBegin = hierBegin + 2;
    authorityEnd = text.find_first_of("/?#", authorityBegin);
    if (authorityEnd == std::string_view::npos) authorityEnd = text.size();
  }

  bool sawFragment = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsPlainURLChar(c)) continue;
    if (c == '%') {
      // Fewer than two bytes after the "%" refuses: in "a%2", i + 2 equals the size; otherwise the
      // two digits are skipped.
      if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (c == '#') {
      if (sawFragment) return false;
      sawFragment = true;
      continue;
    }
    // A bracket in the path, query or fragment, or any bracket when there is no "//", refuses.
    if ((c == '[' || c == ']') && authorityBegin != std::string_view::npos && i >= authorityBegin &&
        i < authorityEnd)
      continue;
    return false;
  }
  return true;
}

}  // namespace kp
