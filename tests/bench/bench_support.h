// What the benchmarks share: a main queue drained by hand and the platform of
// a child run around it, one run of a child process with its wall time and
// peak memory, and medians.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CurlURLSession.h"
#include "MainQueue.h"
#include "Platform.h"

namespace kp::bench {

// The main queue of a child run: closures wait until the run takes them.
class BlockingMainQueue final : public MainQueue {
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

// The platform of a child run: `mainQueue` for the main queue, and a real
// URL session.
inline Platform ChildPlatform(const std::shared_ptr<BlockingMainQueue>& mainQueue) {
  Platform platform;
  platform.mainQueue = mainQueue;
  platform.urlSession = std::make_shared<CurlURLSession>();
  return platform;
}

struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  int status = -1;
  std::string output;  // the child's standard output
};

// Runs `argv` (found on PATH) to its end: wall time, peak resident memory
// (wait4's ru_maxrss) and what it wrote to standard output.
inline Run Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  Run r;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.maxRssKiB = usage.ru_maxrss;
  r.status = status;
  return r;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace kp::bench
