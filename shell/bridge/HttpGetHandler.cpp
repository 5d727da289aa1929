// The "httpGet" message: GET requests for the page.
#include "HttpGetHandler.h"

#include "AppLog.h"
#include "JsonText.h"
#include "PageReply.h"
#include "URLText.h"
#include "Utf8.h"

namespace kp {

namespace {

// Each GET gives up after ten seconds.
constexpr double kHttpGetTimeoutSeconds = 10.0;

// The reply holds only a weak reference to the view, so a pending reply does not keep it alive. An
// evaluation error is only logged.
void QueueHttpGetReply(const std::shared_ptr<MainQueue>& mainQueue, std::weak_ptr<WebView> webView,
                       std::string script) {
  QueuePageReply(*mainQueue, std::move(webView), std::move(script), [](std::optional<std::string> error) {
    if (error) AppLog("[httpGet] JS callback error: %@", *error);
  });
}

// The completion: logs, decodes the answer and replies, on the session's
// thread. The answer is taken over, not copied: the reply script is the only
// other copy of it.
void HandleHttpGetResponse(const std::shared_ptr<MainQueue>& mainQueue, const std::weak_ptr<WebView>& webView,
                           const std::string& id, const std::string& url, URLResponse response) {
  // A transport error is answered with no answer and its own message as the error.
  if (response.error) {
    AppLog("[httpGet] Error: %@", *response.error);
    QueueHttpGetReply(mainQueue, webView, HttpGetReplyScript(id, std::nullopt, *response.error));
    return;
  }
  std::string text = std::move(response.body);
  // A body that is not valid UTF-8 becomes empty text, so a 2xx reply then carries "".
  if (!IsValidUTF8(text)) text.clear();
  AppLog("[httpGet] %ld %@", response.statusCode, url);
  // Only 200 to 299 count as success. A 404, for example, is answered with no answer and the error
  // "HTTP 404".
  if (response.statusCode >= 200 && response.statusCode <= 299) {
    std::string script = HttpGetReplyScript(id, text, std::nullopt);
    std::string().swap(text);  // freed before the script waits on the main queue
    QueueHttpGetReply(mainQueue, webView, std::move(script));
  } else {
    QueueHttpGetReply(mainQueue, webView,
                      HttpGetReplyScript(id, std::nullopt, "HTTP " + std::to_string(response.statusCode)));
  }
}

}  // namespace

std::string HttpGetReplyScript(std::string_view id, std::optional<std::string_view> response,
                               std::optional<std::string_view> error) {
  // The leading window.kolvane && makes the reply do nothing on a page with no kolvane object.
  return ScriptCall("window.kolvane && window.kolvane._onHttpGetResponse(", {id, response, error}, ")");
}

HttpGetHandler::HttpGetHandler(const Platform& platform) : platform_(platform) {}

void HttpGetHandler::callbackId(const std::string& id, const std::optional<std::string>& response,
                                const std::optional<std::string>& error) {
  QueueHttpGetReply(platform_.mainQueue, webView_, HttpGetReplyScript(id, response, error));
}

void HttpGetHandler::didReceiveScriptMessage(const ScriptValue& body) {
  const auto text = body.text();
  // With no text there is no id to answer, so nothing is replied.
  if (!text) return;  // only JSON text is a request

  const auto members = JSONObjectTextMembers(*text, {"id", "url"});
  const auto& id = members[0];
  const auto& url = members[1];
  // Nothing is replied here either, even when the id alone is present.
  if (!id || !url) {
    AppLog("[httpGet] Invalid message -- missing id or url");
    return;
  }
  // A malformed URL is answered at once with "Invalid URL", and no request is made.
  if (!FormsURLReference(*url)) {
    callbackId(*id, std::nullopt, "Invalid URL");
    return;
  }

  URLRequest request;
  request.url = *url;
  request.method = "GET";
  request.ignoreLocalCache = true;
  request.timeoutSeconds = kHttpGetTimeoutSeconds;
  request.headers = {{"Accept", "application/json"}};

  AppLog("[httpGet] GET %@", *url);
  platform_.urlSession->dataTask(
      std::move(request), [mainQueue = platform_.mainQueue, webView = webView_, id = *id, url = *url](URLResponse r) {
        HandleHttpGetResponse(mainQueue, webView, id, url, std::move(r));
      });
}

}  // namespace kp
