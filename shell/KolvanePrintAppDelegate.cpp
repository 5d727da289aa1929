// KolvanePrintAppDelegate: the launch, the window and application events,
// and inbound links.
#include "KolvanePrintAppDelegate.h"

#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

void configureCrashReporterOptions(CrashReporterOptions& options) {
  options.endpoint = KOLVANE_CRASH_REPORT_ENDPOINT;
  options.release = "kolvane-printer@" + AppVersionString();
  options.environment = "production";
  options.autoSessionTracking = false;
  options.tracesSampleRate = 0;
  options.captureFailedRequests = false;
}

void startPrinterServiceBlock() { (void)run_printer_service(); }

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

// What a handler is handed besides the platform.
enum HandlerNeeds : unsigned { kPlatformOnly = 0, kWindow = 1u << 0, kWebView = 1u << 1 };

// When a handler goes on the content manager: before the web view is made
// from the manager, or once the web view exists. A handler registered before
// that needs the web view gets it as soon as there is one; a later one is
// made with it.
enum class Registered { BeforeWebView, AfterWebView };

// One script message of the bridge.
struct HandlerRow {
  const char* name;
  Registered when;
  // Makes the handler and hands it the window when it needs one.
  std::shared_ptr<ScriptMessageHandler> (*make)(const Platform&, const std::shared_ptr<Window>&);
  // Hands a handler that needs the web view the web view; null for the others.
  void (*giveWebView)(ScriptMessageHandler&, const std::shared_ptr<WebView>&);
};

template <class Handler, unsigned needs>
std::shared_ptr<ScriptMessageHandler> MakeHandler(const Platform& platform,
                                                  const std::shared_ptr<Window>& window) {
  auto handler = std::make_shared<Handler>(platform);
  if constexpr ((needs & kWindow) != 0) handler->setWindow(window);
  return handler;
}

template <class Handler>
void GiveWebView(ScriptMessageHandler& handler, const std::shared_ptr<WebView>& webView) {
  static_cast<Handler&>(handler).setWebView(webView);  // the row made it a Handler
}

template <class Handler, unsigned needs = kPlatformOnly>
constexpr HandlerRow Row(const char* name, Registered when) {
  if constexpr ((needs & kWebView) != 0)
    return {name, when, MakeHandler<Handler, needs>, GiveWebView<Handler>};
  else
    return {name, when, MakeHandler<Handler, needs>, nullptr};
}

// The twelve messages in the order they are registered; the page sees them
// under these names.
constexpr Registered kBefore = Registered::BeforeWebView;
constexpr Registered kAfter = Registered::AfterWebView;
constexpr HandlerRow kHandlerTable[] = {
    Row<ShowAlertHandler>("showAlert", kBefore),
    Row<JSLogHandler>("log", kBefore),
    Row<BringToFrontHandler, kWindow>("bringToFront", kBefore),
    Row<OpenBrowserHandler, kWebView>("openBrowser", kBefore),
    Row<ResizeWindowHandler, kWindow>("resizeWindow", kBefore),
    Row<SetWindowBackgroundHandler, kWindow>("setWindowBackground", kBefore),
    Row<HttpGetHandler, kWebView>("httpGet", kAfter),
    Row<PostTokenHandler, kWebView>("postToken", kAfter),
    Row<StartFileWatcherHandler, kWebView>("startFileWatcher", kAfter),
    Row<UploadPrintedFileHandler, kWebView>("uploadPrintedFile", kAfter),
    Row<DeletePrintedFileHandler>("deletePrintedFile", kAfter),
    Row<ClearPrintedFilesHandler>("clearPrintedFiles", kAfter),
};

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

  // Every later line of the launch goes through the log.
  OpenAppLog();

  // The printer library must never show a status menu of its own.
  setenv("PAPPL_NO_STATUS_UI", "1", /*overwrite=*/1);

  StartCrashReporter(configureCrashReporterOptions);
  AppLog("[CrashReporter] Initialized. release=kolvane-printer@%@", AppVersionString());

  mainQueue_ = std::make_shared<GtkMainQueue>();
  application_ = std::make_shared<GtkApplicationObject>();
  platform_ = makePlatform();
  pageGuard_ = std::make_unique<PageGuard>(platform_.workspace);

  // The main window: undecorated, so that X11 sees exactly 514 x 414; the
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

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);

  // Each row's handler is made and registered in table order: the rows
  // marked kBefore now, on the bare content manager, the rest once the web
  // view has been made from it. One registered now that needs the web view
  // waits for it.
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  std::vector<std::pair<const HandlerRow*, std::shared_ptr<ScriptMessageHandler>>> waitingForWebView;
  auto registerRows = [&](Registered when, const std::shared_ptr<WebView>& webView) {
    for (const HandlerRow& row : kHandlerTable) {
      if (row.when != when) continue;
      auto handler = row.make(platform_, window);
      if (row.giveWebView && webView) row.giveWebView(*handler, webView);
      else if (row.giveWebView) waitingForWebView.emplace_back(&row, handler);
      registerHandler(manager, row.name, std::move(handler));
    }
  };
  registerRows(Registered::BeforeWebView, nullptr);

  // The web view, made from the content manager.
  GtkWidget* gtkView = NoMenuWebViewNew(manager, settings);
  g_object_unref(settings);
  WebKitWebView* view = WEBKIT_WEB_VIEW(gtkView);
  auto webView = std::make_shared<WebKitPageView>(view);
  window->setContentView(view);
  // The content's colour, now that there is content to take it: the page
  // area shows it until the page paints.
  window->setContentBackgroundColor(kWindowColor);
  for (const auto& [row, handler] : waitingForWebView) row->giveWebView(*handler, webView);
  pageGuard_->watch(view);

  registerRows(Registered::AfterWebView, webView);
  addBridgeScripts(manager);
  g_object_unref(manager);  // the web view holds it, and it the handlers

  // The strip across the top 28 points, the web view below it.
  DraggableTitleView strip(GTK_WINDOW(gtkWindow));
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(content), strip.widget(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), gtkView, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(gtkWindow), content);

  pageGuard_->load(view);

  // Keep the window and the web view, then centre and show the window and
  // make the program a regular one.
  setWindow(window);
  setWebView(webView);
  gtk_window_set_position(GTK_WINDOW(gtkWindow), GTK_WIN_POS_CENTER);
  gtk_widget_show_all(content);
  window->makeKeyAndOrderFront();
  application_->setActivationPolicy(ActivationPolicy::Regular);

  // The printer service for the rest of the process. A printer that
  // could not start says why, in the window's usual alert.
  set_printer_start_failure_handler([queue = mainQueue_, alerts = alerts_](const std::string& sentence) {
    AppLog("%@", sentence);
    queue->async([alerts, sentence] { alerts->runModal("Kolvane", sentence); });
  });
  WorkerPool::global().async(startPrinterServiceBlock);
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

}  // namespace kp
