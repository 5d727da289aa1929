// KolvanePrintAppDelegate: the launch, the window and application events,
// inbound links, and the guard that keeps the window on the bundled page.
#include "KolvanePrintAppDelegate.h"

#include <glib-unix.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <mutex>
#include <string>

#include "AppLog.h"
#include "AppVersion.h"
#include "BringToFrontHandler.h"
#include "ClearPrintedFilesHandler.h"
#include "CrashReporter.h"
#include "CurlURLSession.h"
#include "DeletePrintedFileHandler.h"
#include "DraggableTitleView.h"
#include "GioWorkspace.h"
#include "HttpGetHandler.h"
#include "InboundLinks.h"
#include "InotifyFileEventStream.h"
#include "JSLogHandler.h"
#include "NoMenuWebView.h"
#include "OpenBrowserHandler.h"
#include "PageAssembly.h"
#include "PostTokenHandler.h"
#include "ResizeWindowHandler.h"
#include "SetWindowBackgroundHandler.h"
#include "ShowAlertHandler.h"
#include "StartFileWatcherHandler.h"
#include "UploadPrintedFileHandler.h"
#include "WebKitScriptValue.h"
#include "WorkerPool.h"
#include "printer_service.h"

#ifndef KOLVANE_CRASH_REPORT_ENDPOINT
#define KOLVANE_CRASH_REPORT_ENDPOINT ""
#endif

namespace kp {

namespace {

constexpr int kWindowWidth = 514;
constexpr int kWindowHeight = 414;
// #FAFBFC, each component the quotient itself.
constexpr RGBColor kWindowColor{250.0 / 255.0, 251.0 / 255.0, 252.0 / 255.0, 1.0};
// The page is loaded again after its process ends at most this often within
// the window (monotonic microseconds).
constexpr std::size_t kMaxPageRestarts = 3;
constexpr gint64 kPageRestartWindow = 60 * G_USEC_PER_SEC;

void configureCrashReporterOptions(CrashReporterOptions& options) {
  options.endpoint = KOLVANE_CRASH_REPORT_ENDPOINT;
  options.release = "kolvane-printer@" + AppVersionString();
  options.environment = "production";
  options.autoSessionTracking = false;
  options.tracesSampleRate = 0;
  options.captureFailedRequests = false;
}

void startPrinterServiceBlock() { (void)run_printer_service(); }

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

// A handler as the user-content manager's signal keeps it: for the life of
// the manager, released by the connection's destroy notify.
struct HandlerSlot {
  std::shared_ptr<ScriptMessageHandler> handler;
};

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* slot = static_cast<HandlerSlot*>(data);
  // Converted once; handlers see plain values only.
  const ScriptValue body = ScriptValueFromJSC(webkit_javascript_result_get_js_value(result));
  // The script engine sets up its fault handlers in this process when it
  // hands over its first value, in front of the crash reporter's.
  static std::once_flag engineReady;
  std::call_once(engineReady, KeepCrashHandlersOnAlternateStack);
  slot->handler->didReceiveScriptMessage(body);
}

// Ownership-free handle on the process-wide worker pool.
std::shared_ptr<WorkQueue> GlobalQueue() {
  return std::shared_ptr<WorkQueue>(&WorkerPool::global(), [](WorkQueue*) {});
}

}  // namespace

KolvanePrintAppDelegate::~KolvanePrintAppDelegate() {
  // The web view first, the window second.
  webView_.reset();
  window_.reset();
}

Platform KolvanePrintAppDelegate::makePlatform() {
  Platform p;
  p.mainQueue = mainQueue_;
  p.globalQueue = GlobalQueue();
  p.urlSession = CurlURLSession::shared();
  p.workspace = std::make_shared<GioWorkspace>();
  alerts_ = std::make_shared<GtkAlertPresenter>();
  p.alerts = alerts_;
  p.application = application_;
  p.fileEvents = std::make_shared<InotifyFileEventStreamFactory>();
  return p;
}

