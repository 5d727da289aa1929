// Waiting for a condition in tests: a poll with an upper bound.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kp::test {

// Polls until done() holds or `bound` passes, `pause` between checks;
// whether it held. The bound guards a failing run; it is never an
// expectation of speed.
inline bool WaitFor(const std::function<bool()> &done,
                    std::chrono::steady_clock::duration bound = std::chrono::seconds(60),
                    std::chrono::milliseconds pause = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done())
      return true;
    std::this_thread::sleep_for(pause);
  }
  return done();
}

}  // namespace kp::test
