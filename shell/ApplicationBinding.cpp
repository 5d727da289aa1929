// The binding of the application delegate to the GTK application: its
// signals, the quit action and the termination signals.
#include "ApplicationBinding.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace kp {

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
