// The web view as the handlers see it: a place to evaluate page replies.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kp {

// Main thread only. Handlers hold it through std::weak_ptr: it may be gone
// when a reply is due, and then nothing is evaluated.
class WebView {
 public:
  WebView() = default;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;
  virtual ~WebView() = default;

  // Called on the main thread with the evaluation's error description, or
  // nothing when the script ran without error.
  using EvaluationCompletion = std::function<void(std::optional<std::string> error)>;

  // Evaluates `script` in the page. The completion, when given, runs later on
  // the main thread, once.
  virtual void evaluateJavaScript(const std::string& script,
                                  EvaluationCompletion completion = nullptr) = 0;
};

}  // namespace kp
