// Process entry: the GTK application with the shell's delegate.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "AppLog.h"
#include "KolvanePrintAppDelegate.h"

int main(int argc, char** argv) {
  GtkApplication* application =
      gtk_application_new("com.marsolt.kolvaneprint", G_APPLICATION_HANDLES_COMMAND_LINE);
  auto delegate = std::make_shared<kp::KolvanePrintAppDelegate>();
  kp::SetApplicationDelegate(application, delegate);
  const int status = g_application_run(G_APPLICATION(application), argc, argv);

  // The printer service may still be stopping on its worker; exit-time
  // destructors would race its threads, so the process ends here, once the
  // log lines already queued are on disk.
  if (delegate->launched()) kp::FlushAppLogForTesting();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
