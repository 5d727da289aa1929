// Opening URLs with the application that handles their scheme.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kp {

// Called from the main thread.
class Workspace {
 public:
  Workspace() = default;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  virtual ~Workspace() = default;

  // Nothing on success, else the error's readable description. The completion
  // runs exactly once, on a thread of the workspace's choosing (possibly the
  // main thread, never inline inside openURL).
  using OpenCompletion = std::function<void(std::optional<std::string> error)>;

  virtual void openURL(const std::string& url, OpenCompletion completion) = 0;
  // The same open without a report; the outcome is not looked at.
  virtual bool openURL(const std::string& url) = 0;
};

}  // namespace kp
