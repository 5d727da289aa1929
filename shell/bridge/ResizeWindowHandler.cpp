// The "resizeWindow" message: one of three fixed sizes, top edge kept.
#include "ResizeWindowHandler.h"

namespace kp {

WindowSize FixedWindowSizeFor(std::string_view text) {
  if (text == "home-with-banner") return {514, 498};
  if (text == "home") return {514, 414};
  return {424, 414};
}

WindowFrame TopAnchoredFrame(const WindowFrame& old, WindowSize size) {
  return {old.x, old.y + old.height - size.height, size.width, size.height};
}

void ApplyFixedWindowSize(Window& window, WindowSize size) {
  const WindowFrame frame = TopAnchoredFrame(window.frame(), size);
  // Minimum equal to maximum: only this message changes the window's size.
  window.setMinSize(size.width, size.height);
  window.setMaxSize(size.width, size.height);
  window.setFrame(frame, /*display=*/true, /*animate=*/true);
}

ResizeWindowHandler::ResizeWindowHandler(const Platform& platform) : platform_(platform) {}

void ResizeWindowHandler::didReceiveScriptMessage(const ScriptValue& body) {
  const auto text = body.text();
  if (!text) return;  // only a text selects a size
  const WindowSize size = FixedWindowSizeFor(*text);
  platform_.mainQueue->async([window = window_, size] {  // weak: the window may be gone by then
    if (auto w = window.lock()) ApplyFixedWindowSize(*w, size);
  });
}

}  // namespace kp
