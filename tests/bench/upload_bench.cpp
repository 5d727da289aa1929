// Benchmark: uploads of 1, 50 and 150 MiB through the upload handler beside `curl -F`.
//
// Not a test. Starts a discarding HTTP sink on loopback, then for each size
// runs, several times each, (a) this program in its child mode, which sends
// one "uploadPrintedFile" message through the real handler and the libcurl
// session and waits for the reply, and (b) `curl -F` posting the same file to
// the same sink. Each run is its own process, so wall time and peak resident
// memory (wait4's ru_maxrss) are per run. Prints the medians.
//
//   upload_bench [repetitions]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "LoopbackHttp.h"
#include "UploadPrintedFileHandler.h"
#include "bench_support.h"

namespace {

using kp::bench::BlockingMainQueue;
using kp::bench::Median;
using kp::bench::Run;
using kp::bench::Spawn;

// ---- child mode: one upload through the handler ----------------------------

class RecordingWebView final : public kp::WebView {
 public:
  void evaluateJavaScript(const std::string& script, EvaluationCompletion) override { scripts.push_back(script); }
  std::vector<std::string> scripts;
};

int UploadOnce(const std::string& path, const std::string& url) {
  auto mainQueue = std::make_shared<BlockingMainQueue>();
  const kp::Platform platform = kp::bench::ChildPlatform(mainQueue);
  auto view = std::make_shared<RecordingWebView>();
  kp::UploadPrintedFileHandler handler(platform);
  handler.setWebView(view);
  handler.didReceiveScriptMessage(kp::ScriptValue::text(
      nlohmann::json({{"path", path}, {"token", "bench"}, {"endpoint", url}}).dump()));
  while (view->scripts.empty()) mainQueue->next()();
  const bool ok = view->scripts[0].find("storagePath") != std::string::npos;
  if (!ok) std::fprintf(stderr, "upload failed: %s\n", view->scripts[0].c_str());
  return ok ? 0 : 1;
}

// ---- the sink --------------------------------------------------------------

// Reads each request's head and Content-Length bytes, discards them and
// answers 200 with a small JSON body. One connection at a time.
class Sink {
 public:
  Sink() {
    fd_ = kp::test::ListenOnLoopback(16, &port_);
    thread_ = std::thread([this] { run(); });
  }
  ~Sink() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }

 private:
  void run() {
    std::vector<char> buf(1 << 20);
    while (!stop_) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      size_t want = 0, got = 0;
      bool inBody = false;
      for (;;) {
        const ssize_t n = read(c, buf.data(), buf.size());
        if (n <= 0) break;
        if (!inBody) {
          head.append(buf.data(), static_cast<size_t>(n));
          const size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          std::string lower = head.substr(0, end);
          std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
          const size_t cl = lower.find("content-length:");
          want = cl == std::string::npos ? 0 : std::stoull(lower.substr(cl + 15));
          if (lower.find("expect: 100-continue") != std::string::npos) {
            const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)!write(c, cont, sizeof cont - 1);
          }
          got = head.size() - (end + 4);
          inBody = true;
        } else {
          got += static_cast<size_t>(n);
        }
        if (got >= want) break;
      }
      const char reply[] =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
          "{\"path\":\"bench\"}\n";
      (void)!write(c, reply, sizeof reply - 1);
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- the parent ------------------------------------------------------------

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--upload-once") == 0) return UploadOnce(argv[2], argv[3]);
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(name);
  char tmpl[] = "/tmp/kp-upload-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  setenv("KOLVANE_OUTPUT_DIR", root.c_str(), 1);
  Sink sink;

  std::printf("%-8s %-6s %10s %12s %14s\n", "size", "client", "time (s)", "peak (MiB)", "peak/size");
  std::mt19937_64 rng(1);
  for (const int mib : {1, 50, 150}) {
    const std::string path = root + "/bench-" + std::to_string(mib) + ".pdf";
    {
      std::vector<std::uint64_t> block((1 << 20) / 8);
      std::ofstream out(path, std::ios::binary);
      for (int i = 0; i < mib; ++i) {
        for (auto& w : block) w = rng();
        out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
      }
    }
    const std::string self = "/proc/self/exe";
    const std::string exe = std::filesystem::read_symlink(self);
    struct Client {
      const char* name;
      std::vector<std::string> argv;
    } clients[] = {
        {"ours", {exe, "--upload-once", path, sink.url()}},
        {"curl", {"curl", "-sS", "-o", "/dev/null", "-H", "Authorization: Bearer bench", "-F",
                  "file=@" + path + ";type=application/pdf", sink.url()}},
    };
    // Alternating runs, so that both clients see the same machine load.
    std::vector<double> secs[2], rss[2];
    for (int i = 0; i < repetitions; ++i) {
      for (int k = 0; k < 2; ++k) {
        const Run r = Spawn(clients[k].argv);
        if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
          std::fprintf(stderr, "%s failed for %d MiB\n", clients[k].name, mib);
          return 1;
        }
        secs[k].push_back(r.seconds);
        rss[k].push_back(r.maxRssKiB / 1024.0);
      }
    }
    double times[2];
    for (int k = 0; k < 2; ++k) {
      times[k] = Median(secs[k]);
      std::printf("%3d MiB  %-6s %10.3f %12.1f %14.2f\n", mib, clients[k].name, times[k], Median(rss[k]),
                  Median(rss[k]) / mib);
    }
    std::printf("%3d MiB  ours/curl time: %.2f\n", mib, times[0] / times[1]);
    std::filesystem::remove(path);
  }
  std::filesystem::remove_all(root);
  return 0;
}
