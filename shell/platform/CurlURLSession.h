// The shared URL session on libcurl: one multi handle driven by its own thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "URLSession.h"

namespace kp {

// Every request of the process goes through one libcurl multi handle on one
// thread of the session's own; completions run on that thread, one at a time.
// Redirects are followed (the final status decides); only http and https are
// fetched, also after a redirect. A request fails with a readable error, like
// a transport error, when:
//   - its URL has no http or https scheme or does not parse;
//   - a header name or value holds CR, LF or NUL (nothing is sent);
//   - it stays idle, with no byte sent or received, for `timeoutSeconds`
//     (counted in whole seconds, rounded up);
//   - the connection cannot be made (also bounded by `timeoutSeconds`);
//   - its answer, decoded (gzip, deflate, ... are asked for and decoded),
//     grows past `maxAnswerBytes`: kAnswerTooLargeError, and the transfer
//     stops there. The answer's buffer never grows past that bound.
// No response cache, no cookie store. The body is sent straight from the
// request's shared buffer, which the session holds until the completion ran.
//
// Destruction stops the thread: transfers still running are dropped without
// their completions. dataTask() after that point is ignored.
class CurlURLSession final : public URLSession {
 public:
  CurlURLSession();
  ~CurlURLSession() override;

  void dataTask(URLRequest request, Completion completion) override;

  // The process-wide session, created on first use and stopped at exit.
  static std::shared_ptr<CurlURLSession> shared();

 private:
  struct Transfer;
  // curl's write callback: appends to the transfer's answer within its bound.
  static size_t appendReceived(char* data, size_t size, size_t count, void* transfer);
  void run();
  void startTransfer(std::unique_ptr<Transfer> transfer);
  void finishTransfer(Transfer* transfer, int curlCode);

  void* multi_ = nullptr;  // CURLM*, touched only by the session thread
  // Transfers added to the multi handle; session thread only.
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> active_;
  std::mutex mu_;
  std::condition_variable cv_;  // used only when the multi handle is missing
  std::deque<std::unique_ptr<Transfer>> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kp