void KolvanePrintAppDelegate::registerHandler(WebKitUserContentManager* manager, const char* name,
                                              std::shared_ptr<ScriptMessageHandler> handler) {
  const std::string detailed = std::string("script-message-received::") + name;
  g_signal_connect_data(
      manager, detailed.c_str(), G_CALLBACK(OnScriptMessage), new HandlerSlot{std::move(handler)},
      [](gpointer data, GClosure*) { delete static_cast<HandlerSlot*>(data); }, GConnectFlags(0));
  // In a world of their own: no frame's scripts can post to them there.
  webkit_user_content_manager_register_script_message_handler_in_world(manager, name,
                                                                        kBridgeWorldName);
  messageNames_.emplace_back(name);
}

// Only the top frame gets the page's messageHandlers and the script that
// hands its messages on to the bridge's world; other frames have neither.
void KolvanePrintAppDelegate::addBridgeScripts(WebKitUserContentManager* manager) {
  const std::string pageScript = PageBridgeScript(messageNames_);
  const std::string worldScript = BridgeWorldScript(messageNames_);
  WebKitUserScript* scripts[] = {
      webkit_user_script_new_for_world(worldScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorldName,
                                       /*allow_list=*/nullptr, /*block_list=*/nullptr),
      webkit_user_script_new(pageScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, /*allow_list=*/nullptr,
                             /*block_list=*/nullptr)};
  for (WebKitUserScript* script : scripts) {
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
}

void KolvanePrintAppDelegate::applicationDidFinishLaunching(GtkApplication* app) {
  if (launched_) return;
  launched_ = true;

  // 1. Every later line of the launch goes through the log.
  OpenAppLog();

  // 2. The printer library must never show a status menu of its own.
  setenv("PAPPL_NO_STATUS_UI", "1", /*overwrite=*/1);

  // 3. Crash reporter.
  StartCrashReporter(configureCrashReporterOptions);
  AppLog("[CrashReporter] Initialized. release=kolvane-printer@%@", AppVersionString());

  mainQueue_ = std::make_shared<GtkMainQueue>();
  application_ = std::make_shared<GtkApplicationObject>();
  platform_ = makePlatform();

  // 4. The main window: undecorated, so that X11 sees exactly 514 x 414; the
  // title strip inside it takes the title bar's place.
  GtkWidget* gtkWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(gtkWindow), "");
  gtk_window_set_decorated(GTK_WINDOW(gtkWindow), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(gtkWindow), kWindowWidth, kWindowHeight);
  auto window = std::make_shared<GtkMainWindow>(GTK_WINDOW(gtkWindow));
  window->setBackgroundColor(kWindowColor);
  window->setMinSize(kWindowWidth, kWindowHeight);
  window->setMaxSize(kWindowWidth, kWindowHeight);
  connectWindowEvents(GTK_WINDOW(gtkWindow));
  gtk_application_add_window(app, GTK_WINDOW(gtkWindow));
  application_->setMainWindow(window);

  // 5. Preferences.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);

  // 6. Rows 1 to 6, before the web view exists.
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  const Platform& p = platform_;
  registerHandler(manager, "showAlert", std::make_shared<ShowAlertHandler>(p));
  registerHandler(manager, "log", std::make_shared<JSLogHandler>(p));
  auto bringToFront = std::make_shared<BringToFrontHandler>(p);
  bringToFront->setWindow(window);
  registerHandler(manager, "bringToFront", bringToFront);
  auto openBrowser = std::make_shared<OpenBrowserHandler>(p);
  registerHandler(manager, "openBrowser", openBrowser);
  auto resizeWindow = std::make_shared<ResizeWindowHandler>(p);
  resizeWindow->setWindow(window);
  registerHandler(manager, "resizeWindow", resizeWindow);
  auto setWindowBackground = std::make_shared<SetWindowBackgroundHandler>(p);
  setWindowBackground->setWindow(window);
  registerHandler(manager, "setWindowBackground", setWindowBackground);

  // 7. The web view.
  GtkWidget* gtkView = NoMenuWebViewNew(manager, settings);
  g_object_unref(settings);
  WebKitWebView* view = WEBKIT_WEB_VIEW(gtkView);
  auto webView = std::make_shared<WebKitPageView>(view);
  window->setContentView(view);
  // The content's colour, now that there is content to take it: the page
  // area shows it until the page paints.
  window->setContentBackgroundColor(kWindowColor);
  openBrowser->setWebView(webView);
  connectNavigationGuard(view);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);

  // 8. Rows 7 to 12.
  auto httpGet = std::make_shared<HttpGetHandler>(p);
  httpGet->setWebView(webView);
  registerHandler(manager, "httpGet", httpGet);
  auto postToken = std::make_shared<PostTokenHandler>(p);
  postToken->setWebView(webView);
  registerHandler(manager, "postToken", postToken);
  auto startFileWatcher = std::make_shared<StartFileWatcherHandler>(p);
  startFileWatcher->setWebView(webView);
  registerHandler(manager, "startFileWatcher", startFileWatcher);
  auto upload = std::make_shared<UploadPrintedFileHandler>(p);
  upload->setWebView(webView);
  registerHandler(manager, "uploadPrintedFile", upload);
  registerHandler(manager, "deletePrintedFile", std::make_shared<DeletePrintedFileHandler>(p));
  registerHandler(manager, "clearPrintedFiles", std::make_shared<ClearPrintedFilesHandler>(p));
  addBridgeScripts(manager);
  g_object_unref(manager);  // the web view holds it, and it the handlers

  // 9, 10. The strip across the top 28 points, the web view below it.
  DraggableTitleView strip(GTK_WINDOW(gtkWindow));
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(content), strip.widget(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), gtkView, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(gtkWindow), content);

  // 11. The page.
  loadPage(view);

  // 12. Keep, centre, show, regular.
  setWindow(window);
  setWebView(webView);
  gtk_window_set_position(GTK_WINDOW(gtkWindow), GTK_WIN_POS_CENTER);
  gtk_widget_show_all(content);
  window->makeKeyAndOrderFront();
  application_->setActivationPolicy(ActivationPolicy::Regular);

  // 13. The printer service for the rest of the process. A printer that
  // could not start says why, in the window's usual alert.
  set_printer_start_failure_handler([queue = mainQueue_, alerts = alerts_](const std::string& sentence) {
    AppLog("%@", sentence);
    queue->async([alerts, sentence] { alerts->runModal("Kolvane", sentence); });
  });
  WorkerPool::global().async(startPrinterServiceBlock);
}

