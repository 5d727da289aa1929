// A cpp-httplib server of a test, served on an ephemeral port of 127.0.0.1.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "wait_for.h"

namespace kp::test {

// Binds the configured `server` and serves it on its own thread until the
// object goes away; once constructed, it answers. port() is 0 when nothing
// could be bound.
class ServedOnLoopback {
 public:
  explicit ServedOnLoopback(httplib::Server& server) : server_(server) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    WaitFor([this] { return server_.is_running(); }, std::chrono::seconds(30), std::chrono::milliseconds(1));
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

}  // namespace kp::test
