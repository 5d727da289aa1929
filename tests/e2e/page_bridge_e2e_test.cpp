// The real program under Xvfb: only the bundled page's top frame reaches the
// bridge, bodies past the budget cross as undefined, the page comes back when
// its process ends, and alerts fit the screen and give way to Ctrl+Q.
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AppHarness.h"
#include "BodyCommands.h"
#include "LoopbackServing.h"
#include "PageCommandTest.h"

namespace kp::e2e {
namespace {

using test::ServedOnLoopback;

namespace fs = std::filesystem;

// Posts what the test drops into cmd-<n>.json: {"message", "body": {kind,
// arg}}, or {"frame": url} to add a frame. Before anything else it tries to
// replace the bridge it was given.
const std::string kPage = std::string(R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body style="margin:0">
<script>)HTML") + kBodyCommandsScript + R"HTML(
(function () {
  var h = window.webkit.messageHandlers, post = h.log.postMessage;
  function log(text) { h.log.postMessage(text); }
  var tries = [
    function () { window.webkit = {messageHandlers: {}}; },
    function () { Object.defineProperty(window, 'webkit', {value: {}}); },
    function () { h.log.postMessage = function () {}; },
    function () { h.log = {postMessage: function () {}}; },
    function () { delete window.webkit; }
  ];
  tries.forEach(function (t) { try { t(); } catch (e) {} });
  log(window.webkit.messageHandlers === h && h.log.postMessage === post ? 'tamper:kept' : 'tamper:replaced');
  window.kolvane = { _onHttpGetResponse: function (id, r, e) { log('reply:' + id + ':' + e); } };
  log('ready');
  pollCommands(function (cmd) {
    if (cmd.frame) {
      var frame = document.createElement('iframe');
      frame.src = cmd.frame;
      document.body.appendChild(frame);
      return;
    }
    try { h[cmd.message].postMessage(build(cmd.body)); } catch (e) { log('post-error:' + e.name); }
  }, log);
})();
</script>
</body></html>)HTML";

// The program's web content processes (its children of that name).
std::vector<pid_t> WebProcesses(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1) continue;
    if (ppid == parent && name.rfind("WebKitWebProces", 0) == 0) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

class PageBridgeE2ETest : public PageCommandTest {
 protected:
  void Start() {
    AppHarnessOptions options;
    options.env.push_back({"no_proxy", "*"});
    options.env.push_back({"NO_PROXY", "*"});
    StartPage(kPage, std::move(options));
  }

  // Drops one command for the page; returns once the page has acted on it.
  void Command(const std::string& json) {
    PageCommandTest::Command(json, json.substr(0, 200), std::chrono::seconds(60));
  }
};

// A frame of another origin posts "uploadPrintedFile" and "deletePrintedFile"
// every way it can: no handler runs. The top page's own messages still work.
TEST_F(PageBridgeE2ETest, ForeignFrameReachesNoHandler) {
  httplib::Server server;
  std::atomic<int> uploads{0};
  std::string report;
  std::mutex reportLock;
  std::string victim, upload;
  server.Get("/evil-frame", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"HTML(<!DOCTYPE html><html><body><script>
var tried = [];
function attempt(name, f) { try { f(); tried.push(name + ':posted'); } catch (e) { tried.push(name + ':' + e.name); } }
var del = )HTML" + QuotedJSON(victim) + R"HTML(, up = )HTML" + QuotedJSON(upload) + R"HTML(;
attempt('own', function () {
  window.webkit.messageHandlers.deletePrintedFile.postMessage(del);
  window.webkit.messageHandlers.uploadPrintedFile.postMessage(up);
});
attempt('top', function () {
  top.webkit.messageHandlers.deletePrintedFile.postMessage(del);
});
attempt('event', function () {
  top.document.dispatchEvent(new CustomEvent('kolvane-bridge-message', {detail: {name: 'deletePrintedFile', body: del}}));
});
attempt('child', function () {
  var f = document.createElement('iframe'); document.body.appendChild(f);
  f.contentWindow.webkit.messageHandlers.deletePrintedFile.postMessage(del);
});
var x = new XMLHttpRequest(); x.open('GET', '/ran?' + encodeURIComponent(tried.join(' '))); x.send();
</script></body></html>)HTML",
                    "text/html");
  });
  server.Get("/ran", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> hold(reportLock);
    report = req.target;
    res.set_content("", "text/plain");
  });
  server.Post("/upload", [&](const httplib::Request&, httplib::Response& res) {
    ++uploads;
    res.set_content("{}", "application/json");
  });
  ServedOnLoopback serving(server);
  ASSERT_GT(serving.port(), 0);

  ASSERT_NO_FATAL_FAILURE(Start());
  victim = harness_->outputDir() + "/victim.pdf";
  const std::string printed = harness_->outputDir() + "/printed.pdf";
  const std::string mine = harness_->outputDir() + "/mine.pdf";
  for (const auto& path : {victim, printed, mine}) std::ofstream(path) << "%PDF-1.4\n%%EOF\n";
  upload = "{\"path\":" + QuotedJSON(printed) + ",\"token\":\"t\",\"endpoint\":" + QuotedJSON(serving.base() + "/upload") + "}";

  ASSERT_NO_FATAL_FAILURE(Command("{\"frame\":" + QuotedJSON(serving.base() + "/evil-frame") + "}"));
  const std::string ran = PollUntil<std::string>(
      [&] { std::lock_guard<std::mutex> hold(reportLock); return report; },
      [](const std::string& r) { return !r.empty(); });
  ASSERT_FALSE(ran.empty()) << "the frame never ran\n" << Diagnostics();

  // The top page's own delete goes through; the frame's went nowhere.
  ASSERT_NO_FATAL_FAILURE(PostText("deletePrintedFile", mine));
  EXPECT_TRUE(PollUntil<bool>([&] { return !fs::exists(mine); }, [](bool gone) { return gone; }))
      << Diagnostics();
  ExpectMainQueueAnswers("after-frame");
  EXPECT_TRUE(fs::exists(victim)) << ran;
  EXPECT_TRUE(fs::exists(printed)) << ran;
  EXPECT_EQ(uploads.load(), 0) << ran;
  EXPECT_EQ(harness_->readLog().find("[uploadPrintedFile]"), std::string::npos) << Diagnostics();
}

