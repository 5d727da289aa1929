// The main window and the application object, as the handlers see them.
#pragma once

namespace kp {

// The window's outer rectangle in screen points, origin at the bottom left of
// the screen and y growing upward (the GTK implementation converts from X11).
struct WindowFrame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowFrame&) const = default;
};

struct RGBColor {
  double red = 0, green = 0, blue = 0, alpha = 1.0;
  bool operator==(const RGBColor&) const = default;
};

// Main thread only; held through std::weak_ptr by the window handlers.
class Window {
 public:
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  virtual ~Window() = default;

  virtual WindowFrame frame() const = 0;
  virtual void setMinSize(double width, double height) = 0;
  virtual void setMaxSize(double width, double height) = 0;
  virtual void setFrame(const WindowFrame& frame, bool display, bool animate) = 0;
  virtual void setBackgroundColor(const RGBColor& color) = 0;
  // The colour of the content behind the page (the layer of the content view).
  virtual void setContentBackgroundColor(const RGBColor& color) = 0;
  // Shows the window when hidden, makes it the key window, raises it.
  virtual void makeKeyAndOrderFront() = 0;
  virtual bool isVisible() const = 0;
};

enum class ActivationPolicy { Regular = 0, Accessory = 1 };

// The application object. Main thread only.
class Application {
 public:
  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  virtual ~Application() = default;

  // Regular: the main window shows in the taskbar and window switcher;
  // accessory: it does not.
  virtual void setActivationPolicy(ActivationPolicy policy) = 0;
  virtual void activateIgnoringOtherApps() = 0;
};

}  // namespace kp
