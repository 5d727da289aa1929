// The "openBrowser" message: deep links with a reported outcome, other links plain.
#include "OpenBrowserHandler.h"

#include <optional>
#include <utility>

#include "AppLog.h"
#include "TextLimits.h"
#include "URLText.h"

namespace kp {

namespace {

constexpr std::string_view kDeeplinkScheme = "kolvane";
constexpr std::size_t kMaxLoggedLinkCharacters = 2000;

// Web and mail links only: any other scheme would hand the page's text to
// whatever the system runs for it (a local file, a script URL).
bool LeavesByPlainRoad(const std::optional<std::string>& scheme) {
  if (!scheme) return false;
  std::string lower;
  for (char c : *scheme) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower == "http" || lower == "https" || lower == "mailto";
}

}  // namespace

std::string DeeplinkResultScript(bool opened) {
  return std::string(
             "window.kolvane&&typeof window.kolvane._onDeeplinkResult==='function'&&"
             "window.kolvane._onDeeplinkResult(") +
         (opened ? "true" : "false") + ")";
}

OpenBrowserHandler::OpenBrowserHandler(const Platform& platform) : platform_(platform) {}

void OpenBrowserHandler::didReceiveScriptMessage(const ScriptValue& body) {
  const auto text = body.text();
  if (!text || text->empty()) return;
  if (!FormsURLReference(*text)) return;

  const auto scheme = URLScheme(*text);
  if (!scheme || *scheme != kDeeplinkScheme) {
    if (!LeavesByPlainRoad(scheme)) {
      AppLog("[openBrowser] Not opened (only http, https and mailto links are): %@",
             BoundedText(*text, kMaxLoggedLinkCharacters));
      return;
    }
    AppLog("[openBrowser] %@", *text);
    platform_.workspace->openURL(*text);  // its outcome is not reported
    return;
  }

  AppLog("[openBrowser] deeplink: %@", *text);
  // Taken now: the outcome goes to the web view that existed when the page asked.
  std::shared_ptr<WebView> heldWebView = webView_.lock();
  platform_.workspace->openURL(
      *text, [mainQueue = platform_.mainQueue, heldWebView = std::move(heldWebView)](
                 std::optional<std::string> error) mutable {
        if (error) AppLog("[openBrowser] deeplink failed: %@", *error);
        std::string script = DeeplinkResultScript(!error);
        // The web view is touched on the main thread only, and released there.
        mainQueue->async([webView = std::move(heldWebView), script = std::move(script)] {
          if (webView) webView->evaluateJavaScript(script);
        });
      });
}

}  // namespace kp
