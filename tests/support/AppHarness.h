// End-to-end harness: the real program from a private bundle, with its own
// home, output folder, X display (Xvfb) and D-Bus session bus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wait_for.h"

namespace kp::e2e {

using namespace std::chrono_literals;

// Polls `probe` until it gives a value `done` accepts, within `bound`; the
// last value seen either way.
template <class T, class Probe, class Done>
T PollUntil(Probe probe, Done done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  T value = probe();
  if (!done(value)) test::WaitFor([&] { return done(value = probe()); }, bound);
  return value;
}

struct AppHarnessOptions {
  // Replaces ui/index.html of the bundle (nothing keeps the shipped page).
  std::optional<std::string> pageHtml{};
  // A bundle without ui/index.html (the ui folder stays).
  bool removePage{false};
  // Further files written into the bundle's ui folder: relative path, content.
  std::vector<std::pair<std::string, std::string>> uiFiles{};
  // Extra environment for the program (and its second instances); a pair
  // with an empty value still sets the variable to "".
  std::vector<std::pair<std::string, std::string>> env{};
  // Variables taken out of the program's environment (after env).
  std::vector<std::string> unsetEnv{};
  // Arguments after the program name for the first instance.
  std::vector<std::string> args{};
  // URL schemes ("http", "https", "kolvane", ...) whose links the program
  // hands to the system are given to a recording handler instead (a desktop
  // entry in the private XDG folders); see openedURLs().
  std::vector<std::string> recordSchemes{};
};

// One X11 top-level window of the program, as xwininfo reports it.
struct X11Window {
  unsigned long id = 0;
  int x = 0, y = 0;  // absolute upper-left corner, y growing downward
  int width = 0, height = 0;
  bool viewable = false;  // mapped and shown
};

struct CommandResult {
  bool started = false;
  bool timedOut = false;      // killed after the bound
  int exitStatus = -1;        // exit code, or 128 + signal
  std::string output;         // standard output and standard error, merged
};

// Not thread-safe; one test drives one harness. Every wait is bounded. The
// destructor stops whatever still runs and removes the temporary folder
// (kept when KP_E2E_KEEP is set, for debugging).
//
// The program's environment holds only: PATH; HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR and TMPDIR
// under the root; KOLVANE_OUTPUT_DIR; KOLVANE_LOG_FILE (printerLogPath());
// DISPLAY and DBUS_SESSION_BUS_ADDRESS of this run; LANG=C.UTF-8,
// GSETTINGS_BACKEND=memory, GDK_BACKEND=x11, NO_AT_BRIDGE=1, software
// rendering without compositing, WebKit's sandbox off; the sanitizer options
// of the test, and options.env last, less options.unsetEnv. The bus starts no
// services. Children start with no signal blocked.
class AppHarness {
 public:
  explicit AppHarness(AppHarnessOptions options = {});
  ~AppHarness();
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  // Builds the bundle and the folders, starts Xvfb, the bus and then the
  // program. Returns false (with the reason in error()) when any of them
  // could not start. Does not wait for the program's window or page.
  bool start();
  const std::string& error() const { return error_; }

  // Folders and files of this run.
  const std::string& root() const { return root_; }
  std::string bundleDir() const;   // <root>/bundle (the program's prefix)
  std::string programPath() const; // <bundle>/bin/kolvane-print
  std::string uiDir() const;       // <bundle>/share/kolvane-print/ui
  std::string homeDir() const;     // HOME
  std::string outputDir() const;   // KOLVANE_OUTPUT_DIR
  std::string tmpDir() const;      // TMPDIR of the program
  std::string logPath() const;     // $HOME/Library/Logs/KolvanePrint/kolvane-print.log
  std::string printerLogPath() const;  // KOLVANE_LOG_FILE (the printer library's log)

