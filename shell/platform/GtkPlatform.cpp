// The main window, application object, alerts and web view on GTK 3 and
// WebKitGTK.
#include "GtkPlatform.h"

#include <algorithm>
#include <cmath>

#include "TextLimits.h"

namespace kp {

namespace {

GdkRGBA ToGdk(const RGBColor& c) { return GdkRGBA{c.red, c.green, c.blue, c.alpha}; }

int Round(double v) { return static_cast<int>(std::lround(v)); }

// Marks (accents and the like) kept on one character: the text layout takes
// seconds over a character that carries thousands of them, and no script
// stacks more than a few.
constexpr int kMaxMarksPerCharacter = 16;
// Characters without a space between them after which a line may break:
// wrapping a word of thousands of characters takes the layout seconds.
constexpr int kMaxUnbrokenRun = 40;
// Room the alert keeps on the screen around its text: its own frame, the
// headline's spacing and the button row.
constexpr int kAlertChromeWidth = 80;
constexpr int kAlertChromeHeight = 160;

// `text` as valid UTF-8 with each character's run of marks cut to
// kMaxMarksPerCharacter and a break opportunity (a zero-width space) in every
// run of kMaxUnbrokenRun characters without a space.
std::string ForLayout(const std::string& text) {
  static constexpr char kZeroWidthSpace[] = "\xE2\x80\x8B";
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out;
  out.reserve(text.size());
  int marks = 0, run = 0;
  for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    marks = g_unichar_ismark(c) ? marks + 1 : 0;
    if (marks > kMaxMarksPerCharacter) continue;
    if (g_unichar_isspace(c)) {
      run = 0;
    } else if (marks == 0 && ++run > kMaxUnbrokenRun) {
      out += kZeroWidthSpace;
      run = 1;
    }
    out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
  }
  g_free(valid);
  return out;
}

// The work area of the monitor the alert will show on (the primary one).
GdkRectangle WorkArea(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 800, 600};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// Keeps the alert within the work area: its headline and text (which wrap)
// scroll inside it once they are taller.
void FitAlertToWorkArea(GtkMessageDialog* dialog) {
  const GdkRectangle area = WorkArea(GTK_WIDGET(dialog));
  GtkWidget* messageArea = gtk_message_dialog_get_message_area(dialog);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, gtk_box_get_spacing(GTK_BOX(messageArea)));
  GList* children = gtk_container_get_children(GTK_CONTAINER(messageArea));
  for (GList* item = children; item; item = item->next) {
    GtkWidget* child = GTK_WIDGET(item->data);
    g_object_ref(child);
    gtk_container_remove(GTK_CONTAINER(messageArea), child);
    gtk_box_pack_start(GTK_BOX(texts), child, FALSE, FALSE, 0);
    g_object_unref(child);
  }
  g_list_free(children);

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  auto* scrolled = GTK_SCROLLED_WINDOW(scroller);
  gtk_scrolled_window_set_policy(scrolled, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_width(scrolled, TRUE);
  gtk_scrolled_window_set_propagate_natural_height(scrolled, TRUE);
  gtk_scrolled_window_set_max_content_width(scrolled, std::max(area.width - kAlertChromeWidth, 100));
  gtk_scrolled_window_set_max_content_height(scrolled, std::max(area.height - kAlertChromeHeight, 100));
  gtk_container_add(GTK_CONTAINER(scroller), texts);
  gtk_box_pack_start(GTK_BOX(messageArea), scroller, TRUE, TRUE, 0);
  gtk_widget_show(texts);
  gtk_widget_show(scroller);

  // The button keeps the keyboard, as in any alert, not the scrolled text.
  if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK))
    gtk_widget_grab_focus(ok);

  // Should anything still ask for more, the window itself stays inside.
  GdkGeometry geometry{};
  geometry.max_width = area.width;
  geometry.max_height = area.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(dialog), nullptr, &geometry, GDK_HINT_MAX_SIZE);
}

}  // namespace

GtkMainWindow::GtkMainWindow(GtkWindow* window)
    : window_(GTK_WINDOW(g_object_ref(window))), css_(gtk_css_provider_new()) {
  // A provider on the window's own context styles the window alone, not its
  // children; the title strip draws nothing, so this colour shows through it.
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                 GTK_STYLE_PROVIDER(css_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onStateChanged), this);
}

gboolean GtkMainWindow::onStateChanged(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkMainWindow*>(self)->iconified_ =
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

GtkMainWindow::~GtkMainWindow() {
  g_signal_handlers_disconnect_by_data(window_, this);
  g_object_unref(css_);
  g_object_unref(window_);
}

void GtkMainWindow::setContentView(WebKitWebView* view) { contentView_ = view; }

int GtkMainWindow::screenHeight() const {
  GdkWindow* root = gdk_screen_get_root_window(gtk_window_get_screen(window_));
  return root ? gdk_window_get_height(root) : 0;
}

WindowFrame GtkMainWindow::frame() const {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &width, &height);
  WindowFrame f;
  f.x = x;
  f.y = screenHeight() - (y + height);
  f.width = width;
  f.height = height;
  return f;
}

