// End-to-end harness: private bundle, Xvfb, D-Bus session bus and the real program.
#include "AppHarness.h"

#include "read_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef KP_E2E_PROGRAM
#error "KP_E2E_PROGRAM must name the built program"
#endif
#ifndef KP_E2E_SHARE_DIR
#error "KP_E2E_SHARE_DIR must name the build's share/kolvane-print folder"
#endif

namespace fs = std::filesystem;

namespace kp::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Polls `lines` until one holds `needle`; that line, or nothing at the deadline.
template <class Lines>
std::optional<std::string> WaitForLineContaining(const Lines& lines, const std::string& needle,
                                                 std::chrono::milliseconds timeout) {
  // The lines are fetched again on each poll, so lines that appear while waiting are found; the
  // first line holding the needle wins.
  std::optional<std::string> found;
  test::WaitFor(
      [&] {
        for (const auto& l : lines()) {
          if (l.find(needle) != std::string::npos) {
            found = l;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// In a forked child: start like a program run from a shell, whatever mask
// and dispositions the test runner handed down.
void ResetSignals() {
  // A forked child inherits the signal mask and any ignored dispositions across exec, so a mask
  // blocked in the runner's thread would otherwise stay blocked in the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD}) signal(sig, SIG_DFL);
}

using test::ReadFile;

// The lines of a file, without their line ends.
std::vector<std::string> LinesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The parent folders are created first and their errors ignored; the result is false when the file
// could not be opened or written.
bool WriteFile(const std::string& path, const std::string& content) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

// This follows the shell convention: for example, death by SIGKILL (9) gives 137. Any other state
// gives -1.
int StatusFromWait(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps `pid` within `timeout`; the exit status, or nothing when it still runs.
std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
  // The loop polls with WNOHANG every 20 ms; a zero timeout checks once. A failed waitpid gives
  // -1, which is a value, not the nullopt that means the child still runs.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return StatusFromWait(status);
    if (r < 0 && errno != EINTR) return -1;  // not our child any more
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// Ends a child and everything in its process group, bounded.
void KillGroup(pid_t pid, std::chrono::milliseconds grace) {
  // A pid of 0 or below is refused because kill(0) and kill(-0) would signal the harness's own
  // process group.
  if (pid <= 0) return;
  // Both the group and the pid itself are signalled, since the child may not have its own group
  // yet.
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  if (!WaitFor(pid, grace)) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    WaitFor(pid, 5s);
  }
  // The last SIGKILL goes to the group even after the leader was reaped, for children that
  // outlived it.
  kill(-pid, SIGKILL);  // leftovers of the group (web processes and the like)
}

// Reads one line from `fd` within `timeout`.
std::optional<std::string> ReadLine(int fd, std::chrono::milliseconds timeout) {
  // The line is read one byte at a time, so nothing after the newline is taken from the pipe, and
  // the timeout bounds the whole line, not each byte.
  std::string line;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char c;
    ssize_t n = read(fd, &c, 1);
    // At end of file a partial line is still returned; only an empty one becomes nothing.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// The single-instance name the program owns on the session bus.
constexpr const char* kApplicationId = "com.marsolt.kolvaneprint";
// The printer's IPP port and its raw port.
constexpr int kPrinterPorts[] = {8631, 9100};

// Polls `done` until it holds or `deadline` passes.
template <typename Done>
bool PollUntil(Clock::time_point deadline, Done done) {
  // The deadline is absolute, so several waits in a row can share one overall time budget.
  return test::WaitFor(done, deadline - Clock::now());
}

// Whether a live (not zombie) process is in process group `group`.
bool GroupAlive(pid_t group) {
  // Each /proc/<pid>/stat is parsed for its process group; zombies do not count as alive.
  if (group <= 0) return false;
  bool alive = false;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* e = readdir(proc)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      std::getline(in, line);
      // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
      const size_t commEnd = line.rfind(')');
      if (commEnd == std::string::npos) continue;
      std::istringstream fields(line.substr(commEnd + 1));
      char state = 0;
      long ppid = 0, pgrp = 0;
      if (fields >> state >> ppid >> pgrp && pgrp == group && state != 'Z') {
        alive = true;
        break;
      }
    }
    closedir(proc);
  }
  return alive;
}

// Whether `port` can be bound on loopback now (IPv4, and IPv6 where there
// is one), as by a server setting SO_REUSEADDR: only a listener holds it,
// connections left in TIME_WAIT do not.
bool PortFree(int port) {
  auto bindable = [port](int family) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket that cannot be made counts as free for IPv6 only; failing IPv4 counts as taken.
    if (fd < 0) return family == AF_INET6;  // no IPv6 here: nothing to hold
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int r;
    if (family == AF_INET6) {
      // V6ONLY keeps the IPv6 bind from clashing with the IPv4 one tested separately.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      r = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      r = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // EADDRNOTAVAIL on IPv6 means there is no ::1 to bind, which counts as free.
    const bool ok = r == 0 || (family == AF_INET6 && errno == EADDRNOTAVAIL);
    close(fd);
    return ok;
  };
  return bindable(AF_INET) && bindable(AF_INET6);
}

// Trailing newlines, carriage returns and blanks are removed, and leading blanks only.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// Starts a daemon (argv[0] found on PATH) in a process group of its own,
// its output appended to `logPath`, that reports one line (a display, an
// address) on descriptor 3. That line trimmed, or nothing when it reported
// none within 20 s; *pid is the daemon. A pipe that cannot be made is said
// in *error.
std::optional<std::string> StartReporting(const std::vector<std::string>& argv, const std::string& logPath,
                                          pid_t* pid, std::string* error) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other processes the harness starts.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = "pipe";
    return std::nullopt;
  }
  std::vector<char*> args;
  // argv is built before fork because the child may make only async-signal-safe calls.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  *pid = fork();
  if (*pid == 0) {
    // Only async-signal-safe calls from here on.
    ResetSignals();
    // setpgid is called in both parent and child, so the group exists whichever of them runs
    // first.
    setpgid(0, 0);
    int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
    // Every descriptor from 4 upward is closed, keeping only stdin, the log and the report pipe.
    close_range(4, ~0U, 0);
    execvp(args[0], args.data());
    // When exec fails, the child exits with 127; the pipe then closes, and the parent reads
    // nothing.
    _exit(127);
  }
  // The parent closes its write end so that ReadLine sees end of file as soon as the daemon exits
  // or exec fails, rather than waiting the full 20 s.
  close(fds[1]);
  if (*pid > 0) setpgid(*pid, *pid);
  auto line = ReadLine(fds[0], 20s);
  close(fds[0]);
  // A line that is empty or only blanks counts as no report.
  if (!line || Trim(*line).empty()) return std::nullopt;
  return Trim(*line);
}

}  // namespace

AppHarness::AppHarness(AppHarnessOptions options) : options_(std::move(options)) {}

// Shutdown order is the program first (stopped with 5 s grace if it has not exited), then what is
// left of its group, then the bus and then Xvfb. Setting KP_E2E_KEEP keeps the folder.
AppHarness::~AppHarness() {
  if (pid_ > 0 && !exitStatus_) stop(5s);
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
  KillGroup(busPid_, 3s);
  KillGroup(xvfbPid_, 3s);
  if (!root_.empty() && !std::getenv("KP_E2E_KEEP")) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

// Every path lies under root_, which stays empty until start() has made the temporary folder.
std::string AppHarness::bundleDir() const { return root_ + "/bundle"; }
std::string AppHarness::programPath() const { return bundleDir() + "/bin/kolvane-print"; }
std::string AppHarness::uiDir() const { return bundleDir() + "/share/kolvane-print/ui"; }
std::string AppHarness::homeDir() const { return root_ + "/home"; }
std::string AppHarness::outputDir() const { return root_ + "/output"; }
std::string AppHarness::tmpDir() const { return root_ + "/tmp"; }
std::string AppHarness::logPath() const {
  return homeDir() + "/Library/Logs/KolvanePrint/kolvane-print.log";
}
std::string AppHarness::printerLogPath() const { return root_ + "/printer.log"; }

bool AppHarness::start() {
  std::string tmpl = (fs::temp_directory_path() / "kp-e2e-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why it gets the string's writable buffer.
  if (!mkdtemp(tmpl.data())) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  root_ = tmpl;
  for (const char* d : {"/home", "/output", "/tmp", "/config", "/data", "/cache", "/state", "/run"}) {
    fs::create_directories(root_ + d);
  }
  // The XDG base directory rules require the runtime folder to be readable by its owner only,
  // which is mode 0700.
  chmod((root_ + "/run").c_str(), 0700);
  if (!prepareBundle()) return false;
  // The handlers are installed before the program starts, so its environment already finds them.
  installRecordingHandlers();

  // An empty variable counts the same as an unset one.
  auto getenvOr = [](const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return std::string(v && *v ? v : fallback);
  };
  // This list becomes the program's whole environment, since spawn passes only env_ to exec;
  // nothing else of the harness's environment is inherited.
  env_ = {
      "PATH=" + getenvOr("PATH", "/usr/local/bin:/usr/bin:/bin"),
      "HOME=" + homeDir(),
      "XDG_CONFIG_HOME=" + root_ + "/config",
      "XDG_DATA_HOME=" + root_ + "/data",
      "XDG_CACHE_HOME=" + root_ + "/cache",
      "XDG_STATE_HOME=" + root_ + "/state",
      "XDG_RUNTIME_DIR=" + root_ + "/run",
      "TMPDIR=" + tmpDir(),
      "KOLVANE_OUTPUT_DIR=" + outputDir(),
      "KOLVANE_LOG_FILE=" + printerLogPath(),
      "LANG=C.UTF-8",
      "GSETTINGS_BACKEND=memory",
      "GTK_IM_MODULE=gtk-im-context-simple",
      "NO_AT_BRIDGE=1",
      "GDK_BACKEND=x11",
      "LIBGL_ALWAYS_SOFTWARE=1",
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
  };
  // The web process sandbox needs user namespaces, which containers and
  // root runs often lack.
  env_.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  // Sanitizer settings are passed on, since they would otherwise be lost with the rest of the
  // environment.
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(pass)) env_.push_back(std::string(pass) + "=" + v);
  }

  // DISPLAY and the bus address are known only once their daemons report them, so they are
  // appended here.
  if (!startXvfb()) return false;
  env_.push_back("DISPLAY=" + display_);
  if (!startBus()) return false;
  env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress_);
  // Options are applied after DISPLAY and the bus address, so they can replace any default;
  // unsetEnv comes last and wins over a key also set in env.
  for (const auto& [key, value] : options_.env) {
    const std::string prefix = key + "=";
    // The match is on "KEY=", so removing PATH leaves a variable such as PATHX untouched.
    env_.erase(std::remove_if(env_.begin(), env_.end(),
                              [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
               env_.end());
    env_.push_back(prefix + value);
  }
  for (const auto& key : options_.unsetEnv) {
    env_.erase(std::remove_if(env_.begin(), env_.end(),
                              [&](const std::string& e) { return e.rfind(key + "=", 0) == 0; }),
               env_.end());
  }
  return startProgram();
}

// The program and the share folder are copied first; then pageHtml is written, removePage deletes
// the page (even one just written), and uiFiles are added, with their write results left
// unchecked.
bool AppHarness::prepareBundle() {
  std::error_code ec;
  fs::create_directories(bundleDir() + "/bin", ec);
  fs::copy_file(KP_E2E_PROGRAM, programPath(), fs::copy_options::overwrite_existing, ec);
  if (ec) {
    error_ = "copy program: " + ec.message();
    return false;
  }
  fs::create_directories(bundleDir() + "/share", ec);
  fs::copy(KP_E2E_SHARE_DIR, bundleDir() + "/share/kolvane-print", fs::copy_options::recursive, ec);
  if (ec) {
    error_ = "copy share: " + ec.message();
    return false;
  }
  fs::create_directories(uiDir(), ec);
  if (options_.pageHtml && !WriteFile(uiDir() + "/index.html", *options_.pageHtml)) {
    error_ = "write test page";
    return false;
  }
  if (options_.removePage) fs::remove(uiDir() + "/index.html", ec);
  for (const auto& [rel, content] : options_.uiFiles) WriteFile(uiDir() + "/" + rel, content);
  return true;
}

void AppHarness::installRecordingHandlers() {
  // With no schemes to record, no handler, desktop file or mimeapps.list is written.
  if (options_.recordSchemes.empty()) return;
  const std::string script = root_ + "/record-url";
  // For each URL, the script appends its own blocked-signal line to one file and the URL to
  // another, so a test can check both the URL opened and the mask the handler inherited.
  WriteFile(script,
            "#!/bin/sh\n"
            "grep '^SigBlk' /proc/$$/status >> '" + root_ + "/opened-urls.status'\n"
            "printf '%s\\n' \"$1\" >> '" + root_ + "/opened-urls.txt'\n");
  chmod(script.c_str(), 0755);
  std::string mimeTypes, defaults = "[Default Applications]\n";
  // For example, schemes mailto and tel give
  // MimeType=x-scheme-handler/mailto;x-scheme-handler/tel; and one default line for each.
  for (const auto& scheme : options_.recordSchemes) {
    mimeTypes += "x-scheme-handler/" + scheme + ";";
    defaults += "x-scheme-handler/" + scheme + "=kp-e2e-recorder.desktop\n";
  }
  // The desktop file goes under XDG_DATA_HOME and mimeapps.list under XDG_CONFIG_HOME, matching
  // the folders env_ names.
  WriteFile(root_ + "/data/applications/kp-e2e-recorder.desktop",
            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script +
                " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + mimeTypes + "\n");
  WriteFile(root_ + "/config/mimeapps.list", defaults);
}

std::vector<std::string> AppHarness::openedURLs() const { return LinesOf(root_ + "/opened-urls.txt"); }

std::optional<std::string> AppHarness::waitForOpenedURL(const std::string& needle,
                                                        std::chrono::milliseconds timeout) const {
  return WaitForLineContaining([this] { return openedURLs(); }, needle, timeout);
}

std::vector<std::string> AppHarness::openedURLSignalMasks() const { return LinesOf(root_ + "/opened-urls.status"); }

// Each call opens its own display connection and lists the mapped, viewable top-level children of
// the root window.
std::vector<X11Window> AppHarness::viewableRootWindows() {
  std::vector<X11Window> found;
  Display* dpy = XOpenDisplay(display_.c_str());
  if (!dpy) return found;
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(dpy, children[i], &attrs) || attrs.map_state != IsViewable) continue;
      found.push_back({children[i], attrs.x, attrs.y, attrs.width, attrs.height, true});
    }
    if (children) XFree(children);
  }
  XCloseDisplay(dpy);
  return found;
}

