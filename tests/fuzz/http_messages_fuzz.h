// One fuzz step over the "httpGet", "postToken" and "uploadPrintedFile"
// handlers, and the rules every reply to the page keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Fakes.h"
#include "HttpGetHandler.h"
#include "PostTokenHandler.h"
#include "UploadPrintedFileHandler.h"

namespace kp::test {

// The page's three reply functions, as a script calls them.
inline constexpr std::string_view kHttpGetReplyHead = "window.kolvane && window.kolvane._onHttpGetResponse(";
inline constexpr std::string_view kTokenReplyHead = "window.kolvane && window.kolvane._onTokenResponse(";
inline constexpr std::string_view kUploadReplyHead =
    "window.kolvane && typeof window.kolvane._onUploadResult === 'function' && window.kolvane._onUploadResult('";

// What one step sent to the page: the reply function of the handler that got
// the message, and every script the page was asked to evaluate.
struct HttpMessagesStep {
  std::string_view replyHead;
  std::vector<std::string> scripts;
};

// Reads `data` as: one selector byte (which handler, which kind of body, how
// the page's script evaluation ends), the message text up to the first
// "\xFF\x00", then the answer: two bytes of status, one byte choosing a
// transport error, and the answer's bytes. Sends the message, answers every
// request it made, and runs the main queue dry. Must never crash or throw.
inline HttpMessagesStep RunHttpMessagesOnce(const std::uint8_t* data, size_t size) {
  if (size == 0) return {};
  const std::uint8_t selector = data[0];
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = rest.find(std::string("\xFF\x00", 2));
  const std::string text = rest.substr(0, split);
  const std::string answer = split == std::string::npos ? std::string() : rest.substr(split + 2);

  FakePlatform fakes;
  auto webView = std::make_shared<FakeWebView>();
  if (selector & 0x80) webView->failWith = "TypeError: not a function";
  std::unique_ptr<ScriptMessageHandler> handler;
  HttpMessagesStep step;
  switch (selector % 3) {
    case 0: {
      auto h = std::make_unique<HttpGetHandler>(fakes.platform());
      h->setWebView(webView);
      handler = std::move(h);
      step.replyHead = kHttpGetReplyHead;
      break;
    }
    case 1: {
      auto h = std::make_unique<PostTokenHandler>(fakes.platform());
      h->setWebView(webView);
      handler = std::move(h);
      step.replyHead = kTokenReplyHead;
      break;
    }
    default: {
      auto h = std::make_unique<UploadPrintedFileHandler>(fakes.platform());
      h->setWebView(webView);
      handler = std::move(h);
      step.replyHead = kUploadReplyHead;
      break;
    }
  }

  switch ((selector / 3) % 5) {
    case 0:
    case 1:
      handler->didReceiveScriptMessage(ScriptValue::text(text));
      break;
    case 2:
      handler->didReceiveScriptMessage(ScriptValue::object({{"path", ScriptValue::text(text)}, {"url", ScriptValue::text(text)}}));
      break;
    case 3:
      handler->didReceiveScriptMessage(ScriptValue::number(static_cast<double>(text.size())));
      break;
    default:
      handler->didReceiveScriptMessage(ScriptValue());
      break;
  }

  URLResponse response;
  if (answer.size() >= 3 && (answer[2] & 1)) {
    response.error = answer.substr(3);
  } else {
    response.hasResponse = true;
    response.statusCode =
        answer.size() >= 2 ? static_cast<long>(static_cast<std::uint8_t>(answer[0]) << 8 | static_cast<std::uint8_t>(answer[1]))
                           : 200;
    response.body = answer.size() > 3 ? answer.substr(3) : std::string();
  }
  for (size_t i = 0; i < fakes.urlSession->completions.size(); ++i) fakes.urlSession->answer(i, response);
  fakes.mainQueue->drain();
  step.scripts = webView->scripts();
  return step;
}

// The text of a single-quoted script string literal's body, as the script
// engine reads it; nothing when the body would end the literal early or is no
// literal at all (a bare quotation mark or line break, a dangling or malformed
// escape).
inline std::optional<std::string> SingleQuotedScriptText(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\'' || c == '\n' || c == '\r') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    switch (body[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case '0': out += '\0'; break;
      case '\n': break;  // a line continuation
      case '\r':
        if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        break;
      case 'x':
      case 'u': {
        // One code unit in hex; a surrogate pair makes one character.
        const size_t digits = body[i] == 'x' ? 2 : 4;
        const auto unit = [&](size_t at) -> long {
          if (at + digits > body.size()) return -1;
          const std::string hex(body.substr(at, digits));
          return hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos ? std::stol(hex, nullptr, 16) : -1;
        };
        long code = unit(i + 1);
        if (code < 0) return std::nullopt;
        i += digits;
        if (code >= 0xD800 && code <= 0xDBFF && body.substr(i + 1, 2) == "\\u") {
          const long low = unit(i + 3);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;  // a lone surrogate reads as U+FFFD
        if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          out += static_cast<char>(0xC0 | code >> 6);
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
          out += static_cast<char>(0xE0 | code >> 12);
          out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | code >> 18);
          out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
          out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
          out += static_cast<char>(0x80 | (code & 0x3F));
        }
        break;
      }
      default: out += body[i]; break;  // \\ \' \" and the identity escapes
    }
  }
  return out;
}

