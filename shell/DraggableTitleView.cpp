// DraggableTitleView: the title strip that moves the window.
#include "DraggableTitleView.h"

namespace kp {

namespace {

// Small flat buttons, so that the strip keeps its 28 px.
constexpr const char kStripCss[] =
    "button.kp-strip-button { min-height: 20px; min-width: 20px; padding: 0; margin: 0 2px;"
    " border: none; box-shadow: none; background: none; }"
    "button.kp-strip-button:hover { background: alpha(currentColor, 0.12); }";

// Takes only single primary presses; a double press or another button returns FALSE and passes on,
// while a primary press is always consumed.
gboolean OnPress(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  // Not yet inside a window: there is nothing to move, but the press is still consumed.
  if (!GTK_IS_WINDOW(toplevel)) return TRUE;
  gtk_window_begin_move_drag(GTK_WINDOW(toplevel), static_cast<gint>(event->button),
                             static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                             event->time);
  return TRUE;  // the press never reaches anything below the strip
}

// Every button shares the one provider; the button's clicked signal is swapped, so `onClicked`
// receives `window` as its first argument.
GtkWidget* StripButton(const char* icon, const char* tooltip, GCallback onClicked, GtkWindow* window,
                       GtkCssProvider* css) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
  gtk_widget_set_tooltip_text(button, tooltip);
  gtk_widget_set_can_focus(button, FALSE);
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  GtkStyleContext* style = gtk_widget_get_style_context(button);
  gtk_style_context_add_class(style, "kp-strip-button");
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_signal_connect_swapped(button, "clicked", onClicked, window);
  return button;
}

void Minimise(GtkWindow* window) { gtk_window_iconify(window); }

void Close(GtkWindow* window) {
  // Like the window manager's close: the window's delete-event decides.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // The event holds its own reference to the GdkWindow, which gdk_event_free drops.
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->any.send_event = TRUE;
  // Dispatched like a real event, so the window's delete-event handlers decide, and one returning
  // TRUE keeps the window.
  gtk_main_do_event(event);
  gdk_event_free(event);
}

}  // namespace

DraggableTitleView::DraggableTitleView(GtkWindow* window) {
  // An event box without a window of its own paints nothing.
  widget_ = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(widget_), FALSE);
  // Width -1 keeps the natural width; the height is fixed at kTitleStripHeight.
  gtk_widget_set_size_request(widget_, -1, kTitleStripHeight);
  // Without this mask the event box would never get the presses OnPress handles.
  gtk_widget_add_events(widget_, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(widget_, "button-press-event", G_CALLBACK(OnPress), nullptr);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kStripCss, -1, nullptr);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_margin_end(row, 4);
  GtkWidget* close = StripButton("window-close-symbolic", "Close", G_CALLBACK(Close), window, css);
  GtkWidget* minimise =
      StripButton("window-minimize-symbolic", "Minimise", G_CALLBACK(Minimise), window, css);
  // pack_end places the first packed child at the far right: close rightmost, minimise to its
  // left.
  gtk_box_pack_end(GTK_BOX(row), close, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(row), minimise, FALSE, FALSE, 0);
  // Each button's style context holds its own reference to the provider, so dropping this one
  // keeps the CSS in effect.
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(widget_), row);
}

}  // namespace kp