// The message is the close request a window manager sends, WM_PROTOCOLS with WM_DELETE_WINDOW;
// XSync flushes it before the connection closes. The result reflects only whether the send
// succeeded.
bool AppHarness::requestClose(unsigned long id) {
  Display* dpy = XOpenDisplay(display_.c_str());
  if (!dpy) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(dpy, id, False, NoEventMask, &event);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return sent != 0;
}

// Arguments and environment are built before fork, so the child only calls async-signal-safe
// functions.
pid_t AppHarness::spawn(const std::vector<std::string>& argv, const std::string& outputPath) const {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const std::string& file = argv[0];
  // A name containing a slash is executed as given; otherwise the PATH lookup uses the child's own
  // environment.
  const bool direct = file.find('/') != std::string::npos;
  pid_t pid = fork();
  if (pid > 0) setpgid(pid, pid);  // also here: no race with kill(-pid)
  // A failed fork returns -1 to the caller as well.
  if (pid != 0) return pid;
  // Child: own process group, quiet stdin, output to the file; only
  // async-signal-safe calls (the test may run threads).
  ResetSignals();
  setpgid(0, 0);
  int in = open("/dev/null", O_RDONLY);
  int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in >= 0) dup2(in, 0);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  // Every descriptor from 3 upward is closed, so the harness's pipes and sockets do not leak into
  // the child.
  close_range(3, ~0U, 0);
  if (direct) {
    execve(file.c_str(), args.data(), envp.data());
  } else {
    // PATH lookup with the child's environment.
    execvpe(file.c_str(), args.data(), envp.data());
  }
  _exit(127);
}

