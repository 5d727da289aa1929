// Reading one pixel of an X display through Xlib (kept apart: Xlib's macros
// clash with C++ test headers).
#include "ScreenPixel.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kp::e2e {

namespace {

// A channel scaled to 0-255 from its place in the pixel.
int Channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  while (!(mask & 1)) {
    mask >>= 1;
    pixel >>= 1;
  }
  return static_cast<int>((pixel & mask) * 255 / mask);
}

}  // namespace

std::optional<std::array<int, 3>> ScreenPixel(const std::string& display, int x, int y) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return std::nullopt;
  std::optional<std::array<int, 3>> rgb;
  if (XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap)) {
    const unsigned long p = XGetPixel(img, 0, 0);
    rgb = std::array<int, 3>{Channel(p, img->red_mask), Channel(p, img->green_mask), Channel(p, img->blue_mask)};
    XDestroyImage(img);
  }
  XCloseDisplay(dpy);
  return rgb;
}

}  // namespace kp::e2e
