// Inbound links of the scheme "kolvaneprinter", turned into page replies.
#include "InboundLinks.h"

#include "URLText.h"

namespace kp {

namespace {

constexpr std::string_view kOwnScheme = "kolvaneprinter";

// Backslashes first, so the backslash that escapes a quote is not doubled.
std::string EscapeLinkText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> InboundLinkScript(const std::string& url) {
  const auto scheme = URLScheme(url);
  if (!scheme || *scheme != kOwnScheme) return std::nullopt;  // exact, case counts
  return "window.kolvane && window.kolvane.handleCallback('" + EscapeLinkText(url) + "')";
}

}  // namespace kp