bool AppHarness::startXvfb() {
  const std::string logPath = root_ + "/xvfb.log";
  // With -displayfd 3, Xvfb picks a free display and writes its number to descriptor 3; -noreset
  // keeps the server from resetting when its last client disconnects.
  const auto display = StartReporting({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten",
                                       "tcp", "-noreset"},
                                      logPath, &xvfbPid_, &error_);
  if (!display) {
    // The check on error_ keeps a more specific error, such as "pipe", that StartReporting already
    // set.
    if (error_.empty()) error_ = "Xvfb did not report a display: " + ReadFile(logPath);
    return false;
  }
  // The reported number becomes a display name: for example, 99 becomes ":99".
  display_ = ":" + *display;
  return true;
}

bool AppHarness::startBus() {
  // A bus without service activation, so nothing of the desktop starts.
  const std::string config = root_ + "/bus.conf";
  WriteFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:path=" + root_ + "/run/bus</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
  const std::string logPath = root_ + "/bus.log";
  // --nofork keeps the recorded pid as the daemon itself, and --print-address=3 writes the address
  // to the report pipe.
  const auto address = StartReporting({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                                       "--print-address=3"},
                                      logPath, &busPid_, &error_);
  if (!address) {
    if (error_.empty()) error_ = "dbus-daemon did not report an address: " + ReadFile(logPath);
    return false;
  }
  busAddress_ = *address;
  return true;
}

