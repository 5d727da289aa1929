// Page replies: scripts queued on the main queue for a web view that may be gone.
#pragma once

#include <memory>
#include <string>

#include "MainQueue.h"
#include "WebView.h"

namespace kp {

// Queues the evaluation of `script`, also when called on the main thread, so a
// reply never runs before the message handler has returned and replies reach
// the page in the order queued. When the web view is gone by then, nothing is
// evaluated. `onEvaluated`, when given, receives the evaluation's error on the
// main thread.
void QueuePageReply(MainQueue& mainQueue, std::weak_ptr<WebView> webView, std::string script,
                    WebView::EvaluationCompletion onEvaluated = nullptr);

}  // namespace kp
