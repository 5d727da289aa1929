// PageGuard: the bundled page in the window's web view. Loads it (or the
// fallback page), keeps the main frame on it, and loads it again when the
// page's process ends.
#pragma once

#include <glib.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <string>

#include "Workspace.h"

namespace kp {

// The page as the window shows it.
struct BundledPage {
  // The address it is loaded at: the bundle's ui folder, or "about:blank"
  // for the fallback page, which has no base address.
  std::string uri;
  std::string html;

  bool isFallback() const { return uri == "about:blank"; }
};

// The fallback page, at "about:blank".
BundledPage FallbackPage();

// The page of the bundle at `bundle`: share/kolvane-print/ui/index.html with
// the version script for `version`, loaded at that ui folder. The fallback
// page when the file is missing, cannot be read or is not UTF-8 text. Logs
// what it found and, on a fallback, why. Any thread.
BundledPage ReadBundledPage(const std::string& bundle, const std::string& version);

// When a page whose process ended is loaded again: at most kMaxPageRestarts
// times within kPageRestartWindow; past that the fallback page takes the
// page's place once, and a fallback page that still ends is left as it is.
// Times are monotonic microseconds (g_get_monotonic_time). Not thread-safe.
class PageRestartPolicy {
 public:
  static constexpr std::size_t kMaxPageRestarts = 3;
  static constexpr gint64 kPageRestartWindow = 60 * G_USEC_PER_SEC;

  enum class Step { LoadAgain, LoadFallback, LeaveAsIs };

  // The process of the page ended at `now`; `showingFallback` says whether
  // that page is the fallback page. Counts a LoadAgain.
  Step afterProcessEnded(gint64 now, bool showingFallback);

 private:
  std::deque<gint64> restarts_;  // when the page was loaded again, oldest first
};

// The bridge answers the bundled page only, so the window's main frame never
// shows another address: whatever the page reaches could otherwise upload,
// delete and fetch through the script messages. Web addresses the page tries
// to show go to the system's browser instead; new windows are never opened.
//
// Main thread only: every method and every signal it connects runs there.
// The guard must outlive the web view it watches (the delegate keeps it for
// the whole process).
class PageGuard {
 public:
  // `workspace` opens the web addresses the window does not show; may be null.
  explicit PageGuard(std::shared_ptr<Workspace> workspace);
  PageGuard(const PageGuard&) = delete;
  PageGuard& operator=(const PageGuard&) = delete;

  // Connects the guard to `view`'s navigations and to the end of its
  // page's process.
  void watch(WebKitWebView* view);
  // Reads the page of the running program's bundle and loads it into `view`.
  void load(WebKitWebView* view);

  const BundledPage& page() const { return page_; }

 private:
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                 gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* failingUri, GError*,
                               gpointer self);
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                     gpointer self);

  // Loads page_ into `view` at its address.
  void show(WebKitWebView* view);
  // Hands an address the page may not show in the window to the browser.
  void openOutside(const std::string& uri);

  std::shared_ptr<Workspace> workspace_;
  BundledPage page_;  // as loaded, for putting it back
  PageRestartPolicy restarts_;
};

}  // namespace kp
