// The global concurrent queue: a small pool of worker threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "WorkQueue.h"

namespace kp {

// Closures run concurrently on the pool's threads, in no promised order.
// A closure may occupy its thread for long (the printer service does for the
// whole run); the pool grows a thread when every thread is busy, so queued
// work never waits behind such a closure.
class WorkerPool final : public WorkQueue {
 public:
  explicit WorkerPool(unsigned minThreads = 4);
  ~WorkerPool() override;

  void async(std::function<void()> work) override;

  // The process-wide pool (the "global concurrent queue"), never destroyed.
  static WorkerPool& global();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> pending_;
  std::vector<std::thread> threads_;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kp