// Used by both start and restart; program.out is opened for appending, so output from a restarted
// instance follows the earlier one.
bool AppHarness::startProgram() {
  std::vector<std::string> argv{programPath()};
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  pid_ = spawn(argv, root_ + "/program.out");
  if (pid_ < 0) {
    error_ = "fork";
    return false;
  }
  return true;
}

std::string AppHarness::readLog() const { return ReadFile(logPath()); }

// The search resumes one byte after each hit, so overlapping matches count: "aa" in "aaa" counts
// twice.
bool AppHarness::waitForLog(const std::string& needle, std::chrono::milliseconds timeout,
                            int count) const {
  return test::WaitFor(
      [&] {
        const std::string log = readLog();
        int found = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
          if (++found >= count) return true;
        }
        return false;
      },
      timeout);
}

// "[HH:MM:SS]" takes 10 characters, with ']' at index 9; then comes " [JS] ", and the text starts
// at index 16.
std::vector<std::string> AppHarness::pageLines() const {
  std::vector<std::string> lines;
  std::istringstream in(readLog());
  std::string line;
  // "[HH:MM:SS] [JS] text"
  while (std::getline(in, line)) {
    if (line.size() >= 16 && line[0] == '[' && line[9] == ']' && line.compare(10, 6, " [JS] ") == 0)
      lines.push_back(line.substr(16));
  }
  return lines;
}

