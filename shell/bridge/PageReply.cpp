// Page replies queued on the main queue.
#include "PageReply.h"

#include <utility>

namespace kp {

void QueuePageReply(MainQueue& mainQueue, std::weak_ptr<WebView> webView, std::string script,
                    WebView::EvaluationCompletion onEvaluated) {
  mainQueue.async([webView = std::move(webView), script = std::move(script),
                   onEvaluated = std::move(onEvaluated)]() mutable {
    if (auto view = webView.lock()) view->evaluateJavaScript(script, std::move(onEvaluated));
  });
}

}  // namespace kp