void KolvanePrintAppDelegate::loadPage(WebKitWebView* view) {
  const std::string bundle = BundlePath();
  const std::string pagePath = bundle + "/share/kolvane-print/ui/index.html";
  const bool exists = g_file_test(pagePath.c_str(), G_FILE_TEST_EXISTS);
  const std::string pageURL = exists ? FileURI(pagePath) : "";
  AppLog("Bundle path: %@", bundle);
  AppLog("HTML URL: %@", exists ? pageURL : std::string("(null)"));

  if (!exists || pageURL.empty()) {
    AppLog("ui/index.html not found in bundle; loading fallback HTML.");
    pageUri_ = "about:blank";
    pageHTML_ = kFallbackPageHTML;
    webkit_web_view_load_html(view, kFallbackPageHTML, nullptr);
    return;
  }

  gchar* bytes = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  std::string failure;
  if (!g_file_get_contents(pagePath.c_str(), &bytes, &length, &error)) {
    failure = error && error->message ? error->message : "The file could not be read.";
    g_clear_error(&error);
  } else if (!IsUTF8Text(std::string_view(bytes, length))) {
    failure = "The file \xE2\x80\x9Cindex.html\xE2\x80\x9D couldn\xE2\x80\x99t be read as UTF-8 text.";
  }
  if (!failure.empty()) {
    g_free(bytes);
    AppLog("Failed to read index.html: %@", failure);
    pageUri_ = "about:blank";
    pageHTML_ = kFallbackPageHTML;
    webkit_web_view_load_html(view, kFallbackPageHTML, nullptr);
    return;
  }
  const std::string text(bytes, length);
  g_free(bytes);

  // Relative references of the page resolve inside its ui folder.
  const std::string baseURL = FileURI(bundle + "/share/kolvane-print/ui/");
  const std::string page = InsertVersionScript(text, AppVersionString());
  AppLog("Loaded HTML (%lu bytes)", static_cast<unsigned long>(page.size()));
  pageUri_ = baseURL;
  pageHTML_ = page;
  // load_html takes a C string: a page holding NUL bytes is cut there, as
  // the platform's string loading would.
  webkit_web_view_load_html(view, page.c_str(), baseURL.c_str());
}

void KolvanePrintAppDelegate::applicationOpenURLs(const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    auto script = InboundLinkScript(url);
    if (!script) continue;
    if (webView_) webView_->evaluateJavaScript(*script);
  }
}

