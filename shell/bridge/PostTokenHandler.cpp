// The "postToken" message: form-encoded token requests.
#include "PostTokenHandler.h"

#include "AppLog.h"
#include "JsonText.h"
#include "PageReply.h"
#include "Utf8.h"

namespace kp {

namespace {

void QueueTokenReply(const std::shared_ptr<MainQueue>& mainQueue, std::weak_ptr<WebView> webView, std::string script) {
  QueuePageReply(*mainQueue, std::move(webView), std::move(script), [](std::optional<std::string> error) {
    if (error) AppLog("[PostTokenHandler] JS callback error: %@", *error);
  });
}

// The completion, on the session's thread. The answer text may hold tokens:
// it goes to the page, never to the log. It is taken over, not copied.
void HandleTokenResponse(const std::shared_ptr<MainQueue>& mainQueue, const std::weak_ptr<WebView>& webView,
                         URLResponse response) {
  if (response.error) {
    AppLog("[PostTokenHandler] Network error: %@", *response.error);
    QueueTokenReply(mainQueue, webView, TokenReplyScript(std::nullopt, *response.error));
    return;
  }
  std::string text = std::move(response.body);
  if (!IsValidUTF8(text)) text = "{}";
  AppLog("[PostTokenHandler] Response %ld", response.statusCode);
  if (response.statusCode >= 200 && response.statusCode <= 299) {
    std::string script = TokenReplyScript(text, std::nullopt);
    std::string().swap(text);  // freed before the script waits on the main queue
    QueueTokenReply(mainQueue, webView, std::move(script));
  } else {
    QueueTokenReply(mainQueue, webView,
                    TokenReplyScript(std::nullopt, "HTTP " + std::to_string(response.statusCode) + ": " + text));
  }
}

}  // namespace

std::string TokenReplyScript(std::optional<std::string_view> json, std::optional<std::string_view> error) {
  return ScriptCall("window.kolvane && window.kolvane._onTokenResponse(", {json, error}, ")");
}

PostTokenHandler::PostTokenHandler(const Platform& platform) : platform_(platform) {}

void PostTokenHandler::callbackWithJSON(const std::optional<std::string>& json,
                                        const std::optional<std::string>& error) {
  QueueTokenReply(platform_.mainQueue, webView_, TokenReplyScript(json, error));
}

void PostTokenHandler::didReceiveScriptMessage(const ScriptValue& body) {
  const auto text = body.text();
  if (!text) {
    callbackWithJSON(std::nullopt, "Invalid message body");
    return;
  }

  const auto members = JSONObjectTextMembers(*text, {"endpoint", "body"});
  const auto& endpoint = members[0];
  const auto& form = members[1];
  if (!endpoint || !form) {
    callbackWithJSON(std::nullopt, "Missing endpoint or body");
    return;
  }

  // No URL test of its own: an endpoint the session cannot fetch fails there,
  // as a transport error.
  URLRequest request;
  request.url = *endpoint;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = std::make_shared<const std::string>(*form);

  AppLog("[PostTokenHandler] POST %@", *endpoint);
  platform_.urlSession->dataTask(std::move(request),
                                 [mainQueue = platform_.mainQueue, webView = webView_](URLResponse r) {
                                   HandleTokenResponse(mainQueue, webView, std::move(r));
                                 });
}

}  // namespace kp
