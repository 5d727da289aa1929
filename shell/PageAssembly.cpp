// Pure pieces of loading the hosted page.
#include "PageAssembly.h"

#include <algorithm>
#include <cctype>

namespace kp {

const char kFallbackPageHTML[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>body { margin: 0; background: "
    "#FAFBFC; font-family: -apple-system, sans-serif; display: flex; align-items: center; "
    "justify-content: center; min-height: 100vh; }h1 { font-size: 1.25rem; font-weight: 600; "
    "color: #24292f; }</style></head><body><h1>Welcome on Kolvane Plexward</h1></body></html>";

std::string VersionScript(const std::string& version) {
  std::string escaped;
  escaped.reserve(version.size());
  for (char c : version) {
    if (c == '\'') escaped += '\\';
    escaped += c;
  }
  return "<script>window.__KOLVANE_APP_VERSION__='" + escaped + "';</script>";
}

std::string InsertVersionScript(const std::string& page, const std::string& version) {
  static constexpr std::string_view kHead = "<head>";
  const std::string script = VersionScript(version);
  const size_t at = page.find(kHead);
  if (at == std::string::npos) return script + page;
  std::string out = page;
  out.insert(at + kHead.size(), script);
  return out;
}

bool IsUTF8Text(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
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
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

std::string BundlePathFromExecutable(const std::string& executablePath) {
  auto parent = [](const std::string& p) {
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return std::string(".");
    if (slash == 0) return std::string("/");
    return p.substr(0, slash);
  };
  return parent(parent(executablePath));
}

bool IsSamePageAddress(const std::string& pageUri, const std::string& uri) {
  auto withoutFragment = [](const std::string& u) { return u.substr(0, u.find('#')); };
  return withoutFragment(pageUri) == withoutFragment(uri);
}

bool IsWebAddress(const std::string& uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = uri.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "http" || scheme == "https";
}

}  // namespace kp
