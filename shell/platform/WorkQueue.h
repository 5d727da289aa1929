// Background queues: the global worker pool and serial queues.
#pragma once

#include <functional>

namespace kp {

// A queue of closures run off the main thread. The global pool runs them
// concurrently and unordered; a serial queue runs them one at a time in FIFO
// order. async() may be called from any thread and never waits.
class WorkQueue {
 public:
  WorkQueue() = default;
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  virtual ~WorkQueue() = default;

  virtual void async(std::function<void()> work) = 0;
};

}  // namespace kp
