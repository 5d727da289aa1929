// NoMenuWebView: a WebKitWebView whose context menu never opens.
#include "NoMenuWebView.h"

struct _KpNoMenuWebView {
  WebKitWebView parent_instance;
};

// G_DEFINE_TYPE registers KpNoMenuWebView as a subclass of WebKitWebView and wires the class_init
// and init functions below into it.
G_DEFINE_TYPE(KpNoMenuWebView, kp_no_menu_web_view, WEBKIT_TYPE_WEB_VIEW)

static gboolean kp_no_menu_web_view_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                 WebKitHitTestResult*) {
  // Returning TRUE from the context-menu class handler tells WebKit the event was dealt with, so
  // its default menu is never shown.
  return TRUE;  // handled: no menu for any event
}

static void kp_no_menu_web_view_class_init(KpNoMenuWebViewClass* klass) {
  // Overriding the class handler means every instance has it from construction on, with no signal
  // to connect.
  WEBKIT_WEB_VIEW_CLASS(klass)->context_menu = kp_no_menu_web_view_context_menu;
}

static void kp_no_menu_web_view_init(KpNoMenuWebView*) {}

namespace kp {

GtkWidget* NoMenuWebViewNew(WebKitUserContentManager* contentManager, WebKitSettings* settings) {
  return GTK_WIDGET(g_object_new(KP_TYPE_NO_MENU_WEB_VIEW, "user-content-manager", contentManager,
                                 "settings", settings, nullptr));
}

}  // namespace kp
