// Opening URLs through GIO with the application that handles their scheme.
#pragma once

#include "Workspace.h"

namespace kp {

// Must be used from the main thread (GIO's async launch completes on the
// main context). The deep-link completion runs on the main thread, later.
class GioWorkspace final : public Workspace {
 public:
  void openURL(const std::string& url, OpenCompletion completion) override;
  bool openURL(const std::string& url) override;
};

}  // namespace kp
