// Opening URLs through GIO with the application registered for their scheme.
#include "GioWorkspace.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace kp {

namespace {

// With a display, the launch carries startup notification and focus rights.
GAppLaunchContext* NewLaunchContext() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  return G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
}

void OnLaunchFinished(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Workspace::OpenCompletion> completion(static_cast<Workspace::OpenCompletion*>(data));
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri_finish(result, &error);
  std::optional<std::string> failure;
  if (!launched) failure = error && error->message ? error->message : "The URL could not be opened";
  g_clear_error(&error);
  if (*completion) (*completion)(std::move(failure));
}

}  // namespace

void GioWorkspace::openURL(const std::string& url, OpenCompletion completion) {
  // GIO finishes on this thread's main context, never inside this call.
  auto* box = new OpenCompletion(std::move(completion));
  GAppLaunchContext* context = NewLaunchContext();
  g_app_info_launch_default_for_uri_async(url.c_str(), context, /*cancellable=*/nullptr, OnLaunchFinished, box);
  g_clear_object(&context);
}

bool GioWorkspace::openURL(const std::string& url) {
  GAppLaunchContext* context = NewLaunchContext();
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
  g_clear_error(&error);
  g_clear_object(&context);
  return launched;
}

}  // namespace kp
