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
#include <zlib.h>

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

#include "CurlURLSession.h"
#include "HttpGetHandler.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- child mode: one "httpGet" through the handler ---------------------------

class BlockingMainQueue final : public kp::MainQueue {
 public:
  void async(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    cv_.notify_all();
  }
  std::function<void()> next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !queue_.empty(); });
    auto f = std::move(queue_.front());
    queue_.pop_front();
    return f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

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
  kp::Platform platform;
  platform.mainQueue = mainQueue;
  platform.urlSession = std::make_shared<kp::CurlURLSession>();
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

// `decoded` bytes of JSON-like text, gzip-compressed.
std::string GzipOf(size_t decoded) {
  std::string block;
  while (block.size() < (1u << 20)) block += "{\"n\":1234567890,\"s\":\"abc\\\"def\"},";
  block.resize(1u << 20);
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  std::vector<unsigned char> buf(1u << 16);
  size_t left = decoded;
  do {
    const size_t n = std::min(left, block.size());
    z.next_in = reinterpret_cast<Bytef*>(block.data());
    z.avail_in = static_cast<uInt>(n);
    left -= n;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (left > 0);
  deflateEnd(&z);
  return out;
}

// Answers every request with the current body; one connection at a time.
class GzipServer {
 public:
  GzipServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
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

struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  int status = -1;
  std::string line;  // the child's one line
};

Run Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return {};
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  Run r;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.line.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.maxRssKiB = usage.ru_maxrss;
  r.status = status;
  while (!r.line.empty() && r.line.back() == '\n') r.line.pop_back();
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
      std::sscanf(r.line.c_str(), "%lf %lf %zu %127[^\n]", &reply, &main, &scriptBytes, ending);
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