// Why the replies of one step break the page's contract, or nothing. A message
// gets at most one reply; a reply is valid UTF-8 (the JSON writer checks it),
// and a call of the handler's own reply function whose arguments read back as
// JSON: for "httpGet" an id and then exactly one of response and error, for
// "postToken" exactly one of token answer and error (texts or null), for an
// upload one text that holds an object with the path and exactly one of
// "storagePath" and "error".
inline std::optional<std::string> ReplyFault(const HttpMessagesStep& step) {
  if (step.scripts.size() > 1) return std::to_string(step.scripts.size()) + " replies to one message";
  for (const std::string& script : step.scripts) {
    try {
      (void)nlohmann::json(script).dump();
    } catch (const nlohmann::json::exception&) {
      return "a reply that is not valid UTF-8";
    }
    const std::string_view s(script);
    const std::string_view head = step.replyHead;
    const std::string_view tail = head == kUploadReplyHead ? "')" : ")";
    if (s.size() < head.size() + tail.size() || s.substr(0, head.size()) != head ||
        s.substr(s.size() - tail.size()) != tail)
      return "not a call of the handler's reply function: " + script.substr(0, 200);
    const std::string_view body = s.substr(head.size(), s.size() - head.size() - tail.size());

    if (head == kUploadReplyHead) {
      const auto text = SingleQuotedScriptText(body);
      if (!text) return "an upload reply whose argument is not one string literal";
      const auto result = nlohmann::json::parse(*text, nullptr, /*allow_exceptions*/ false);
      if (!result.is_object() || !result.contains("path") || !result["path"].is_string())
        return "an upload reply without an object that names the path: " + text->substr(0, 200);
      const bool stored = result.contains("storagePath"), failed = result.contains("error");
      if (stored == failed || result.size() != 2 || (failed && !result["error"].is_string()))
        return "an upload reply with neither or both of storagePath and error: " + text->substr(0, 200);
      continue;
    }

    const auto arguments = nlohmann::json::parse("[" + std::string(body) + "]", nullptr, /*allow_exceptions*/ false);
    const size_t count = head == kHttpGetReplyHead ? 3 : 2;
    if (!arguments.is_array() || arguments.size() != count)
      return "a reply whose arguments are not " + std::to_string(count) + " JSON values: " + script.substr(0, 200);
    for (const auto& argument : arguments)
      if (!argument.is_string() && !argument.is_null())
        return "a reply argument that is neither a text nor null: " + script.substr(0, 200);
    if (head == kHttpGetReplyHead && !arguments[0].is_string()) return "an httpGet reply without its id";
    if (arguments[count - 2].is_null() == arguments[count - 1].is_null())
      return "a reply with neither or both of an answer and an error: " + script.substr(0, 200);
  }
  return std::nullopt;
}

}  // namespace kp::test
