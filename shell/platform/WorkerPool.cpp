// The global concurrent queue: a pool of worker threads that grows when busy.
#include "WorkerPool.h"

#include <utility>

#include "SignalStack.h"

namespace kp {

WorkerPool::WorkerPool(unsigned minThreads) {
  std::lock_guard lock(mu_);
  for (unsigned i = 0; i < minThreads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  }
}

void WorkerPool::async(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(work));
    // Each queued closure needs a thread of its own that is waiting now; a
    // closure may hold its thread for the whole run (the printer service
    // does), so when none is free a new one is started instead of waiting.
    if (pending_.size() > idle_) {
      threads_.emplace_back([this] { run(); });
      return;
    }
  }
  cv_.notify_one();
}

WorkerPool& WorkerPool::global() {
  // Never destroyed: workers may still run at exit.
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

void WorkerPool::run() {
  UseAlternateSignalStack();  // a stack overflow here still leaves a crash report
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    --idle_;
    if (pending_.empty()) return;  // stopping, and nothing left to run
    auto work = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    work();
    work = nullptr;
    lock.lock();
  }
}

}  // namespace kp
