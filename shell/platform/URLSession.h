// The process-wide shared URL session.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kp {

// Answers are held in memory whole; past this many bytes once decoded (an
// answer sent compressed grows), a request fails like a transport error with
// kAnswerTooLargeError, and nothing more of it is kept.
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;  // 64 MiB
inline constexpr const char* kAnswerTooLargeError = "The answer is larger than 64 MiB once decoded";

struct URLRequest {
  std::string url;
  std::string method = "GET";
  // Sent in this order. A value holding CR or LF fails the request like a
  // transport error; it is never sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // Shared so that a large upload body is never copied on its way out.
  std::shared_ptr<const std::string> body;
  // Seconds the request may stay idle waiting for data.
  double timeoutSeconds = 60.0;
  // Bypass any local cache (the session keeps none anyway).
  bool ignoreLocalCache = false;
  // The bound on the decoded answer.
  size_t maxAnswerBytes = kMaxAnswerBytes;
};

struct URLResponse {
  // Set when the request failed before an HTTP response arrived (refused,
  // timed out, a scheme other than http/https, a bad header value, ...);
  // a readable description.
  std::optional<std::string> error;
  // The final response's status after redirects; 0 when there was none.
  long statusCode = 0;
  bool hasResponse = false;
  std::string body;
};

// Only http and https URLs are fetched, also after a redirect. Redirects are
// followed and the final status decides. dataTask() may be called from any
// thread and never waits; the completion runs exactly once on the session's
// own thread, never on the main thread.
class URLSession {
 public:
  URLSession() = default;
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;
  virtual ~URLSession() = default;

  using Completion = std::function<void(URLResponse response)>;
  virtual void dataTask(URLRequest request, Completion completion) = 0;
};

}  // namespace kp
