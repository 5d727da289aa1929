// The real program under its own Xvfb and D-Bus bus: launch, page loading,
// window, printer, reopen, quitting and the navigation guard.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "AppHarness.h"
#include "LoopbackServing.h"
#include "count_of.h"
#include "read_file.h"

namespace kp::e2e {
namespace {

using test::ServedOnLoopback;

using test::CountOf;

// A page that reports through "log" and keeps a heartbeat, so that a test
// can tell the page is still the one loaded.
constexpr const char kProbePage[] = R"(<!DOCTYPE html><html><head><meta charset="utf-8">
<title>probe</title></head><body>
<script>
function log(t) { window.webkit.messageHandlers.log.postMessage(t); }
window.kolvane = { handleCallback: function (u) { log('page: handleCallback ' + u); } };
log('page: loaded version=' + window.__KOLVANE_APP_VERSION__);
var beats = 0;
setInterval(function () { beats++; log('page: beat ' + beats); }, 100);
</script></body></html>)";

class ShellE2E : public ::testing::Test {
 protected:
  // Starts the program; fails the test with the harness's reason.
  void Start(AppHarness& app) {
    ASSERT_TRUE(app.start()) << app.error();
  }
};

TEST_F(ShellE2E, LaunchWritesItsLinesAndShowsTheFixedSizeWindow) {
  // Non-ASCII text: the logged size is the UTF-8 byte count.
  // A script beside the page: relative references resolve in the ui folder.
  const std::string page =
      std::string(kProbePage) + "<!-- \xC3\xA9\xE2\x82\xAC --><script src=\"app.js\"></script>";
  AppHarness app({.pageHtml = page,
                  .uiFiles = {{"app.js", "window.webkit.messageHandlers.log.postMessage('page: app.js');"}}});
  Start(app);
  ASSERT_TRUE(app.waitForPageLine("page: loaded")) << app.readLog() << app.programOutput();
  EXPECT_TRUE(app.waitForPageLine("page: app.js")) << app.readLog();

  const std::string log = app.readLog();
  EXPECT_NE(log.find("\n--- Kolvane Plexward started "), std::string::npos) << log;
  EXPECT_NE(log.find("] [CrashReporter] Initialized. release=kolvane-printer@"), std::string::npos);
  EXPECT_NE(log.find("] Bundle path: " + app.bundleDir() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] HTML URL: file://" + app.uiDir() + "/index.html\n"), std::string::npos)
      << log;
  // The page as loaded: the version script added, counted in UTF-8 bytes.
  const std::string version = app.pageLines().front().substr(std::strlen("page: loaded version="));
  const size_t expected =
      page.size() + std::strlen("<script>window.__KOLVANE_APP_VERSION__='';</script>") + version.size();
  EXPECT_NE(log.find("] Loaded HTML (" + std::to_string(expected) + " bytes)\n"), std::string::npos)
      << log;
  // The launch order of the lines.
  EXPECT_LT(log.find("[CrashReporter]"), log.find("Bundle path:"));
  EXPECT_LT(log.find("Bundle path:"), log.find("HTML URL:"));
  EXPECT_LT(log.find("HTML URL:"), log.find("Loaded HTML"));

  auto window = app.waitForMainWindow();
  ASSERT_TRUE(window) << app.programOutput();
  EXPECT_EQ(window->width, 514);
  EXPECT_EQ(window->height, 414);
  // Centred on the 1280 x 1024 screen.
  EXPECT_EQ(window->x, (1280 - 514) / 2);
  EXPECT_EQ(window->y, (1024 - 414) / 2);
}

// The shipped page hands a sign-in link to its log without the code.
TEST_F(ShellE2E, TheShippedPageLogsLinksWithoutTheirQuery) {
  AppHarness app;  // the shipped page
  Start(app);
  ASSERT_TRUE(app.waitForPageLine("page: loaded")) << app.readLog() << app.programOutput();
  const auto second = app.runSecondInstance({"kolvaneprinter://auth/callback?code=SECRET-CODE#SECRET-TOO"});
  EXPECT_EQ(second.exitStatus, 0) << second.output;
  const auto line = app.waitForPageLine("page: handleCallback");
  ASSERT_TRUE(line) << app.readLog();
  EXPECT_EQ(*line, "page: handleCallback kolvaneprinter://auth/callback");
  EXPECT_EQ(app.readLog().find("SECRET"), std::string::npos) << app.readLog();
}

TEST_F(ShellE2E, PageLogLinesKeepPercentSigns) {
  const std::string page = R"(<html><head></head><body><script>
    var h = window.webkit.messageHandlers.log;
    h.postMessage('100% done %@ %d %s');
    h.postMessage('');
    h.postMessage(42);
    h.postMessage('page: end');
  </script></body></html>)";
  AppHarness app({.pageHtml = page});
  Start(app);
  ASSERT_TRUE(app.waitForPageLine("page: end")) << app.readLog();
  const auto lines = app.pageLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "100% done %@ %d %s");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "42");
}

