// Benchmark: "httpGet" answers sent gzip-compressed, decoded by the session.
//
// Not a test. Starts an HTTP server on loopback that answers every GET with a
// gzip body of a chosen decoded size (Content-Encoding: gzip), then for each
// size runs this program in its child mode, several times: one "httpGet"
// message through the real handler and the libcurl session, waiting for the
// reply script. Each run is its own process, so wall time and peak resident
// memory (wait4's ru_maxrss) are per run. Prints the medians, the time the
// reply's main-queue step took and how the request ended.
//
//   http_answer_bench [repetitions] [decoded MiB ...]   (default 16 48 256 1000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "HttpGetHandler.h"
#include "LoopbackHttp.h"
#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using kp::bench::BlockingMainQueue;
using kp::bench::Median;
using kp::bench::Run;
using kp::bench::Spawn;

// ---- child mode: one "httpGet" through the handler ---------------------------

// Keeps only what the bench prints: the script's size and how it ends.
class RecordingWebView final : public kp::WebView {
 public:
  void evaluateJavaScript(const std::string& script, EvaluationCompletion) override {
    size = script.size();
    ending = script.substr(script.size() > 60 ? script.size() - 60 : 0);
    done = true;
  }
  bool done = false;
  size_t size = 0;
  std::string ending;
};

int GetOnce(const std::string& url) {
  auto mainQueue = std::make_shared<BlockingMainQueue>();
  const kp::Platform platform = kp::bench::ChildPlatform(mainQueue);
  auto view = std::make_shared<RecordingWebView>();
  kp::HttpGetHandler handler(platform);
  handler.setWebView(view);
  const auto start = Clock::now();
  handler.didReceiveScriptMessage(kp::ScriptValue::text(nlohmann::json({{"id", "b"}, {"url", url}}).dump()));
  double mainSeconds = 0;
  while (!view->done) {
    auto step = mainQueue->next();
    const auto before = Clock::now();
    step();
    mainSeconds += std::chrono::duration<double>(Clock::now() - before).count();
  }
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  // One line for the parent: reply seconds, main-queue seconds, script bytes, ending.
  std::printf("%.3f %.3f %zu %s\n", total, mainSeconds, view->size, view->ending.c_str());
  return 0;
}

// ---- the server --------------------------------------------------------------

// `decoded` bytes of JSON-like text (quotes and backslashes included, so
// the reply escapes some), gzip-compressed.
std::string GzipOf(size_t decoded) {
  std::string block;
  while (block.size() < (1u << 20)) block += "{\"n\":1234567890,\"s\":\"abc\\\"def\"},";
  block.resize(1u << 20);
  return kp::test::GzipRepeated(block, decoded);
}

// Answers every request with the current body; one connection at a time.
class GzipServer {
 public:
  GzipServer() {
    fd_ = kp::test::ListenOnLoopback(16, &port_);
    thread_ = std::thread([this] { run(); });
  }
  ~GzipServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  void setBody(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/answer"; }

 private:
  void run() {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::lock_guard lock(mu_);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                                "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
      std::string all = reply + body_;
      for (size_t at = 0; at < all.size();) {
        const ssize_t n = send(c, all.data() + at, all.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;  // the client gave up
        at += static_cast<size_t>(n);
      }
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string body_;
};

// ---- the parent --------------------------------------------------------------

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--get-once") == 0) return GetOnce(argv[2]);
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {16, 48, 256, 1000};

  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(name);
  GzipServer server;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe");

  std::printf("%-9s %9s %10s %10s %12s %11s  %s\n", "decoded", "on wire", "reply (s)", "main (s)", "peak (MiB)",
              "script (MiB)", "ends with");
  for (const int mib : sizes) {
    const std::string body = GzipOf(static_cast<size_t>(mib) << 20);
    server.setBody(body);
    std::vector<double> secs, mains, rss;
    std::string line;
    double scriptMiB = 0;
    for (int i = 0; i < repetitions; ++i) {
      const Run r = Spawn({exe, "--get-once", server.url()});
      if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
        std::fprintf(stderr, "run failed for %d MiB (status %d)\n", mib, r.status);
        return 1;
      }
      double reply = 0, main = 0;
      size_t scriptBytes = 0;
      char ending[128] = "";
      std::string line1 = r.output;
      while (!line1.empty() && line1.back() == '\n') line1.pop_back();
      std::sscanf(line1.c_str(), "%lf %lf %zu %127[^\n]", &reply, &main, &scriptBytes, ending);
      secs.push_back(reply);
      mains.push_back(main);
      rss.push_back(r.maxRssKiB / 1024.0);
      scriptMiB = scriptBytes / 1048576.0;
      line = ending;
    }
    std::printf("%5d MiB %7.2f KiB %10.3f %10.3f %12.1f %11.1f  %s\n", mib, body.size() / 1024.0, Median(secs),
                Median(mains), Median(rss), scriptMiB, line.substr(line.size() > 40 ? line.size() - 40 : 0).c_str());
  }
  return 0;
}
