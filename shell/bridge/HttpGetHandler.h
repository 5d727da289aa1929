// The "httpGet" message: GET requests for the page.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform.h"
#include "ScriptMessageHandler.h"
#include "WebView.h"

namespace kp {

// Fetches the "url" of a JSON text body {"id": text, "url": text} with a GET
// that asks for JSON and answers the page through
// window.kolvane._onHttpGetResponse(id, answer, error).
class HttpGetHandler final : public ScriptMessageHandler {
 public:
  explicit HttpGetHandler(const Platform& platform);
  void didReceiveScriptMessage(const ScriptValue& body) override;
  void setWebView(std::weak_ptr<WebView> webView) { webView_ = std::move(webView); }
  std::weak_ptr<WebView> webView() const { return webView_; }

  // Builds the reply script and queues its evaluation on the main queue.
  // Main thread or the URL session's thread.
  void callbackId(const std::string& id, const std::optional<std::string>& response,
                  const std::optional<std::string>& error);

 private:
  Platform platform_;
  std::weak_ptr<WebView> webView_;
};

// The reply script: "window.kolvane && window.kolvane._onHttpGetResponse(...)"
// with the three literals. Pure.
std::string HttpGetReplyScript(std::string_view id, std::optional<std::string_view> response,
                               std::optional<std::string_view> error);


}  // namespace kp