void KolvanePrintAppDelegate::windowWillClose() {
  if (application_) application_->setActivationPolicy(ActivationPolicy::Accessory);
}

void KolvanePrintAppDelegate::windowDidBecomeKey() {
  if (application_) application_->setActivationPolicy(ActivationPolicy::Regular);
}

bool KolvanePrintAppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
  if (hasVisibleWindows) return true;
  if (application_) application_->setActivationPolicy(ActivationPolicy::Regular);
  if (window_) window_->makeKeyAndOrderFront();
  if (application_) application_->activateIgnoringOtherApps();
  return true;
}

void KolvanePrintAppDelegate::applicationWillQuit() {
  if (alerts_) alerts_->endForTermination();
}

void KolvanePrintAppDelegate::applicationWillTerminate() {
  // Stops the printer service within a few seconds and removes what it leaves;
  // the jobs it could not finish are named here, where the user looks.
  for (const auto& job : stop_printer_service())
    AppLog("Print job %d \"%@\" (%@) dropped at quit.", job.id, job.name, job.state);
}

void KolvanePrintAppDelegate::connectWindowEvents(GtkWindow* window) {
  g_signal_connect(window, "delete-event", G_CALLBACK(onDeleteEvent), this);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(onActiveChanged), this);
}

gboolean KolvanePrintAppDelegate::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<KolvanePrintAppDelegate*>(data);
  self->windowWillClose();
  if (self->window_) self->window_->orderOut();
  return TRUE;  // closing only hides; the window and its page are kept
}

void KolvanePrintAppDelegate::onActiveChanged(GObject* object, GParamSpec*, gpointer data) {
  if (gtk_window_is_active(GTK_WINDOW(object)))
    static_cast<KolvanePrintAppDelegate*>(data)->windowDidBecomeKey();
}

// The bridge answers the bundled page only, so the window's main frame never
// shows another address: whatever the page reaches could otherwise upload,
// delete and fetch through the script messages. WebKitGTK does not say
// whether a navigation decision concerns the main frame; the view's active
// address and the main resource's response decision do, so the guard acts
// there: a foreign main-frame load is stopped as soon as the view's address
// turns to it, and its response refused
// should it get that far; no error page replaces the bundled one, and should
// anything else still commit, the bundled page is loaded again. New windows
// are never opened. Web addresses go to
// the system's browser instead.
void KolvanePrintAppDelegate::connectNavigationGuard(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), this);
}

void KolvanePrintAppDelegate::openOutside(const std::string& uri) {
  if (IsWebAddress(uri) && platform_.workspace) platform_.workspace->openURL(uri);
}

gboolean KolvanePrintAppDelegate::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                                 WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<KolvanePrintAppDelegate*>(data);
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
      if (uri && IsSamePageAddress(self->pageUri_, uri)) return FALSE;
      webkit_policy_decision_ignore(decision);
      if (uri) self->openOutside(uri);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* KolvanePrintAppDelegate::onCreate(WebKitWebView*, WebKitNavigationAction* action,
                                             gpointer data) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr)
    static_cast<KolvanePrintAppDelegate*>(data)->openOutside(uri);
  return nullptr;  // no new window inside the program
}

void KolvanePrintAppDelegate::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event,
                                            gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<KolvanePrintAppDelegate*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && IsSamePageAddress(self->pageUri_, uri)) return;
  // Something else got into the main frame after all (a load that needs no
  // response, say): put the bundled page back before it can run for long.
  self->reloadPage(view);
}

