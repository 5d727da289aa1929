// KolvanePrintAppDelegate: the launch, the window and application events,
// and inbound links.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "GtkMainQueue.h"
#include "GtkPlatform.h"
#include "PageGuard.h"
#include "Platform.h"
#include "ScriptMessageHandler.h"

namespace kp {

// Lives for the whole process (main keeps it until the event loop ends).
// Every method runs on the main thread.
class KolvanePrintAppDelegate {
 public:
  KolvanePrintAppDelegate() = default;
  ~KolvanePrintAppDelegate();
  KolvanePrintAppDelegate(const KolvanePrintAppDelegate&) = delete;
  KolvanePrintAppDelegate& operator=(const KolvanePrintAppDelegate&) = delete;

  // Builds the whole shell once: log, environment, crash reporter, window,
  // web view and bridge, page, then the printer service on a worker.
  void applicationDidFinishLaunching(GtkApplication* application);
  // Links handed to the program: each "kolvaneprinter" link goes to the page.
  void applicationOpenURLs(const std::vector<std::string>& urls);
  void windowWillClose();
  void windowDidBecomeKey();
  // The program was started again; `hasVisibleWindows` says whether the
  // window is shown. Always answers true.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  void applicationWillTerminate();
  // A quit was asked for (Ctrl+Q, SIGTERM, SIGINT): an alert on screen would
  // hold the main loop in its own, so it ends first.
  void applicationWillQuit();
  bool applicationSupportsSecureRestorableState() const { return true; }

  std::shared_ptr<GtkMainWindow> window() const { return window_; }
  void setWindow(std::shared_ptr<GtkMainWindow> window) { window_ = std::move(window); }
  std::shared_ptr<WebKitPageView> webView() const { return webView_; }
  void setWebView(std::shared_ptr<WebKitPageView> webView) { webView_ = std::move(webView); }

  // Whether the launch has run (the primary instance's start-up).
  bool launched() const { return launched_; }

 private:
  Platform makePlatform();
  void registerHandler(WebKitUserContentManager* manager, const char* name,
                       std::shared_ptr<ScriptMessageHandler> handler);
  void addBridgeScripts(WebKitUserContentManager* manager);
  void connectWindowEvents(GtkWindow* window);

  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static void onActiveChanged(GObject*, GParamSpec*, gpointer self);

  std::shared_ptr<GtkMainWindow> window_;
  std::shared_ptr<WebKitPageView> webView_;
  std::shared_ptr<GtkMainQueue> mainQueue_;
  std::shared_ptr<GtkApplicationObject> application_;
  std::shared_ptr<GtkAlertPresenter> alerts_;
  Platform platform_;
  // Loads the page and keeps the window on it; made at launch.
  std::unique_ptr<PageGuard> pageGuard_;
  std::vector<std::string> messageNames_;  // registered so far, in order
  bool launched_ = false;
};

}  // namespace kp
