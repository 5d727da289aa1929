// A cpp-httplib server of a test, served on an ephemeral port of 127.0.0.1.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace kp::e2e {

// Binds the configured `server` and serves it on its own thread until the
// object goes away. port() is 0 when nothing could be bound.
class ServedOnLoopback {
 public:
  explicit ServedOnLoopback(httplib::Server& server) : server_(server) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ServedOnLoopback() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ServedOnLoopback(const ServedOnLoopback&) = delete;
  ServedOnLoopback& operator=(const ServedOnLoopback&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kp::e2e
