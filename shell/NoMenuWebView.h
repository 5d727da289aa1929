// NoMenuWebView: the window's web view, which never shows a context menu.
#pragma once

#include <webkit2/webkit2.h>

G_BEGIN_DECLS

#define KP_TYPE_NO_MENU_WEB_VIEW (kp_no_menu_web_view_get_type())
G_DECLARE_FINAL_TYPE(KpNoMenuWebView, kp_no_menu_web_view, KP, NO_MENU_WEB_VIEW, WebKitWebView)

G_END_DECLS

namespace kp {

// A new NoMenuWebView with the given content manager and settings
// (floating reference, like any new widget).
GtkWidget* NoMenuWebViewNew(WebKitUserContentManager* contentManager, WebKitSettings* settings);

}  // namespace kp