std::optional<std::string> AppHarness::waitForPageLine(const std::string& needle,
                                                       std::chrono::milliseconds timeout) const {
  return WaitForLineContaining([this] { return pageLines(); }, needle, timeout);
}

std::string AppHarness::programOutput() const { return ReadFile(root_ + "/program.out"); }

// The log is cut to its last 20000 bytes, the program output to its first 20000.
std::string AppHarness::diagnostics() const {
  constexpr std::size_t kBytes = 20000;
  std::string log = readLog();
  if (log.size() > kBytes) log = "..." + log.substr(log.size() - kBytes);
  return "--- log\n" + log + "--- program output\n" + programOutput().substr(0, kBytes);
}

// The exit status is cached once the child is reaped, since a second waitpid for the same pid
// would fail.
bool AppHarness::running() {
  if (pid_ <= 0 || exitStatus_) return false;
  if (auto status = WaitFor(pid_, 0ms)) {
    exitStatus_ = *status;
    return false;
  }
  return true;
}

// Only the program is signalled, never its group, and only while it is unreaped, so the signal
// cannot reach a reused pid.
bool AppHarness::signal(int sig) { return pid_ > 0 && !exitStatus_ && ::kill(pid_, sig) == 0; }

// Once an exit status is cached it is returned without waiting again.
std::optional<int> AppHarness::waitForExit(std::chrono::milliseconds timeout) {
  if (exitStatus_) return exitStatus_;
  if (pid_ <= 0) return std::nullopt;
  if (auto status = WaitFor(pid_, timeout)) exitStatus_ = *status;
  return exitStatus_;
}

