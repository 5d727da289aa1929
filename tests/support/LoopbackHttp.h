// HTTP servers on 127.0.0.1 for the URL-session and upload tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <zlib.h>

#include "LoopbackServing.h"
#include "URLSession.h"
#include "loopback_ports.h"

namespace kp::test {

// Requests reach loopback servers directly, whatever proxy the caller's
// environment names.
inline void ClearProxyEnvironment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(name);
}

// `count` bytes of `block` over and over, gzip-compressed.
inline std::string GzipRepeated(const std::string& block, size_t count) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  std::vector<char> buf(1 << 16);
  size_t left = count;
  do {
    const size_t n = std::min(left, block.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    z.avail_in = static_cast<uInt>(n);
    left -= n;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (left > 0);
  deflateEnd(&z);
  return out;
}

// The bytes in lower-case hex, as /bytes?hex= of the server below takes them.
inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// One request as the server parsed it.
struct SeenRequest {
  std::string method, path, body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// cpp-httplib on an ephemeral port of 127.0.0.1, with these routes:
//   /status/<n>         answers status n, body "status <n>"
//   /redirect?code=&to= answers a redirect of that code to `to`
//   /echo               answers 200 with the request body
//   /bytes?hex=         answers 200 with the bytes given in hex
//   /upload?status=&body= answers that status and body (default 200, {"path":"stored/1"})
//   /gzip?bytes=        answers 200 (GET and POST) with that many bytes of letters, sent
//                       gzip-compressed (Content-Encoding: gzip)
// Every request is recorded.
class LoopbackHttpServer {
 public:
  LoopbackHttpServer() {
    server_.set_payload_max_length(512ull << 20);
    server_.set_read_timeout(30, 0);
    // One request per connection, so that its few workers never sit idle on
    // a kept-alive connection while other clients wait.
    server_.set_keep_alive_max_count(1);
    server_.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = std::stoi(req.matches[1]);
      if (res.status != 204 && res.status != 304) res.set_content("status " + std::string(req.matches[1]), "text/plain");
    });
    auto redirect = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = req.has_param("code") ? std::stoi(req.get_param_value("code")) : 302;
      res.set_header("Location", req.get_param_value("to"));
    };
    server_.Get("/redirect", redirect);
    server_.Post("/redirect", redirect);
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(req.method + ":" + req.body, "application/octet-stream");
    };
    server_.Get("/echo", echo);
    server_.Post("/echo", echo);
    server_.Get("/bytes", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const std::string hex = req.get_param_value("hex");
      std::string bytes;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
      res.set_content(bytes, "application/json");
    });
    server_.Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
      const std::string body = req.has_param("body") ? req.get_param_value("body") : R"({"path":"stored/1"})";
      if (!body.empty()) res.set_content(body, "application/json");
    });
    auto gzip = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_header("Content-Encoding", "gzip");
      res.set_content(GzipLetters(std::stoull(req.get_param_value("bytes"))), "application/json");
    };
    server_.Get("/gzip", gzip);
    server_.Post("/gzip", gzip);
    serving_.emplace(server_);
  }

  int port() const { return serving_->port(); }

  // `count` bytes of "abc...xyz" over and over, as /gzip decodes to.
  static std::string Letters(size_t count) {
    std::string text(count, 'a');
    for (size_t i = 0; i < count; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
  }
  static std::string GzipLetters(size_t count) {
    return GzipRepeated(Letters(26 << 12), count);  // whole rounds of the alphabet
  }
  std::string url(const std::string& path) const { return serving_->base() + path; }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    requests_.push_back(SeenRequest{req.method, req.path, req.body, req.headers});
  }

  httplib::Server server_;
  std::optional<ServedOnLoopback> serving_;  // after server_: stops first
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;
};

// A listening socket on 127.0.0.1. With `answer` it accepts one connection,
// keeps the raw request bytes (head and Content-Length body) and answers 200
// with `answerBody`; without it never accepts, so a client connects (the
// kernel's backlog) and then waits forever for an answer.
class RawHttpServer {
 public:
  explicit RawHttpServer(bool answer, std::string answerBody = "ok") : answerBody_(std::move(answerBody)) {
    fd_ = ListenOnLoopback(8, &port_);
    if (answer) thread_ = std::thread([this] { serveOne(); });
  }
  ~RawHttpServer() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Without `answer`: waits, bounded, until a client's connection sits in
  // the backlog; whether one came.
  bool waitForConnection() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 30000) > 0;
  }
  // The raw request, once the one connection has been served.
  std::string raw() {
    if (thread_.joinable()) thread_.join();
    return raw_;
  }

 private:
  void serveOne() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return;
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string data;
    char buf[65536];
    size_t want = std::string::npos;
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 30000) <= 0) break;
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      const size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        want = end + 4;
        const size_t cl = data.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) want += std::stoul(data.substr(cl + 16));
      }
      if (want != std::string::npos && data.size() >= want) break;
    }
    raw_ = data;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answerBody_.size()) +
                              "\r\nConnection: close\r\n\r\n" + answerBody_;
    (void)!write(c, reply.data(), reply.size());
    close(c);
  }

  std::string answerBody_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string raw_;
};

}  // namespace kp::test
