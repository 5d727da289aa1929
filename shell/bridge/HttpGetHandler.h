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
std::string HttpGetReplyScript(const std::string& id, const std::optional<std::string>& response,
                               const std::optional<std::string>& error);

// Whether `text` forms a URL reference: it is not empty and every byte is an
// ASCII character a URL may carry (letters, digits, - . _ ~ : / ? # [ ] @
// ! $ & ' ( ) * + , ; =), with "%" only before two hexadecimal digits.
// Blanks, control bytes, non-ASCII and " < > \ ^ ` { | } make it no URL.
// A relative reference passes here and fails later in the URL session, which
// fetches only absolute http and https URLs.
bool FormsURL(std::string_view text);

}  // namespace kp