// SIGTERM goes to the program alone so it can shut down; if it outlives the grace period, the
// whole group is killed. The result is -1 when it still could not be reaped.
int AppHarness::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (!exitStatus_) {
    ::kill(pid_, SIGTERM);
    if (!waitForExit(grace)) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      waitForExit(10s);
    }
  }
  ::kill(-pid_, SIGKILL);  // web and network processes left in the group
  return exitStatus_.value_or(-1);
}

// Unlike stop, this sends SIGKILL at once and then waits, within the same deadline, until no live
// process is left in the group.
int AppHarness::kill(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + timeout;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  waitForExit(timeout);
  ::kill(-pid_, SIGKILL);  // anything the group started meanwhile
  PollUntil(deadline, [&] { return !GroupAlive(pid_); });
  return exitStatus_.value_or(-1);
}

// One deadline covers every step, in this order: the earlier group gone, the bus name released,
// both printer ports free, then the new start.
bool AppHarness::restart(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || busAddress_.empty()) {
    error_ = "restart: the program was never started";
    return false;
  }
  if (running()) {
    error_ = "restart: the earlier instance still runs";
    return false;
  }
  const auto deadline = Clock::now() + timeout;
  if (!PollUntil(deadline, [&] { return !GroupAlive(pid_); })) {
    error_ = "restart: processes of the earlier instance still run";
    return false;
  }
  // The bus drops a dead client's names on its own, but only once it has
  // seen the connection close; a program started before that would find
  // the name taken and pass its launch on to a first instance that is gone.
  CommandResult owner;
  // dbus-send runs with env_, so it asks the harness's own bus; an unowned name is printed as
  // "boolean false".
  const bool released = PollUntil(deadline, [&] {
    owner = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                 std::string("string:") + kApplicationId},
                10s);
    return owner.exitStatus == 0 && owner.output.find("boolean false") != std::string::npos;
  });
  if (!released) {
    error_ = std::string("restart: ") + kApplicationId + " is still owned on the bus: " + owner.output;
    return false;
  }
  for (int port : kPrinterPorts) {
    if (!PollUntil(deadline, [&] { return PortFree(port); })) {
      error_ = "restart: port " + std::to_string(port) + " is still taken";
      return false;
    }
  }
  // Clearing the status lets running() and waitForExit track the new pid.
  exitStatus_.reset();
  return startProgram();
}

