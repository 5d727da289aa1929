// The "setWindowBackground" message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform.h"
#include "ScriptMessageHandler.h"

namespace kp {

// Reads a hexadecimal number at the start of `text`: skips white space and
// line breaks, takes an optional "0x"/"0X" when a hexadecimal digit follows it
// (otherwise the "0" alone is read), then the digits as far as they go.
// Nothing when no digit is found; a value beyond 32 bits gives 0xFFFFFFFF.
std::optional<std::uint32_t> ScanHexInt(std::string_view text);

// The colour of a "#rrggbb" text: at least 7 UTF-16 code units, the first one
// dropped whatever it is, then a hexadecimal scan whose bits 16-23, 8-15 and
// 0-7 give red, green and blue (over 255.0). Nothing when the text is too
// short or holds no digit there.
std::optional<RGBColor> WindowBackgroundColorFor(std::string_view text);

// Sets the colour on the window and on the content behind the page, reading
// the window afresh for each step.
void ApplyWindowBackgroundColor(const std::weak_ptr<Window>& window, const RGBColor& color);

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
