// Reading one pixel of an X display, for tests that check what is painted.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace kp::e2e {

// The pixel at (x, y) of the root window of `display` as red, green, blue
// (0-255); nothing when the display or the image cannot be read.
std::optional<std::array<int, 3>> ScreenPixel(const std::string& display, int x, int y);

}  // namespace kp::e2e
