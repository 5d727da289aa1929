// PageGuard: loading the bundled page and keeping the window on it.
#include "PageGuard.h"

#include <unistd.h>

#include <climits>
#include <string_view>

#include "AppLog.h"
#include "AppVersion.h"
#include "PageAssembly.h"
#include "Utf8.h"

namespace kp {

namespace {

// The bundle: the folder above bin/ of the running program.
std::string BundlePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return BundlePathFromExecutable(std::string(buf, static_cast<size_t>(n)));
}

std::string FileURI(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

BundledPage FallbackPage() { return {"about:blank", kFallbackPageHTML}; }

BundledPage ReadBundledPage(const std::string& bundle, const std::string& version) {
  const std::string pagePath = bundle + "/share/kolvane-print/ui/index.html";
  const bool exists = g_file_test(pagePath.c_str(), G_FILE_TEST_EXISTS);
  const std::string pageURL = exists ? FileURI(pagePath) : "";
  AppLog("Bundle path: %@", bundle);
  AppLog("HTML URL: %@", exists ? pageURL : std::string("(null)"));

  if (!exists || pageURL.empty()) {
    AppLog("ui/index.html not found in bundle; loading fallback HTML.");
    return FallbackPage();
  }

  gchar* bytes = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  std::string failure;
  if (!g_file_get_contents(pagePath.c_str(), &bytes, &length, &error)) {
    failure = error && error->message ? error->message : "The file could not be read.";
    g_clear_error(&error);
  } else if (!IsValidUTF8(std::string_view(bytes, length))) {
    failure = "The file \xE2\x80\x9Cindex.html\xE2\x80\x9D couldn\xE2\x80\x99t be read as UTF-8 text.";
  }
  if (!failure.empty()) {
    g_free(bytes);
    AppLog("Failed to read index.html: %@", failure);
    return FallbackPage();
  }
  const std::string text(bytes, length);
  g_free(bytes);

  // Relative references of the page resolve inside its ui folder.
  BundledPage page{FileURI(bundle + "/share/kolvane-print/ui/"), InsertVersionScript(text, version)};
  AppLog("Loaded HTML (%lu bytes)", static_cast<unsigned long>(page.html.size()));
  return page;
}

PageRestartPolicy::Step PageRestartPolicy::afterProcessEnded(gint64 now, bool showingFallback) {
  while (!restarts_.empty() && now - restarts_.front() >= kPageRestartWindow) restarts_.pop_front();
  if (restarts_.size() < kMaxPageRestarts) {
    restarts_.push_back(now);
    return Step::LoadAgain;
  }
  return showingFallback ? Step::LeaveAsIs : Step::LoadFallback;
}

PageGuard::PageGuard(std::shared_ptr<Workspace> workspace) : workspace_(std::move(workspace)) {}

// WebKitGTK does not say whether a navigation decision concerns the main
// frame; the view's active address and the main resource's response decision
// do, so the guard acts there: a foreign main-frame load is stopped as soon
// as the view's address turns to it, and its response refused should it get
// that far; no error page replaces the bundled one, and should anything else
// still commit, the bundled page is loaded again.
void PageGuard::watch(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
}

void PageGuard::load(WebKitWebView* view) {
  page_ = ReadBundledPage(BundlePath(), AppVersionString());
  show(view);
}

void PageGuard::show(WebKitWebView* view) {
  // load_html takes a C string: a page holding NUL bytes is cut there, as
  // the platform's string loading would.
  webkit_web_view_load_html(view, page_.html.c_str(),
                            page_.isFallback() ? nullptr : page_.uri.c_str());
}

void PageGuard::openOutside(const std::string& uri) {
  if (IsWebAddress(uri) && workspace_) workspace_->openURL(uri);
}

gboolean PageGuard::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<PageGuard*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      webkit_policy_decision_ignore(decision);
      if (uri) self->openOutside(uri);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      if (uri && IsSamePageAddress(self->page_.uri, uri)) return FALSE;
      webkit_policy_decision_ignore(decision);
      if (uri) self->openOutside(uri);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* PageGuard::onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr)
    static_cast<PageGuard*>(data)->openOutside(uri);
  return nullptr;  // no new window inside the program
}

void PageGuard::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<PageGuard*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && IsSamePageAddress(self->page_.uri, uri)) return;
  // Something else got into the main frame after all (a load that needs no
  // response, say): put the bundled page back before it can run for long.
  self->show(view);
}

gboolean PageGuard::onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* failingUri, GError* error,
                                 gpointer data) {
  auto* self = static_cast<PageGuard*>(data);
  if (!failingUri || IsSamePageAddress(self->page_.uri, failingUri)) return FALSE;
  // A main-frame load elsewhere that failed before any response (the host
  // cannot be reached, say) is the browser's to show; one the guard refused
  // was handed over already.
  const bool refusedHere =
      error && (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED));
  if (!refusedHere) self->openOutside(failingUri);
  return TRUE;  // no error page in place of the bundled one
}

// The page's process ended under it (a crash, its memory limit): the window
// would stay blank for good, with printed files that no page hears of. The
// page is loaded again as at launch; a page that keeps bringing its process
// down gets the fallback page instead, and past that the window stays as it
// is.
void PageGuard::onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                       gpointer data) {
  auto* self = static_cast<PageGuard*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API      ? "was terminated"
                                                                          : "ended";
  switch (self->restarts_.afterProcessEnded(g_get_monotonic_time(), self->page_.isFallback())) {
    case PageRestartPolicy::Step::LoadAgain:
      AppLog("Web content process %@; loading the page again.", std::string(why));
      break;
    case PageRestartPolicy::Step::LoadFallback:
      AppLog("Web content process %@ again; loading fallback HTML.", std::string(why));
      self->page_ = FallbackPage();
      break;
    case PageRestartPolicy::Step::LeaveAsIs:
      AppLog("Web content process %@ again; the page is not loaded again.", std::string(why));
      return;
  }
  self->show(view);
}

}  // namespace kp
