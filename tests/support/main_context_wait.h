// Waiting on the GLib default main context in tests that drive it by hand.
#pragma once

#include <glib.h>

#include <chrono>
#include <thread>

namespace kp::test {

// Iterates the default context until `done` holds or the bound passes;
// whether it held. The bound guards a failing run, it is no expectation of
// speed.
template <class Pred>
bool RunUntil(Pred done, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kp::test