// Every body within the program's budget crosses as it is; one past it
// crosses as undefined, before the engine copies it into the program, and
// the window keeps answering. The page cannot replace the bridge it got.
TEST_F(PageBridgeE2ETest, BodiesPastTheBudgetCrossAsUndefined) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(harness_->waitForPageLine("tamper:kept", std::chrono::seconds(1))) << Diagnostics();

  const std::string refused = "<non-string JS log>";
  struct Case {
    const char* name;
    std::string body;
    std::string linePrefix;  // of the "log" line the body gives
  } cases[] = {
      {"10 000 items", BodyCommand("array", "10000"), "[0,0,0"},
      {"10 001 items", BodyCommand("array", "10001"), refused},
      {"typed array of 10 000", BodyCommand("typed", "10000"), "{\"0\":0,"},
      {"typed array of 1e7", BodyCommand("typed", "10000000"), refused},
      {"sparse array of length 1e7", BodyCommand("sparse", "10000000"), refused},
      {"sparse array of length 2^32-1", BodyCommand("sparse", "4294967295"), refused},
      {"object of 10 001 members", BodyCommand("object", "10001"), refused},
      {"512 levels", BodyCommand("deep", "512"), "[[[["},
      {"513 levels", BodyCommand("deep", "513"), refused},
      {"30 000 levels", BodyCommand("deep", "30000"), refused},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mark = "mark-" + std::to_string(++n);
    ASSERT_NO_FATAL_FAILURE(Post("log", c.body));
    ASSERT_NO_FATAL_FAILURE(PostText("log", mark));
    ASSERT_TRUE(harness_->waitForPageLine(mark)) << Diagnostics();
    const auto lines = harness_->pageLines();
    // The body's line, then the page's "posted:" line for it, then the mark.
    std::string before;
    for (size_t i = 2; i < lines.size(); ++i)
      if (lines[i] == mark) before = lines[i - 2];
    EXPECT_EQ(before.substr(0, c.linePrefix.size()), c.linePrefix) << before.substr(0, 200);
    ExpectMainQueueAnswers(mark);
  }
  EXPECT_EQ(harness_->readLog().find("Web content process"), std::string::npos) << Diagnostics();

  // A body that cannot be copied throws, as the platform's own bridge does.
  ASSERT_NO_FATAL_FAILURE(Post("log", BodyCommand("function", "0")));
  EXPECT_TRUE(harness_->waitForPageLine("post-error:DataCloneError", std::chrono::seconds(1))) << Diagnostics();
}

