// The "resizeWindow" message: the three fixed window sizes.
#pragma once

#include <memory>
#include <string_view>

#include "Platform.h"
#include "ScriptMessageHandler.h"

namespace kp {

struct WindowSize {
  double width = 0, height = 0;
  bool operator==(const WindowSize&) const = default;
};

// The outer size the page's text selects, by exact comparison of the whole text.
WindowSize FixedWindowSizeFor(std::string_view text);

// `old` resized to `size` with its left and top edges kept (y grows upward,
// so the bottom edge moves).
WindowFrame TopAnchoredFrame(const WindowFrame& old, WindowSize size);

// Pins the window's minimum and maximum size to `size` and sets the new frame,
// redrawn and animated.
void ApplyFixedWindowSize(Window& window, WindowSize size);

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
