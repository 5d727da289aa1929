// Pure pieces of loading the hosted page: the version script, the fallback
// page, the UTF-8 check, the bundle path, the navigation rule and the scripts
// that carry the page's messages to the bridge.
#pragma once

#include <string>
#include <vector>

namespace kp {

// Shown when ui/index.html is missing or unreadable.
extern const char kFallbackPageHTML[];

// "<script>window.__KOLVANE_APP_VERSION__='<version>';</script>" with every
// single quote of the version preceded by a backslash; nothing else escaped.
std::string VersionScript(const std::string& version);

// The page with the version script right after the first exact "<head>", or
// in front of the whole text when there is none.
std::string InsertVersionScript(const std::string& page, const std::string& version);

// The bundle of a program at <bundle>/bin/<name>: the folder above bin/.
std::string BundlePathFromExecutable(const std::string& executablePath);

// Whether a main-frame navigation to `uri` stays on the page loaded at
// `pageUri` (the same address, a different fragment at most).
bool IsSamePageAddress(const std::string& pageUri, const std::string& uri);

// Whether `uri` is an http or https address (scheme compared without case).
bool IsWebAddress(const std::string& uri);

// The script world the bridge's handlers are registered in. No page script
// runs there, so a frame cannot reach them; only BridgeWorldScript, added to
// the top frame alone, posts to them.
extern const char kBridgeWorldName[];

// A body nested deeper than this is not handed on at all (the program itself
// cuts values below kMaxScriptValueDepth; this bound only keeps the engine's
// own copy of absurd nesting away from it).
inline constexpr int kMaxBridgeBodyDepth = 512;

// For the top frame's page world, at document start: window.webkit.
// messageHandlers.NAME.postMessage(body) for each of `names`, fixed before
// any page script runs. A body within the program's budget (items, text
// bytes; binary data and map entries counted too, since the engine copies
// them whole) goes on as it is, one that cannot be copied throws the
// platform's own "DataCloneError"; any other body goes on as undefined.
std::string PageBridgeScript(const std::vector<std::string>& names);

// For the top frame's kBridgeWorldName world, at document start: takes what
// PageBridgeScript hands over, checks the body against the same budget again
// (the page world can be altered by the page) and posts it, or undefined,
// to the handler of that name.
std::string BridgeWorldScript(const std::vector<std::string>& names);

}  // namespace kp
