// Pure pieces of loading the hosted page: the version script, the fallback
// page, the UTF-8 check, the bundle path and the navigation rule.
#pragma once

#include <string>
#include <string_view>

namespace kp {

// Shown when ui/index.html is missing or unreadable.
extern const char kFallbackPageHTML[];

// "<script>window.__KOLVANE_APP_VERSION__='<version>';</script>" with every
// single quote of the version preceded by a backslash; nothing else escaped.
std::string VersionScript(const std::string& version);

// The page with the version script right after the first exact "<head>", or
// in front of the whole text when there is none.
std::string InsertVersionScript(const std::string& page, const std::string& version);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF). NUL bytes are allowed.
bool IsUTF8Text(std::string_view bytes);

// The bundle of a program at <bundle>/bin/<name>: the folder above bin/.
std::string BundlePathFromExecutable(const std::string& executablePath);

// Whether a main-frame navigation to `uri` stays on the page loaded at
// `pageUri` (the same address, a different fragment at most).
bool IsSamePageAddress(const std::string& pageUri, const std::string& uri);

// Whether `uri` is an http or https address (scheme compared without case).
bool IsWebAddress(const std::string& uri);

}  // namespace kp
