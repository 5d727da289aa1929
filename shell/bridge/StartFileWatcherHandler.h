// The "startFileWatcher" message: printed files reported to the page.
#pragma once

#include <memory>

#include "Platform.h"
#include "ScriptMessageHandler.h"
#include "WebView.h"

namespace kp {

class StartFileWatcherHandler final : public ScriptMessageHandler {
 public:
  explicit StartFileWatcherHandler(const Platform& platform);
  void didReceiveScriptMessage(const ScriptValue& body) override;
  void setWebView(std::weak_ptr<WebView> webView) { webView_ = std::move(webView); }
  std::weak_ptr<WebView> webView() const { return webView_; }

 private:
  Platform platform_;
  std::weak_ptr<WebView> webView_;
};

}  // namespace kp