  // The application log as it is now ("" when missing).
  std::string readLog() const;
  // Waits until the log holds `needle` (at least `count` times).
  bool waitForLog(const std::string& needle, std::chrono::milliseconds timeout = 30s,
                  int count = 1) const;
  // The texts the page reported through the "log" message: every log line's
  // text after "[JS] ", in order (time stamp removed).
  std::vector<std::string> pageLines() const;
  // Waits for a page line that contains `needle`; returns that line.
  std::optional<std::string> waitForPageLine(const std::string& needle,
                                             std::chrono::milliseconds timeout = 30s) const;
  // Standard output and standard error of the first instance so far.
  std::string programOutput() const;
  // For a failure message: the application log's last 20 000 bytes and the
  // program's first 20 000 bytes of output.
  std::string diagnostics() const;

  // The first instance.
  pid_t pid() const { return pid_; }
  bool running();
  // Sends a signal to the first instance.
  bool signal(int sig);
  // Waits for the first instance to end; its exit status (code, or 128 +
  // signal), nothing on timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; returns the exit status.
  int stop(std::chrono::milliseconds grace = 10s);
  // Ends the first instance at once with SIGKILL, as a crash would, with the
  // rest of its process group (web processes), and waits until they are
  // gone. Returns the exit status (128 + SIGKILL), -1 when nothing ran.
  int kill(std::chrono::milliseconds timeout = 10s);
  // Starts the program again in this run (folders, bundle, display, bus and
  // arguments stay) once the earlier instance has ended: first waits,
  // bounded, until its single-instance name has left the bus and the
  // printer's ports can be bound again. From then on pid(), windows() and
  // the rest refer to the new instance; programOutput() and the logs keep
  // the earlier run's lines too. False, with the reason in error(), when the
  // earlier instance still runs or something stayed taken.
  bool restart(std::chrono::milliseconds timeout = 30s);

  // Runs `kolvane-print args...` of the bundle as a second instance in the
  // same environment (display, bus, home) and waits for it to end.
  CommandResult runSecondInstance(const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout = 30s);
  // Runs any command (argv[0] found on PATH) in the program's environment.
  CommandResult run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = 30s);
  // The printer comes up on its own worker: runs ipptool's
  // get-printer-attributes test against it until it passes, at most 60
  // times half a second apart; the last run.
  CommandResult waitForPrinter();

  // X11: the display (":N") and the bus address of this run.
  const std::string& display() const { return display_; }
  const std::string& busAddress() const { return busAddress_; }
  // The program's top-level windows (those carrying its process id), in
  // creation order; GDK's hidden leader window is left out.
  std::vector<X11Window> windows();
  // The program's shown top-level windows other than `id` (alerts beside the
  // main window).
  std::vector<X11Window> shownWindowsOtherThan(unsigned long id);
  // The main window (the first one created); waits until it exists and,
  // when `viewable`, until it is shown.
  std::optional<X11Window> waitForMainWindow(bool viewable = true,
                                             std::chrono::milliseconds timeout = 30s);
  // Every shown child of the root window on this display, whoever made it
  // (menus and other override-redirect windows included).
  std::vector<X11Window> viewableRootWindows();
  // Refreshes one window's geometry and state.
  std::optional<X11Window> windowInfo(unsigned long id);

  // Asks the window to close, as a window manager does (WM_DELETE_WINDOW).
  bool requestClose(unsigned long id);

  // Links the system was asked to open with a recording handler, in order.
  std::vector<std::string> openedURLs() const;
  // Waits for an opened link that contains `needle`.
  std::optional<std::string> waitForOpenedURL(const std::string& needle,
                                              std::chrono::milliseconds timeout = 30s) const;
  // The SigBlk line of each recording handler's /proc status, in order.
  std::vector<std::string> openedURLSignalMasks() const;

  // Environment of the program: KEY=VALUE entries.
  const std::vector<std::string>& environment() const { return env_; }

 private:
  bool prepareBundle();
  void installRecordingHandlers();
  bool startXvfb();
  bool startBus();
  bool startProgram();
  pid_t spawn(const std::vector<std::string>& argv, const std::string& outputPath) const;

  AppHarnessOptions options_;
  std::string error_;
  std::string root_;
  std::string display_;
  std::string busAddress_;
  std::vector<std::string> env_;
  pid_t xvfbPid_ = -1;
  pid_t busPid_ = -1;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  int extraRuns_ = 0;
};

}  // namespace kp::e2e
