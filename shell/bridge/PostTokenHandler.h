// The "postToken" message: form-encoded token requests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform.h"
#include "ScriptMessageHandler.h"
#include "WebView.h"

namespace kp {

// Posts the form-encoded "body" of a JSON text body {"endpoint": text,
// "body": text} to "endpoint" and answers the page through
// window.kolvane._onTokenResponse(answer, error).
class PostTokenHandler final : public ScriptMessageHandler {
 public:
  explicit PostTokenHandler(const Platform& platform);
  void didReceiveScriptMessage(const ScriptValue& body) override;
  void setWebView(std::weak_ptr<WebView> webView) { webView_ = std::move(webView); }
  std::weak_ptr<WebView> webView() const { return webView_; }

  // Builds the reply script and queues its evaluation on the main queue.
  // Main thread or the URL session's thread.
  void callbackWithJSON(const std::optional<std::string>& json, const std::optional<std::string>& error);

 private:
  Platform platform_;
  std::weak_ptr<WebView> webView_;
};

// The reply script: "window.kolvane && window.kolvane._onTokenResponse(...)"
// with the two literals. Pure.
std::string TokenReplyScript(std::optional<std::string_view> json, std::optional<std::string_view> error);

}  // namespace kp
