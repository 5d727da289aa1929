// Modal alerts.
#pragma once

#include <string>

namespace kp {

// Main thread only, from inside a main-queue closure: runModal shows a modal
// warning alert with one "OK" button and returns when the user dismisses it;
// the main queue runs nothing else meanwhile.
class AlertPresenter {
 public:
  AlertPresenter() = default;
  AlertPresenter(const AlertPresenter&) = delete;
  AlertPresenter& operator=(const AlertPresenter&) = delete;
  virtual ~AlertPresenter() = default;

  virtual void runModal(const std::string& title, const std::string& message) = 0;
};

}  // namespace kp
