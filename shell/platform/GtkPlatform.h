// The GTK and WebKitGTK side of the window, application, alert and web view
// interfaces.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "AlertPresenter.h"
#include "WebView.h"
#include "Window.h"

namespace kp {

// The main window. Frames are in screen points with y growing upward from
// the bottom of the screen; X11's y-down coordinates are converted with the
// height of the screen, so keeping frame.y + frame.height keeps the top edge.
// Main thread only.
class GtkMainWindow final : public Window {
 public:
  // Takes a reference on `window`.
  explicit GtkMainWindow(GtkWindow* window);
  ~GtkMainWindow() override;

  GtkWindow* gtkWindow() const { return window_; }
  // The web view whose background is the content colour.
  void setContentView(WebKitWebView* view);

  WindowFrame frame() const override;
  void setMinSize(double width, double height) override;
  void setMaxSize(double width, double height) override;
  void setFrame(const WindowFrame& frame, bool display, bool animate) override;
  void setBackgroundColor(const RGBColor& color) override;
  void setContentBackgroundColor(const RGBColor& color) override;
  void makeKeyAndOrderFront() override;
  // Shown and not minimised.
  bool isVisible() const override;

  // Hides the window, keeping its place for the next show.
  void orderOut();

 private:
  static gboolean onStateChanged(GtkWidget*, GdkEventWindowState* event, gpointer self);

  void applyGeometryHints();
  int screenHeight() const;

  GtkWindow* window_;
  WebKitWebView* contentView_ = nullptr;  // weak: the window owns it
  GtkCssProvider* css_;
  int minWidth_ = 0, minHeight_ = 0, maxWidth_ = 0, maxHeight_ = 0;
  std::optional<std::pair<int, int>> hiddenPosition_;
  bool iconified_ = false;
};

// The application object: activation policy as the main window's taskbar
// and pager presence. Main thread only.
class GtkApplicationObject final : public Application {
 public:
  void setMainWindow(std::weak_ptr<GtkMainWindow> window) { window_ = std::move(window); }
  void setActivationPolicy(ActivationPolicy policy) override;
  void activateIgnoringOtherApps() override;
  ActivationPolicy activationPolicy() const { return policy_; }

 private:
  std::weak_ptr<GtkMainWindow> window_;
  ActivationPolicy policy_ = ActivationPolicy::Regular;
};

// Modal warning dialog with one "OK" button, run in a nested loop. Title and
// text are shown cut to kMaxAlertCharacters each, with at most a few marks on
// any one character: laying out more holds the main thread for seconds. The
// dialog stays within the monitor's work area; its text scrolls inside it.
// The application's shortcuts (Ctrl+Q) work while it is shown.
class GtkAlertPresenter final : public AlertPresenter {
 public:
  static constexpr std::size_t kMaxAlertCharacters = 10000;

  void runModal(const std::string& title, const std::string& message) override;
  // The process is quitting: the alert on screen ends as if dismissed, and
  // no further alert is shown, so the quit is not held by the user.
  void endForTermination();

 private:
  GtkWidget* current_ = nullptr;  // the dialog being run, if any
  bool terminating_ = false;
};

// A WebKitWebView as the handlers' WebView. Main thread only.
class WebKitPageView final : public WebView {
 public:
  // Takes a reference on `view`.
  explicit WebKitPageView(WebKitWebView* view);
  ~WebKitPageView() override;

  WebKitWebView* webKitView() const { return view_; }
  void evaluateJavaScript(const std::string& script,
                          EvaluationCompletion completion = nullptr) override;

 private:
  WebKitWebView* view_;
};

}  // namespace kp
