// One fuzz step over the "httpGet", "postToken" and "uploadPrintedFile" handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Fakes.h"
#include "HttpGetHandler.h"
#include "PostTokenHandler.h"
#include "UploadPrintedFileHandler.h"

namespace kp::test {

// Reads `data` as: one selector byte (which handler, which kind of body, how
// the page's script evaluation ends), the message text up to the first
// "\xFF\x00", then the answer: two bytes of status, one byte choosing a
// transport error, and the answer's bytes. Sends the message, answers every
// request it made, and runs the main queue dry. Must never crash or throw.
inline void RunHttpMessagesOnce(const std::uint8_t* data, size_t size) {
  if (size == 0) return;
  const std::uint8_t selector = data[0];
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = rest.find(std::string("\xFF\x00", 2));
  const std::string text = rest.substr(0, split);
  const std::string answer = split == std::string::npos ? std::string() : rest.substr(split + 2);

  FakePlatform fakes;
  auto webView = std::make_shared<FakeWebView>();
  if (selector & 0x80) webView->failWith = "TypeError: not a function";
  std::unique_ptr<ScriptMessageHandler> handler;
  switch (selector % 3) {
    case 0: {
      auto h = std::make_unique<HttpGetHandler>(fakes.platform());
      h->setWebView(webView);
      handler = std::move(h);
      break;
    }
    case 1: {
      auto h = std::make_unique<PostTokenHandler>(fakes.platform());
      h->setWebView(webView);
      handler = std::move(h);
      break;
    }
    default: {
      auto h = std::make_unique<UploadPrintedFileHandler>(fakes.platform());
      h->setWebView(webView);
      handler = std::move(h);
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
}

}  // namespace kp::test
