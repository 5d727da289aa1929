// The shared URL session on libcurl: one multi handle driven by its own thread.
#include "CurlURLSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "SignalStack.h"

namespace kp {

namespace {

constexpr const char* kFetchedProtocols = "http,https";
constexpr long kMaxRedirects = 16;
constexpr size_t kLargeBody = 4u << 20;
constexpr long kLargeUploadBuffer = 1L << 20;

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header text that could end the header line early is never handed to curl.
bool HoldsLineBreakOrNul(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// Refuses anything but an absolute http or https URL before curl sees it: curl
// itself would guess "http://" for a bare host name.
std::optional<std::string> CheckURL(const std::string& url) {
  if (url.find('\0') != std::string::npos) return "Bad URL: the URL holds a NUL byte";
  CURLU* u = curl_url();
  if (!u) return "Out of memory";
  std::optional<std::string> failure;
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    failure = std::string("Bad URL: ") + curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme ||
        (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0))
      failure = "Unsupported URL: only http and https URLs are fetched";
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return failure;
}

}  // namespace

// One request from dataTask() to its completion. Owned by the session thread
// once started; the easy handle points back to it through CURLOPT_PRIVATE.
struct CurlURLSession::Transfer {
  URLRequest request;
  Completion completion;
  std::optional<std::string> failure;  // refused before it reached curl
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string received;
  bool answerTooLarge = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

// Keeps the decoded answer within its bound; a short count makes curl stop
// the transfer with a write error.
size_t CurlURLSession::appendReceived(char* data, size_t size, size_t count, void* transfer) {
  auto* t = static_cast<Transfer*>(transfer);
  std::string& received = t->received;
  const size_t n = size * count;
  const size_t bound = t->request.maxAnswerBytes;
  if (n > bound - std::min(bound, received.size())) {
    t->answerTooLarge = true;
    return 0;
  }
  if (received.size() + n > received.capacity()) {
    // The announced length first (exact for an answer sent as it is), then
    // doubling, but never past the bound.
    size_t want = std::max(received.size() + n, received.capacity() * 2);
    curl_off_t announced = -1;
    if (received.empty() && curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0)
      want = std::max(received.size() + n, static_cast<size_t>(announced));
    received.reserve(std::min(want, bound));
  }
  received.append(data, n);
  return n;
}

CurlURLSession::CurlURLSession() {
  GlobalInitOnce();
  multi_ = curl_multi_init();
  thread_ = std::thread([this] { run(); });
}

CurlURLSession::~CurlURLSession() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  if (thread_.joinable()) {
    // A completion that calls exit() never returns to the loop: leave
    // everything as it is rather than wait for our own thread.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
      return;
    }
    thread_.join();
  }
  // The thread removed and freed its transfers; requests never started go too.
  incoming_.clear();
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

std::shared_ptr<CurlURLSession> CurlURLSession::shared() {
  // Destroyed with the other statics at exit, which stops and joins the thread.
  static const std::shared_ptr<CurlURLSession> session = std::make_shared<CurlURLSession>();
  return session;
}

void CurlURLSession::dataTask(URLRequest request, Completion completion) {
  auto transfer = std::make_unique<Transfer>();
  transfer->failure = CheckURL(request.url);
  if (!transfer->failure) {
    for (const auto& [name, value] : request.headers) {
      if (name.empty() || HoldsLineBreakOrNul(name) || HoldsLineBreakOrNul(value) ||
          name.find(':') != std::string::npos) {
        // The value is not quoted: it may be a secret.
        transfer->failure = "Invalid header: the name or value of \"" +
                            (HoldsLineBreakOrNul(name) ? std::string("(unprintable)") : name) +
                            "\" holds a line break or a NUL byte and was not sent";
        break;
      }
    }
  }
  transfer->request = std::move(request);
  transfer->completion = std::move(completion);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    incoming_.push_back(std::move(transfer));
  }
  cv_.notify_all();
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void CurlURLSession::startTransfer(std::unique_ptr<Transfer> t) {
  CURLM* multi = static_cast<CURLM*>(multi_);
  if (!multi) t->failure = "The URL session could not be created";
  if (!t->failure) {
    t->easy = curl_easy_init();
    if (!t->easy) t->failure = "Out of memory";
  }
  if (t->failure) {
    URLResponse response;
    response.error = std::move(t->failure);
    if (t->completion) t->completion(std::move(response));
    return;
  }

  CURL* e = t->easy;
  const URLRequest& r = t->request;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kFetchedProtocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, kFetchedProtocols);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Stopping the session must not wait for a name lookup still running.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, appendReceived);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode

  // Idle means less than one byte a second over the whole timeout, sent or
  // received; curl counts it in whole seconds.
  const double timeout = std::isfinite(r.timeoutSeconds) && r.timeoutSeconds > 0 ? r.timeoutSeconds : 60.0;
  const long idleSeconds = std::max(1L, static_cast<long>(std::ceil(std::min(timeout, 86400.0))));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, idleSeconds);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, idleSeconds);

  if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    static const std::string kEmpty;
    const std::string& body = r.body ? *r.body : kEmpty;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    // Large bodies go out in fewer, larger writes.
    if (body.size() > kLargeBody) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadBuffer);
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  for (const auto& [name, value] : r.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(t->headers, line.c_str());
    if (next) t->headers = next;
  }
  // No "Expect: 100-continue" round trip before a large body.
  if (curl_slist* next = curl_slist_append(t->headers, "Expect:")) t->headers = next;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  if (curl_multi_add_handle(multi, e) != CURLM_OK) {
    URLResponse response;
    response.error = "The request could not be started";
    if (t->completion) t->completion(std::move(response));
    return;
  }
  Transfer* key = t.get();
  active_.emplace(key, std::move(t));
}

void CurlURLSession::finishTransfer(Transfer* key, int code) {
  auto found = active_.find(key);
  if (found == active_.end()) return;
  std::unique_ptr<Transfer> t = std::move(found->second);
  active_.erase(found);
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), t->easy);

  URLResponse response;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_WRITE_ERROR && t->answerTooLarge) {
    response.error = kAnswerTooLargeError;
  } else if (code != CURLE_OK) {
    // curl's detailed message when it left one, else the code's own text.
    std::string text = t->errorBuffer[0] != '\0' ? t->errorBuffer : curl_easy_strerror(static_cast<CURLcode>(code));
    if (code == CURLE_OPERATION_TIMEDOUT) text = "The request timed out: " + text;
    response.error = std::move(text);
  } else if (status == 0) {
    response.error = "No HTTP response was received";
  } else {
    response.statusCode = status;
    response.hasResponse = true;
    response.body = std::move(t->received);
  }
  // Drop the handle and the body before the completion runs: a large upload
  // body is freed as early as possible.
  Completion completion = std::move(t->completion);
  t.reset();
  if (completion) completion(std::move(response));
}

void CurlURLSession::run() {
  UseAlternateSignalStack();  // a stack overflow here still leaves a crash report
  CURLM* multi = static_cast<CURLM*>(multi_);
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> starting;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      starting.swap(incoming_);
    }
    for (auto& t : starting) startTransfer(std::move(t));
    if (!multi) {
      // Without a multi handle every request fails in startTransfer; wait for more.
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !incoming_.empty(); });
      continue;
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      const int code = msg->data.result;
      finishTransfer(t, code);
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }

  // Stopping: drop what is still in flight, without completions.
  for (auto& [key, t] : active_) curl_multi_remove_handle(multi, t->easy);
  active_.clear();
}

}  // namespace kp
