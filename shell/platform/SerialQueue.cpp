// A serial queue: one worker thread running closures in FIFO order.
#include "SerialQueue.h"

#include <utility>

#include "SignalStack.h"

namespace kp {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  // A closure that drops the last reference to its own queue cannot join itself.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else if (thread_.joinable())
    thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(work));
  }
  cv_.notify_one();
}

void SerialQueue::run() {
  UseAlternateSignalStack();  // a stack overflow here still leaves a crash report
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, and nothing left to run
    auto work = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // release what the closure captured outside the lock
    lock.lock();
  }
}

}  // namespace kp
