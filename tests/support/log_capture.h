// The application log's lines, captured for one scope.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AppLog.h"

namespace kp::test {

// Captures the application log's lines (from any thread) while alive.
class LogCapture {
 public:
  LogCapture() {
    SetAppLogObserverForTesting([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { SetAppLogObserverForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // The lines so far, leaving none.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kp::test
