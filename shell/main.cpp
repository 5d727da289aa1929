// Process entry: the GTK application with the shell's delegate.
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "AppLog.h"
#include "ApplicationBinding.h"
#include "KolvanePrintAppDelegate.h"

namespace {
// Set once the application's own SIGTERM and SIGINT handling is in place.
std::atomic<bool> gTerminationSignalsClaimed{false};
}  // namespace

// The application owns SIGTERM and SIGINT: quitting ends the whole process,
// and applicationWillTerminate then asks the printer server to stop. The
// printer library installs handlers of its own for both with signal() when
// its server starts (on a worker, at a moment the shell does not see); they
// would make a termination signal stop only the server and leave the
// application running. This definition takes the C library's place for the
// libraries of the process and, once the application has claimed the two
// signals, leaves them alone; every other request goes through unchanged,
// with the C library's semantics (restarting, the signal held while its
// handler runs).
extern "C" sighandler_t signal(int sig, sighandler_t handler) noexcept {
  if ((sig == SIGTERM || sig == SIGINT) && gTerminationSignalsClaimed.load()) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0) return SIG_ERR;
    return current.sa_handler;
  }
  struct sigaction action {}, previous{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, sig);
  action.sa_flags = SA_RESTART;
  if (sigaction(sig, &action, &previous) != 0) return SIG_ERR;
  return previous.sa_handler;
}

int main(int argc, char** argv) {
  // The window is placed and sized in X11 terms (XWayland on a Wayland
  // session); Wayland itself lets no program place its window.
  gdk_set_allowed_backends("x11");
  GtkApplication* application =
      gtk_application_new("com.marsolt.kolvaneprint", G_APPLICATION_HANDLES_COMMAND_LINE);
  auto delegate = std::make_shared<kp::KolvanePrintAppDelegate>();
  kp::SetApplicationDelegate(application, delegate);
  gTerminationSignalsClaimed = true;
  const int status = g_application_run(G_APPLICATION(application), argc, argv);

  // The printer service may still be stopping on its worker; exit-time
  // destructors would race its threads, so the process ends here, once the
  // log lines already queued are on disk.
  if (delegate->launched()) kp::FlushAppLog();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