gboolean KolvanePrintAppDelegate::onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* failingUri,
                                               GError* error, gpointer data) {
  auto* self = static_cast<KolvanePrintAppDelegate*>(data);
  if (!failingUri || IsSamePageAddress(self->pageUri_, failingUri)) return FALSE;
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
void KolvanePrintAppDelegate::onWebProcessTerminated(WebKitWebView* view,
                                                     WebKitWebProcessTerminationReason reason,
                                                     gpointer data) {
  auto* self = static_cast<KolvanePrintAppDelegate*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API      ? "was terminated"
                                                                          : "ended";
  const gint64 now = g_get_monotonic_time();
  auto& restarts = self->pageRestarts_;
  while (!restarts.empty() && now - restarts.front() >= kPageRestartWindow) restarts.pop_front();
  if (restarts.size() < kMaxPageRestarts) {
    restarts.push_back(now);
    AppLog("Web content process %@; loading the page again.", std::string(why));
  } else if (self->pageUri_ != "about:blank") {
    AppLog("Web content process %@ again; loading fallback HTML.", std::string(why));
    self->pageUri_ = "about:blank";
    self->pageHTML_ = kFallbackPageHTML;
  } else {
    AppLog("Web content process %@ again; the page is not loaded again.", std::string(why));
    return;
  }
  self->reloadPage(view);
}

void KolvanePrintAppDelegate::reloadPage(WebKitWebView* view) {
  webkit_web_view_load_html(view, pageHTML_.c_str(),
                            pageUri_ == "about:blank" ? nullptr : pageUri_.c_str());
}

namespace {

// Lives for the rest of the process.
struct AppBinding {
  std::shared_ptr<KolvanePrintAppDelegate> delegate;
  GtkApplication* application;
};

// Ends the main loop; the application's shutdown follows once the loop is
// back at its own level.
void Quit(AppBinding* binding) {
  binding->delegate->applicationWillQuit();
  g_application_quit(G_APPLICATION(binding->application));
}

// SIGTERM and SIGINT quit the application from the main loop. The printer
// library would take both for its server alone; main keeps them for the
// application (see TerminationSignalsClaimed there).
template <int Signal>
gboolean OnTerminationSignal(gpointer data) {
  auto* binding = static_cast<AppBinding*>(data);
  if (!binding->delegate->launched()) _exit(128 + Signal);  // a second instance
  Quit(binding);
  return G_SOURCE_CONTINUE;
}

void OnQuitAction(GSimpleAction*, GVariant*, gpointer data) { Quit(static_cast<AppBinding*>(data)); }

void OnStartup(GApplication* app, gpointer data) {
  auto& delegate = static_cast<AppBinding*>(data)->delegate;
  // Quitting: Ctrl+Q here, SIGTERM and SIGINT from the application's signal
  // sources, the session's end through its session registration. Each ends
  // the loop; shutdown follows.
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(OnQuitAction), data);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
  g_object_unref(quit);
  const char* accels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(app), "app.quit", accels);

  // The window keeps the application alive; so does this hold once hidden.
  g_application_hold(app);
  delegate->applicationDidFinishLaunching(GTK_APPLICATION(app));
}

int OnCommandLine(GApplication*, GApplicationCommandLine* commandLine, gpointer data) {
  auto& delegate = static_cast<AppBinding*>(data)->delegate;
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(commandLine, &argc);
  // Each argument's exact text, as the starting process received it.
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) urls.emplace_back(argv[i]);
  g_strfreev(argv);
  if (!urls.empty()) {
    delegate->applicationOpenURLs(urls);
  } else if (g_application_command_line_get_is_remote(commandLine)) {
    auto window = delegate->window();
    delegate->applicationShouldHandleReopen(window && window->isVisible());
  }
  return 0;
}

void OnActivate(GApplication*, gpointer data) {
  auto& delegate = static_cast<AppBinding*>(data)->delegate;
  auto window = delegate->window();
  delegate->applicationShouldHandleReopen(window && window->isVisible());
}

void OnShutdown(GApplication*, gpointer data) {
  static_cast<AppBinding*>(data)->delegate->applicationWillTerminate();
}

}  // namespace

void SetApplicationDelegate(GtkApplication* application,
                            std::shared_ptr<KolvanePrintAppDelegate> delegate) {
  auto* binding = new AppBinding{std::move(delegate), application};
  g_unix_signal_add(SIGTERM, OnTerminationSignal<SIGTERM>, binding);
  g_unix_signal_add(SIGINT, OnTerminationSignal<SIGINT>, binding);

  g_object_set(application, "register-session", TRUE, nullptr);
  g_signal_connect(application, "startup", G_CALLBACK(OnStartup), binding);
  g_signal_connect(application, "command-line", G_CALLBACK(OnCommandLine), binding);
  g_signal_connect(application, "activate", G_CALLBACK(OnActivate), binding);
  g_signal_connect(application, "shutdown", G_CALLBACK(OnShutdown), binding);
}

}  // namespace kp