// Each call gets its own numbered output file (run-1.out, run-2.out, ...); started stays false for
// an empty argv or a failed fork.
CommandResult AppHarness::run(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout) {
  CommandResult result;
  if (argv.empty()) return result;
  const std::string out = root_ + "/run-" + std::to_string(++extraRuns_) + ".out";
  pid_t pid = spawn(argv, out);
  if (pid < 0) return result;
  result.started = true;
  auto status = WaitFor(pid, timeout);
  if (!status) {
    result.timedOut = true;
    ::kill(-pid, SIGKILL);
    status = WaitFor(pid, 5s);
  }
  // A child that could not be reaped even after SIGKILL reports -1.
  result.exitStatus = status.value_or(-1);
  result.output = ReadFile(out);
  return result;
}

CommandResult AppHarness::waitForPrinter() {
  CommandResult r;
  // Up to 60 attempts, each with a 5 s IPP timeout and 500 ms between tries; the last result is
  // returned whether or not one succeeded.
  for (int attempt = 0; attempt < 60; ++attempt) {
    r = run({"ipptool", "-T", "5", "-t", "ipp://localhost:8631/ipp/print/Send_as_Fax_%28Kolvane%29",
             "get-printer-attributes.test"},
            20s);
    if (r.exitStatus == 0) break;
    std::this_thread::sleep_for(500ms);
  }
  return r;
}

CommandResult AppHarness::runSecondInstance(const std::vector<std::string>& args,
                                            std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{programPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, timeout);
}

// Each number is read with atoi after its label in the xwininfo output; viewable is set only when
// the map state line says IsViewable.
std::optional<X11Window> AppHarness::windowInfo(unsigned long id) {
  auto r = run({"xwininfo", "-id", std::to_string(id)}, 10s);
  if (r.exitStatus != 0) return std::nullopt;
  X11Window w;
  w.id = id;
  std::istringstream in(r.output);
  std::string line;
  auto valueAfter = [](const std::string& l, const char* key, int& out) {
    auto at = l.find(key);
    if (at == std::string::npos) return;
    out = std::atoi(l.c_str() + at + std::strlen(key));
  };
  while (std::getline(in, line)) {
    valueAfter(line, "Absolute upper-left X:", w.x);
    valueAfter(line, "Absolute upper-left Y:", w.y);
    valueAfter(line, "Width:", w.width);
    valueAfter(line, "Height:", w.height);
    if (line.find("Map State: IsViewable") != std::string::npos) w.viewable = true;
  }
  return w;
}

std::vector<X11Window> AppHarness::shownWindowsOtherThan(unsigned long id) {
  std::vector<X11Window> out;
  for (const auto& w : windows())
    if (w.id != id && w.viewable) out.push_back(w);
  return out;
}

// Windows are looked up by the program's pid and sorted by id, so front() is the lowest id; only
// lines made entirely of digits count as ids.
std::vector<X11Window> AppHarness::windows() {
  std::vector<X11Window> found;
  if (pid_ <= 0) return found;
  auto r = run({"xdotool", "search", "--pid", std::to_string(pid_)}, 10s);
  std::vector<unsigned long> ids;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit))
      ids.push_back(std::stoul(line));
  }
  std::sort(ids.begin(), ids.end());
  for (unsigned long id : ids) {
    auto w = windowInfo(id);
    // GDK's client leader: a tiny window parked off screen, never mapped.
    if (!w || (w->x == -100 && w->y == -100) || (w->width <= 10 && w->height <= 10)) continue;
    found.push_back(*w);
  }
  return found;
}

// front() of windows() counts as the main window; when viewable is asked for, the wait goes on
// until that window is viewable. It ends early once the program has exited, polling every 100 ms.
std::optional<X11Window> AppHarness::waitForMainWindow(bool viewable,
                                                       std::chrono::milliseconds timeout) {
  std::optional<X11Window> found;
  test::WaitFor(
      [&] {
        auto all = windows();
        if (!all.empty() && (!viewable || all.front().viewable)) {
          found = all.front();
          return true;
        }
        return !running();  // no window will come
      },
      timeout, 100ms);
  return found;
}

}  // namespace kp::e2e
