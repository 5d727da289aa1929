// The "postToken" message: form-encoded token requests.
#pragma once

#include <memory>

#include "Platform.h"
#include "ScriptMessageHandler.h"
#include "WebView.h"

namespace kp {

class PostTokenHandler final : public ScriptMessageHandler {
 public:
  explicit PostTokenHandler(const Platform& platform);
  void didReceiveScriptMessage(const ScriptValue& body) override;
  void setWebView(std::weak_ptr<WebView> webView) { webView_ = std::move(webView); }
  std::weak_ptr<WebView> webView() const { return webView_; }

 private:
  Platform platform_;
  std::weak_ptr<WebView> webView_;
};

}  // namespace kp
