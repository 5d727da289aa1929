// The "setWindowBackground" message.
#pragma once

#include <memory>

#include "Platform.h"
#include "ScriptMessageHandler.h"

namespace kp {

class SetWindowBackgroundHandler final : public ScriptMessageHandler {
 public:
  explicit SetWindowBackgroundHandler(const Platform& platform);
  void didReceiveScriptMessage(const ScriptValue& body) override;
  void setWindow(std::weak_ptr<Window> window) { window_ = std::move(window); }
  std::weak_ptr<Window> window() const { return window_; }

 private:
  Platform platform_;
  std::weak_ptr<Window> window_;
};

}  // namespace kp
