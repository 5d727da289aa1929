// The "resizeWindow" message: the three fixed window sizes.
#pragma once

#include <memory>

#include "Platform.h"
#include "ScriptMessageHandler.h"

namespace kp {

class ResizeWindowHandler final : public ScriptMessageHandler {
 public:
  explicit ResizeWindowHandler(const Platform& platform);
  void didReceiveScriptMessage(const ScriptValue& body) override;
  void setWindow(std::weak_ptr<Window> window) { window_ = std::move(window); }
  std::weak_ptr<Window> window() const { return window_; }

 private:
  Platform platform_;
  std::weak_ptr<Window> window_;
};

}  // namespace kp
