// The "openBrowser" message: links opened by the system.
#pragma once

#include <memory>
#include <string>

#include "Platform.h"
#include "ScriptMessageHandler.h"
#include "WebView.h"

namespace kp {

// The page reply that reports a deep link's outcome as a bare script boolean.
std::string DeeplinkResultScript(bool opened);

// Links of the scheme "kolvane" are deep links: opened with a completion whose
// outcome reaches the page. Web and mail links (http, https, mailto, in any
// case) are opened without a report; any other link is not opened, and a log
// line says so.
class OpenBrowserHandler final : public ScriptMessageHandler {
 public:
  explicit OpenBrowserHandler(const Platform& platform);
  void didReceiveScriptMessage(const ScriptValue& body) override;
  void setWebView(std::weak_ptr<WebView> webView) { webView_ = std::move(webView); }
  std::weak_ptr<WebView> webView() const { return webView_; }

 private:
  Platform platform_;
  std::weak_ptr<WebView> webView_;
};

}  // namespace kp
