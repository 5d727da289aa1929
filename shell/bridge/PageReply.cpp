// Page replies: script literals, and scripts queued on the main queue.
#include "PageReply.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "Utf8.h"

namespace kp {

namespace {

// The escape of one byte of well-formed UTF-8 as the JSON writer gives it
// (without ASCII-only output): the two-character escapes, \u00xx for the
// other control characters, nothing for every other byte.
const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

size_t EscapedLength(std::string_view text) {
  size_t length = 2;  // the quotation marks
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    length += ShortEscape(c) ? 2 : c < 0x20 ? 6 : 1;
  }
  return length;
}

// Appends the JSON string of well-formed UTF-8 `text`, quotation marks
// included, byte for byte as the JSON writer would.
void AppendEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the bytes copied as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (const char* escape = ShortEscape(c)) {
      out.append(escape, 2);
    } else {
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, sizeof u);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// The JSON writer's literal, for text that is not well-formed UTF-8 (its
// bytes become U+FFFD the writer's way).
std::string WriterLiteral(std::string_view value) {
  const std::string text =
      nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return text.size() < 2 ? std::string("null") : text;
}

}  // namespace

std::string jsonStringLiteral(std::string_view value) { return ScriptCall({}, {value}, {}); }

std::string ScriptCall(std::string_view head, std::initializer_list<std::optional<std::string_view>> values,
                       std::string_view tail) {
  // Texts that are not well-formed UTF-8 (rare, and short: ids and errors)
  // take the writer's road; every other text is escaped straight into place.
  std::vector<std::optional<std::string>> written(values.size());
  size_t length = head.size() + tail.size() + (values.size() > 1 ? 2 * (values.size() - 1) : 0);
  size_t i = 0;
  for (const auto& value : values) {
    if (!value)
      length += 4;  // null
    else if (IsValidUTF8(*value))
      length += EscapedLength(*value);
    else
      length += (written[i] = WriterLiteral(*value))->size();
    ++i;
  }
  std::string out;
  out.reserve(length);
  out.append(head);
  i = 0;
  for (const auto& value : values) {
    if (i > 0) out.append(", ");
    if (!value)
      out.append("null");
    else if (written[i])
      out.append(*written[i]);
    else
      AppendEscaped(out, *value);
    ++i;
  }
  out.append(tail);
  return out;
}

std::string ScriptLiteral(const std::optional<std::string>& value) {
  return value ? jsonStringLiteral(*value) : std::string("null");
}

std::string EscapeForSingleQuotedJS(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

void QueuePageReply(MainQueue& mainQueue, std::weak_ptr<WebView> webView, std::string script,
                    WebView::EvaluationCompletion onEvaluated) {
  mainQueue.async([webView = std::move(webView), script = std::move(script),
                   onEvaluated = std::move(onEvaluated)]() mutable {
    if (auto view = webView.lock()) view->evaluateJavaScript(script, std::move(onEvaluated));
  });
}

}  // namespace kp