void GtkMainWindow::applyGeometryHints() {
  GdkGeometry geometry{};
  geometry.min_width = minWidth_;
  geometry.min_height = minHeight_;
  geometry.max_width = maxWidth_ > 0 ? maxWidth_ : G_MAXSHORT;
  geometry.max_height = maxHeight_ > 0 ? maxHeight_ : G_MAXSHORT;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void GtkMainWindow::setMinSize(double width, double height) {
  minWidth_ = Round(width);
  minHeight_ = Round(height);
  applyGeometryHints();
}

void GtkMainWindow::setMaxSize(double width, double height) {
  maxWidth_ = Round(width);
  maxHeight_ = Round(height);
  applyGeometryHints();
}

void GtkMainWindow::setFrame(const WindowFrame& frame, bool /*display*/, bool /*animate*/) {
  const int width = Round(frame.width);
  const int height = Round(frame.height);
  const int x = Round(frame.x);
  const int y = screenHeight() - (Round(frame.y) + height);
  gtk_window_move(window_, x, y);
  gtk_window_resize(window_, width, height);
  if (hiddenPosition_) hiddenPosition_ = std::make_pair(x, y);
}

void GtkMainWindow::setBackgroundColor(const RGBColor& color) {
  const GdkRGBA rgba = ToGdk(color);
  gchar* text = gdk_rgba_to_string(&rgba);
  gchar* css = g_strdup_printf("window { background-color: %s; background-image: none; }", text);
  gtk_css_provider_load_from_data(css_, css, -1, nullptr);
  g_free(css);
  g_free(text);
}

void GtkMainWindow::setContentBackgroundColor(const RGBColor& color) {
  if (!contentView_) return;
  const GdkRGBA rgba = ToGdk(color);
  webkit_web_view_set_background_color(contentView_, &rgba);
}

void GtkMainWindow::makeKeyAndOrderFront() {
  // Presenting also brings a minimised window back.
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) {
    // Shown again where it was hidden, not re-centred.
    if (hiddenPosition_) gtk_window_move(window_, hiddenPosition_->first, hiddenPosition_->second);
    hiddenPosition_.reset();
    gtk_widget_show(GTK_WIDGET(window_));
  }
  gtk_window_present(window_);
}

bool GtkMainWindow::isVisible() const {
  return gtk_widget_get_visible(GTK_WIDGET(window_)) && !iconified_;
}

void GtkMainWindow::orderOut() {
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  hiddenPosition_ = std::make_pair(x, y);
  gtk_window_set_position(window_, GTK_WIN_POS_NONE);
  gtk_widget_hide(GTK_WIDGET(window_));
}

void GtkApplicationObject::setActivationPolicy(ActivationPolicy policy) {
  policy_ = policy;
  auto window = window_.lock();
  if (!window) return;
  const gboolean hidden = policy == ActivationPolicy::Accessory;
  gtk_window_set_skip_taskbar_hint(window->gtkWindow(), hidden);
  gtk_window_set_skip_pager_hint(window->gtkWindow(), hidden);
}

void GtkApplicationObject::activateIgnoringOtherApps() {
  auto window = window_.lock();
  if (window && window->isVisible()) gtk_window_present(window->gtkWindow());
}

void GtkAlertPresenter::runModal(const std::string& title, const std::string& message) {
  if (terminating_) return;
  // No parent window: the alert works while the main window is hidden.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                             ForLayout(BoundedText(title, kMaxAlertCharacters)).c_str());
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s", ForLayout(BoundedText(message, kMaxAlertCharacters)).c_str());
  FitAlertToWorkArea(GTK_MESSAGE_DIALOG(dialog));
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // The application's shortcuts (Ctrl+Q) work in the alert too; while it
  // runs, it takes the keys of the main window as well.
  if (GApplication* application = g_application_get_default(); GTK_IS_APPLICATION(application))
    gtk_window_set_application(GTK_WINDOW(dialog), GTK_APPLICATION(application));
  current_ = dialog;
  gtk_dialog_run(GTK_DIALOG(dialog));
  current_ = nullptr;
  gtk_widget_destroy(dialog);
}

void GtkAlertPresenter::endForTermination() {
  terminating_ = true;
  if (current_) gtk_dialog_response(GTK_DIALOG(current_), GTK_RESPONSE_DELETE_EVENT);
}

WebKitPageView::WebKitPageView(WebKitWebView* view)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {}

WebKitPageView::~WebKitPageView() { g_object_unref(view_); }

namespace {

constexpr std::size_t kMaxErrorCharacters = 200;

struct EvaluationCall {
  WebView::EvaluationCompletion completion;
};

void OnEvaluated(GObject* object, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<EvaluationCall*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
  std::optional<std::string> description;
  if (error) {
    // Domain and code as well as the message, so a log line tells a script
    // exception from a failed load. Of an exception only its kind and place
    // are kept: the engine's message quotes the call with its arguments.
    const char* message = error->message ? error->message : "JavaScript evaluation failed";
    const std::string shown =
        g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED)
            ? ScriptExceptionSummary(message)
            : BoundedText(message, kMaxErrorCharacters);
    description = std::string("Error Domain=") + g_quark_to_string(error->domain) +
                  " Code=" + std::to_string(error->code) + " \"" + shown + "\"";
    g_error_free(error);
  }
  if (value) g_object_unref(value);
  if (call->completion) call->completion(std::move(description));
  delete call;
}

}  // namespace

void WebKitPageView::evaluateJavaScript(const std::string& script,
                                        EvaluationCompletion completion) {
  // GAsyncReadyCallbacks of the view run on the main context.
  auto* call = completion ? new EvaluationCall{std::move(completion)} : nullptr;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      /*world_name=*/nullptr, /*source_uri=*/nullptr,
                                      /*cancellable=*/nullptr, call ? OnEvaluated : nullptr, call);
}

}  // namespace kp
