// The main queue: closures that must run on the GTK main thread.
#pragma once

#include <functional>

namespace kp {

// FIFO. Closures run one at a time on the main thread, in the order queued,
// also when queued from the main thread itself (never inline). A closure that
// runs a modal alert holds the queue until the alert is dismissed.
// async() may be called from any thread.
class MainQueue {
 public:
  MainQueue() = default;
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;
  virtual ~MainQueue() = default;

  virtual void async(std::function<void()> work) = 0;
};

}  // namespace kp
