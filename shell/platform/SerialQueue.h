// A serial queue: one worker thread running closures in FIFO order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "WorkQueue.h"

namespace kp {

// async() from any thread never waits. Closures run one at a time, in the
// order queued, on the queue's own thread. The destructor runs what is still
// queued, then joins the thread.
class SerialQueue final : public WorkQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;

  void async(std::function<void()> work) override;
  const std::string& label() const { return label_; }

 private:
  void run();

  std::string label_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kp