struct FallbackCase {
  const char* name;
  std::optional<std::string> page;  // nothing: no index.html at all
  const char* expectedLine;
};

TEST_F(ShellE2E, MissingOrNonUTF8PageGivesTheFallbackPage) {
  const FallbackCase cases[] = {
      {"missing", std::nullopt, "] ui/index.html not found in bundle; loading fallback HTML.\n"},
      {"invalid UTF-8", std::string("<html><head></head><body>\xC3\x28\xFF</body></html>"),
       "] Failed to read index.html: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarnessOptions options;
    if (c.page) options.pageHtml = *c.page;
    else options.removePage = true;
    AppHarness app(options);
    Start(app);
    ASSERT_TRUE(app.waitForLog(c.expectedLine)) << app.readLog();
    ASSERT_TRUE(app.waitForMainWindow()) << app.programOutput();
    const std::string log = app.readLog();
    EXPECT_NE(log.find("] Bundle path: "), std::string::npos);
    if (c.page) {
      EXPECT_NE(log.find("] HTML URL: file://"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("] HTML URL: (null)\n"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("Loaded HTML"), std::string::npos) << log;
    app.stop();
  }
}

TEST_F(ShellE2E, PrinterAnswersOnItsPort) {
  AppHarness app({.pageHtml = kProbePage});
  Start(app);
  ASSERT_TRUE(app.waitForPageLine("page: loaded")) << app.readLog();
  const CommandResult r = app.waitForPrinter();
  EXPECT_EQ(r.exitStatus, 0) << r.output << test::ReadFile(app.printerLogPath());
  EXPECT_NE(r.output.find("PASS"), std::string::npos) << r.output;
}

TEST_F(ShellE2E, CloseHidesAndASecondStartBringsTheSameWindowBack) {
  AppHarness app({.pageHtml = kProbePage});
  Start(app);
  ASSERT_TRUE(app.waitForPageLine("page: loaded")) << app.readLog();
  auto window = app.waitForMainWindow();
  ASSERT_TRUE(window);

  // A second start while the window is shown changes nothing.
  auto early = app.runSecondInstance({});
  EXPECT_EQ(early.exitStatus, 0) << early.output;
  auto same = app.windowInfo(window->id);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->viewable);
  EXPECT_EQ(same->x, window->x);
  EXPECT_EQ(same->y, window->y);

  ASSERT_TRUE(app.requestClose(window->id));
  // Hidden, not destroyed; the program runs on.
  bool hidden = false;
  for (int i = 0; i < 100 && !hidden; ++i) {
    auto info = app.windowInfo(window->id);
    ASSERT_TRUE(info) << "the window was destroyed";
    hidden = !info->viewable;
    if (!hidden) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(hidden);
  ASSERT_TRUE(app.running());
  const std::string loadedBefore = app.readLog();

  // A second start without arguments: it exits, and the same window with
  // the same page comes back.
  auto second = app.runSecondInstance({});
  EXPECT_FALSE(second.timedOut);
  EXPECT_EQ(second.exitStatus, 0) << second.output;
  auto back = app.waitForMainWindow(/*viewable=*/true, 20s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, window->id);
  EXPECT_EQ(back->width, 514);
  EXPECT_EQ(back->height, 414);
  EXPECT_EQ(app.windows().size(), 1u);
  // The page was not loaded again.
  EXPECT_EQ(CountOf(app.readLog(), "page: loaded"), 1u);
  EXPECT_EQ(CountOf(app.readLog(), "Bundle path:"), 1u);
}

struct QuitCase {
  const char* name;
  int signal;  // 0: Ctrl+Q in the window
};

TEST_F(ShellE2E, QuittingEndsTheProgram) {
  const QuitCase cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"Ctrl+Q", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app({.pageHtml = kProbePage});
    Start(app);
    ASSERT_TRUE(app.waitForPageLine("page: loaded")) << app.readLog();
    auto window = app.waitForMainWindow();
    ASSERT_TRUE(window);
    // Once the printer runs too: its library installs signal handlers of its own.
    const CommandResult printing = app.waitForPrinter();
    ASSERT_EQ(printing.exitStatus, 0) << printing.output << test::ReadFile(app.printerLogPath());
    if (c.signal) {
      ASSERT_TRUE(app.signal(c.signal));
    } else {
      // Real key events (XTEST) to the focused window, the only one here.
      EXPECT_EQ(app.run({"xdotool", "key", "ctrl+q"}).exitStatus, 0);
    }
    auto status = app.waitForExit(10s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0);
  }
}

TEST_F(ShellE2E, TitleStripDragsTheWindowAndItsCloseButtonHidesIt) {
  AppHarness app({.pageHtml = kProbePage});
  Start(app);
  ASSERT_TRUE(app.waitForPageLine("page: loaded")) << app.readLog();
  auto window = app.waitForMainWindow();
  ASSERT_TRUE(window);

  // Press on the strip (left part, away from its buttons), move, release.
  auto at = [](int x, int y) { return std::vector<std::string>{std::to_string(x), std::to_string(y)}; };
  auto from = at(window->x + 100, window->y + 14), to = at(window->x + 160, window->y + 54);
  ASSERT_EQ(app.run({"xdotool", "mousemove", from[0], from[1], "mousedown", "1"}).exitStatus, 0);
  ASSERT_EQ(app.run({"xdotool", "mousemove", to[0], to[1]}).exitStatus, 0);
  ASSERT_EQ(app.run({"xdotool", "mousemove", to[0], to[1], "mouseup", "1"}).exitStatus, 0);
  std::optional<X11Window> moved;
  for (int i = 0; i < 100; ++i) {
    moved = app.windowInfo(window->id);
    if (moved && moved->x != window->x) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->x, window->x + 60);
  EXPECT_EQ(moved->y, window->y + 40);
  EXPECT_EQ(moved->width, 514);
  EXPECT_EQ(moved->height, 414);

  // The close button at the strip's right end hides the window only.
  const auto close = at(moved->x + moved->width - 16, moved->y + 14);
  ASSERT_EQ(app.run({"xdotool", "mousemove", close[0], close[1], "click", "1"}).exitStatus, 0);
  bool hidden = false;
  for (int i = 0; i < 100 && !hidden; ++i) {
    auto info = app.windowInfo(window->id);
    hidden = info && !info->viewable;
    if (!hidden) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(app.running());
}

TEST_F(ShellE2E, MainFrameNeverLeavesTheBundledPage) {
  // The page tries to go elsewhere in several ways; it must stay loaded (its
  // heartbeat goes on, it loads once) and web addresses go to the system's
  // browser. New windows need a user gesture, so those are real clicks.
  // A page on loopback that would report itself if it ever ran.
  httplib::Server server;
  std::atomic<int> served{0};
  server.Get("/foreign", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("<html><body><script>window.webkit.messageHandlers.log.postMessage("
                    "'page: FOREIGN');</script></body></html>",
                    "text/html");
  });
  ServedOnLoopback serving(server);
  const int port = serving.port();
  ASSERT_GT(port, 0);
  const std::string foreign = "http://127.0.0.1:" + std::to_string(port) + "/foreign";

  const std::string page = std::string(kProbePage) + R"page(
    <a id="blank" target="_blank" href="https://example.invalid/blank-link"
       style="position:fixed;left:0;top:0;width:100%;height:40%;display:block">blank</a>
    <div id="opener" onclick="window.open('https://example.invalid/window-open')"
       style="position:fixed;left:0;top:60%;width:100%;height:40%">open</div>
    <script>
    setTimeout(function () { location.href = 'http://127.0.0.1:39127/away'; }, 300);
    setTimeout(function () { location.href = 'file:///etc/hostname'; }, 600);
    setTimeout(function () { location.href = 'FOREIGN_URL'; }, 900);
    setTimeout(function () { location.hash = '#inside'; log('page: hash ' + location.hash); }, 1500);
    </script>)page";
  const std::string marker = "FOREIGN_URL";
  std::string withURL = page;
  withURL.replace(withURL.find(marker), marker.size(), foreign);
  AppHarness app({.pageHtml = withURL, .recordSchemes = {"http", "https"}});
  Start(app);
  ASSERT_TRUE(app.waitForPageLine("page: loaded")) << app.readLog();
  auto window = app.waitForMainWindow();
  ASSERT_TRUE(window);
  ASSERT_TRUE(app.waitForPageLine("page: hash #inside")) << app.readLog();
  // An unreachable address and a served page: both refused, both handed on.
  EXPECT_TRUE(app.waitForOpenedURL("http://127.0.0.1:39127/away")) << app.readLog();
  EXPECT_TRUE(app.waitForOpenedURL(foreign)) << app.readLog();

  // The web view begins 28 points below the window's top edge.
  const int x = window->x + window->width / 2;
  const int linkY = window->y + 28 + 40;
  const int openerY = window->y + window->height - 40;
  EXPECT_EQ(app.run({"xdotool", "mousemove", std::to_string(x), std::to_string(linkY), "click", "1"}).exitStatus, 0);
  EXPECT_TRUE(app.waitForOpenedURL("https://example.invalid/blank-link"));
  EXPECT_EQ(app.run({"xdotool", "mousemove", std::to_string(x), std::to_string(openerY), "click", "1"}).exitStatus, 0);
  EXPECT_TRUE(app.waitForOpenedURL("https://example.invalid/window-open"));

  // Still the same page, loaded once, alive after all of it.
  const std::string beat = "page: beat " + std::to_string(app.pageLines().size() + 10);
  ASSERT_TRUE(app.waitForPageLine(beat)) << app.readLog();
  EXPECT_EQ(CountOf(app.readLog(), "page: loaded"), 1u);
  EXPECT_EQ(CountOf(app.readLog(), "page: FOREIGN"), 0u);
  for (const auto& url : app.openedURLs()) EXPECT_EQ(url.find("file:"), std::string::npos) << url;
  EXPECT_EQ(app.windows().size(), 1u);  // nothing opened inside the program
}

TEST_F(ShellE2E, RightClickShowsNoMenu) {
  AppHarness app({.pageHtml = kProbePage});
  Start(app);
  ASSERT_TRUE(app.waitForPageLine("page: loaded")) << app.readLog();
  auto window = app.waitForMainWindow();
  ASSERT_TRUE(window);
  const std::string x = std::to_string(window->x + 200), y = std::to_string(window->y + 200);
  EXPECT_EQ(app.run({"xdotool", "mousemove", x, y, "click", "3"}).exitStatus, 0);
  // Let the page run on, then look for any further window of the program.
  const std::string beat = "page: beat " + std::to_string(app.pageLines().size() + 10);
  ASSERT_TRUE(app.waitForPageLine(beat));
  // The only thing shown on this private display is the main window.
  for (const auto& w : app.viewableRootWindows()) {
    if (w.x + w.width <= 0 || w.y + w.height <= 0) continue;  // parked off screen
    EXPECT_EQ(w.id, window->id) << "shown: " << w.width << "x" << w.height << " at " << w.x << ","
                                << w.y;
  }
}

}  // namespace
}  // namespace kp::e2e