// The page's process ends: the page is loaded again and works; a page whose
// process keeps ending gets the fallback page after three reloads a minute.
TEST_F(PageBridgeE2ETest, PageComesBackWhenItsProcessEnds) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto crashPage = [&] {
    const auto pids = PollUntil<std::vector<pid_t>>([&] { return WebProcesses(harness_->pid()); },
                                                    [](const auto& p) { return !p.empty(); });
    ASSERT_FALSE(pids.empty()) << Diagnostics();
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
  };
  // The page loaded again counts its commands afresh.
  auto forgetCommands = [&] {
    posted_ = 0;
    for (const auto& entry : fs::directory_iterator(harness_->uiDir()))
      if (entry.path().filename().string().rfind("cmd-", 0) == 0) fs::remove(entry.path());
  };
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    forgetCommands();
    ASSERT_NO_FATAL_FAILURE(crashPage());
    ASSERT_TRUE(harness_->waitForLog("Web content process crashed; loading the page again.\n",
                                     std::chrono::seconds(30), round))
        << Diagnostics();
    ASSERT_TRUE(harness_->waitForLog("[JS] ready\n", std::chrono::seconds(30), round + 1)) << Diagnostics();
    ExpectMainQueueAnswers("round-" + std::to_string(round));
  }
  ASSERT_NO_FATAL_FAILURE(crashPage());
  EXPECT_TRUE(harness_->waitForLog("Web content process crashed again; loading fallback HTML.\n"))
      << Diagnostics();
  EXPECT_TRUE(PollUntil<bool>([&] { return !WebProcesses(harness_->pid()).empty(); }, [](bool b) { return b; }));
  EXPECT_TRUE(harness_->running());
}

// Ctrl+Q quits while an alert is open, whichever window has the keyboard.
TEST_F(PageBridgeE2ETest, CtrlQQuitsWhileAnAlertIsOpen) {
  for (const bool alertFocused : {true, false}) {
    SCOPED_TRACE(alertFocused ? "alert focused" : "main window focused");
    posted_ = 0;
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(PostText("showAlert", R"({"title":"Open","message":"while quitting"})"));
    const auto alerts = PollUntil<std::vector<X11Window>>([&] { return OtherWindows(); },
                                                          [](const auto& w) { return !w.empty(); });
    ASSERT_EQ(alerts.size(), 1u) << Diagnostics();
    const unsigned long target = alertFocused ? alerts[0].id : mainWindow_.id;
    harness_->run({"xdotool", "windowfocus", std::to_string(target)});
    EXPECT_EQ(harness_->run({"xdotool", "key", "ctrl+q"}).exitStatus, 0);
    const auto status = harness_->waitForExit(std::chrono::seconds(20));
    ASSERT_TRUE(status) << "still running with an alert open\n" << Diagnostics();
    EXPECT_EQ(*status, 0);
    harness_.reset();
  }
}

// Alerts with the longest texts the program shows stay within the screen
// (1280 x 1024 here), and the window goes on answering meanwhile.
TEST_F(PageBridgeE2ETest, AlertsFitTheScreen) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string accents = "a";
  for (int i = 0; i < 9999; ++i) accents += "\xCC\x81";
  std::string lines;
  for (int i = 0; i < 10000; ++i) lines += "\\n";
  struct Case {
    const char* name;
    std::string json;  // the alert's JSON text, as the page's script would write it
  } cases[] = {
      {"10 000 line breaks", "{\"title\":\"Lines\",\"message\":\"" + lines + "\"}"},
      {"10 000-character title", "{\"title\":\"" + std::string(10000, 'T') + "\",\"message\":\"m\"}"},
      {"1 MB message", "{\"title\":\"Big\",\"message\":\"" + std::string(1 << 20, 'x') + "\"}"},
      {"accents on one letter", "{\"title\":\"" + accents + "\",\"message\":\"m\"}"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(PostText("showAlert", c.json));
    const auto alerts = PollUntil<std::vector<X11Window>>([&] { return OtherWindows(); },
                                                          [](const auto& w) { return !w.empty(); });
    ASSERT_EQ(alerts.size(), 1u) << Diagnostics();
    const std::string mark = "during-" + std::to_string(++n);
    ASSERT_NO_FATAL_FAILURE(PostText("log", mark));
    EXPECT_TRUE(harness_->waitForLog("[JS] " + mark + "\n")) << Diagnostics();

    const auto alert = harness_->windowInfo(alerts[0].id);
    ASSERT_TRUE(alert);
    EXPECT_GE(alert->x, 0);
    EXPECT_GE(alert->y, 0);
    EXPECT_LE(alert->x + alert->width, 1280) << alert->width;
    EXPECT_LE(alert->y + alert->height, 1024) << alert->height;

    harness_->run({"xdotool", "windowfocus", std::to_string(alerts[0].id)});
    harness_->run({"xdotool", "key", "Return"});
    EXPECT_TRUE(PollUntil<bool>([&] { return OtherWindows().empty(); }, [](bool none) { return none; }))
        << Diagnostics();
  }
  ExpectMainQueueAnswers("after-alerts");
}

}  // namespace
}  // namespace kp::e2e
