// The "openBrowser" message: deep links with a reported outcome, other links plain.
#include "OpenBrowserHandler.h"

#include <optional>
#include <utility>

#include "AppLog.h"
#include "URLText.h"

namespace kp {

namespace {
constexpr std::string_view kDeeplinkScheme = "kolvane";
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
