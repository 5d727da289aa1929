// Page replies: the script literals they are built from, and the scripts
// queued on the main queue for a web view that may be gone.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MainQueue.h"
#include "WebView.h"

namespace kp {

// The JSON string literal of `value`, quotation marks included, so that the
// page's script engine reads back the same text: quotation marks, reverse
// solidi and control characters escaped; non-ASCII passed as UTF-8. Bytes
// that are not valid UTF-8 become U+FFFD. Never throws.
std::string jsonStringLiteral(std::string_view value);

// "null" for an absent value, else jsonStringLiteral(*value).
std::string ScriptLiteral(const std::optional<std::string>& value);

// `head`, then the script literal (ScriptLiteral) of each value joined by
// ", ", then `tail`: a page reply's call. Built in one buffer of the exact
// size, so a large answer is written once, straight into its place.
std::string ScriptCall(std::string_view head, std::initializer_list<std::optional<std::string_view>> values,
                       std::string_view tail);

// Makes `text` safe between single quotes in a page script: every backslash
// doubled first, then ' -> \', LF -> \n, CR -> \r. Everything else (double
// quotes, non-ASCII bytes) passes unchanged.
std::string EscapeForSingleQuotedJS(std::string_view text);

// Queues the evaluation of `script`, also when called on the main thread, so a
// reply never runs before the message handler has returned and replies reach
// the page in the order queued. When the web view is gone by then, nothing is
// evaluated. `onEvaluated`, when given, receives the evaluation's error on the
// main thread.
void QueuePageReply(MainQueue& mainQueue, std::weak_ptr<WebView> webView, std::string script,
                    WebView::EvaluationCompletion onEvaluated = nullptr);

}  // namespace kp
