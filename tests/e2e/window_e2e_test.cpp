// The real program under Xvfb: window size and colour seen from X11, links
// in both directions, and alerts dismissed from the keyboard.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppHarness.h"
#include "PageCommandTest.h"
#include "read_file.h"
#include "ScreenPixel.h"

namespace kp::e2e {
namespace {

namespace fs = std::filesystem;

// The page under test: reports the two callbacks through the "log" message
// and posts whatever message the test drops into cmd-<n>.json next to it.
constexpr const char* kPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head>
<body style="margin:0;background:#FAFBFC">
<script>
(function () {
  function post(name, body) { window.webkit.messageHandlers[name].postMessage(body); }
  function log(text) { post('log', text); }
  window.kolvane = {
    handleCallback: function (text) { log('callback:' + text); },
    _onDeeplinkResult: function (ok) { log('deeplink:' + ok); }
  };
  var next = 1;
  function poll() {
    var xhr = new XMLHttpRequest();
    xhr.onloadend = function () {
      var text = xhr.responseText;
      if (text) {
        var cmd = JSON.parse(text);
        post(cmd.message, cmd.body);
        log('posted:' + next + '.');
        next++;
      }
      setTimeout(poll, 50);
    };
    try {
      xhr.open('GET', 'cmd-' + next + '.json');
      xhr.send();
    } catch (e) {
      setTimeout(poll, 50);
    }
  }
  log('ready');
  poll();
})();
</script>
</body></html>)HTML";

class WindowE2ETest : public PageCommandTest {
 protected:
  // Starts the program with the test page and waits for the page and the
  // main window.
  void Start(AppHarnessOptions options = {}) { StartPage(kPage, std::move(options)); }

  // Has the page post `message` with the text `body`; returns once posted.
  // This page posts a command's body as it stands, a text.
  void Post(const std::string& message, const std::string& body) {
    Command(nlohmann::json{{"message", message}, {"body", body}}.dump(), message);
  }

  std::vector<std::string> PageLinesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : harness_->pageLines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  X11Window MainWindowWhen(const std::function<bool(const X11Window&)>& done) {
    return PollUntil<X11Window>(
        [&] { return harness_->windowInfo(mainWindow_.id).value_or(X11Window{}); }, done);
  }

  // The program first: it writes into folders handed to it until it ends.
  void TearDown() override {
    PageCommandTest::TearDown();
    for (const auto& d : removeAfterRun_) fs::remove_all(d);
  }

  std::vector<std::string> removeAfterRun_;
};

TEST_F(WindowE2ETest, ResizeKeepsTheTopEdgeAndPinsTheSize) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const X11Window before = mainWindow_;
  EXPECT_EQ(before.width, 514);
  EXPECT_EQ(before.height, 414);

  struct Step {
    const char* text;
    int width, height;
  } steps[] = {
      {"home-with-banner", 514, 498},
      {"home", 514, 414},
      {"Home", 424, 414},
      {"home-with-banner", 514, 498},
      {"", 424, 414},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    ASSERT_NO_FATAL_FAILURE(Post("resizeWindow", s.text));
    const X11Window now =
        MainWindowWhen([&](const X11Window& w) { return w.width == s.width && w.height == s.height; });
    EXPECT_EQ(now.width, s.width);
    EXPECT_EQ(now.height, s.height);
    EXPECT_EQ(now.x, before.x) << "left edge kept";
    EXPECT_EQ(now.y, before.y) << "top edge kept";
  }

  // Minimum and maximum size both pinned to the last size, as the window
  // manager is told.
  const CommandResult hints =
      harness_->run({"xprop", "-id", std::to_string(mainWindow_.id), "WM_NORMAL_HINTS"});
  ASSERT_EQ(hints.exitStatus, 0) << hints.output;
  EXPECT_NE(hints.output.find("minimum size: 424 by 414"), std::string::npos) << hints.output;
  EXPECT_NE(hints.output.find("maximum size: 424 by 414"), std::string::npos) << hints.output;
}

TEST_F(WindowE2ETest, BackgroundPaintsTheTitleStrip) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A point in the 28-pixel strip, left of where its buttons sit.
  const int px = mainWindow_.x + mainWindow_.width / 3;
  const int py = mainWindow_.y + 6;
  using RGB = std::array<int, 3>;
  auto probe = [&] { return ScreenPixel(harness_->display(), px, py).value_or(RGB{-1, -1, -1}); };

  const RGB launch = PollUntil<RGB>(probe, [](const RGB& c) { return c == RGB{250, 251, 252}; });
  EXPECT_EQ(launch, (RGB{250, 251, 252})) << "the strip shows the launch colour";

  ASSERT_NO_FATAL_FAILURE(Post("setWindowBackground", "#808080"));
  const RGB grey = PollUntil<RGB>(probe, [](const RGB& c) { return c == RGB{128, 128, 128}; });
  EXPECT_EQ(grey, (RGB{128, 128, 128}));

  // Ignored texts leave the colour as it is; a later valid one applies.
  ASSERT_NO_FATAL_FAILURE(Post("setWindowBackground", "#fff"));
  ASSERT_NO_FATAL_FAILURE(Post("setWindowBackground", "#zzzzzz"));
  ASSERT_NO_FATAL_FAILURE(Post("setWindowBackground", "#FF00zz"));
  const RGB green = PollUntil<RGB>(probe, [](const RGB& c) { return c == RGB{0, 255, 0}; });
  EXPECT_EQ(green, (RGB{0, 255, 0}));
  EXPECT_EQ(harness_->readLog().find("setWindowBackground"), std::string::npos);
}

TEST_F(WindowE2ETest, InboundLinksReachThePage) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string link = "kolvaneprinter://cb?code=a'b\\c";
  const CommandResult second = harness_->runSecondInstance({link});
  EXPECT_EQ(second.exitStatus, 0) << second.output;
  const auto line = harness_->waitForPageLine("callback:");
  ASSERT_TRUE(line) << Diagnostics();
  EXPECT_EQ(*line, "callback:" + link);

  // Three links in one delivery, one of them foreign: two calls, in order.
  const CommandResult three = harness_->runSecondInstance(
      {"kolvaneprinter://one", "https://example.com/two", "kolvaneprinter://three"});
  EXPECT_EQ(three.exitStatus, 0) << three.output;
  ASSERT_TRUE(harness_->waitForPageLine("callback:kolvaneprinter://three")) << Diagnostics();
  EXPECT_EQ(PageLinesStartingWith("callback:"),
            (std::vector<std::string>{"callback:" + link, "callback:kolvaneprinter://one",
                                      "callback:kolvaneprinter://three"}));
}

TEST_F(WindowE2ETest, DeepLinkWithoutHandlerReportsFalse) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Post("openBrowser", "Kolvane://x"));  // no deep link: not opened, no report
  ASSERT_NO_FATAL_FAILURE(Post("openBrowser", "kolvane://x"));
  const auto result = harness_->waitForPageLine("deeplink:");
  ASSERT_TRUE(result) << Diagnostics();
  EXPECT_EQ(*result, "deeplink:false");
  EXPECT_EQ(PageLinesStartingWith("deeplink:").size(), 1u);

  const std::string log = harness_->readLog();
  EXPECT_NE(log.find("] [openBrowser] Not opened (only http, https and mailto links are): Kolvane://x\n"), std::string::npos) << log;
  const auto opened = log.find("] [openBrowser] deeplink: kolvane://x\n");
  const auto failed = log.find("] [openBrowser] deeplink failed: ");
  EXPECT_NE(opened, std::string::npos) << log;
  EXPECT_NE(failed, std::string::npos) << log;
  EXPECT_LT(opened, failed);
}

TEST_F(WindowE2ETest, DeepLinkWithHandlerReportsTrue) {
  // A program registered for the scheme through a desktop entry of this run.
  char pattern[] = "/tmp/kp-e2e-handler-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  removeAfterRun_.push_back(dir);
  fs::create_directories(dir + "/data/applications");
  {
    std::ofstream(dir + "/handler.sh") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << dir << "/opened.tmp' && mv '"
                                       << dir << "/opened.tmp' '" << dir << "/opened'\n";
    std::ofstream(dir + "/data/applications/kp-e2e-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Deep link handler\nNoDisplay=true\nExec=" << dir
        << "/handler.sh %u\nMimeType=x-scheme-handler/kolvane;\n";
    std::ofstream(dir + "/data/applications/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/kolvane=kp-e2e-handler.desktop\n";
  }
  chmod((dir + "/handler.sh").c_str(), 0755);

  AppHarnessOptions options;
  options.env.push_back({"XDG_DATA_HOME", dir + "/data"});
  ASSERT_NO_FATAL_FAILURE(Start(options));
  ASSERT_NO_FATAL_FAILURE(Post("openBrowser", "kolvane://x?token=1"));
  const auto result = harness_->waitForPageLine("deeplink:");
  ASSERT_TRUE(result) << Diagnostics();
  EXPECT_EQ(*result, "deeplink:true");

  const std::string openedPath = dir + "/opened";
  const bool opened = PollUntil<bool>([&] { return fs::exists(openedPath); }, [](bool b) { return b; });
  ASSERT_TRUE(opened);
  EXPECT_EQ(test::ReadFile(openedPath), "kolvane://x?token=1");
  EXPECT_EQ(harness_->readLog().find("deeplink failed"), std::string::npos);
}

TEST_F(WindowE2ETest, AlertsShowOneAfterTheOther) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Post("showAlert", "not json"));
  ASSERT_NO_FATAL_FAILURE(Post("showAlert", R"({"title":"Second","message":"Two"})"));
  ASSERT_TRUE(harness_->waitForLog("] [showAlert] Kolvane: \n")) << Diagnostics();
  ASSERT_TRUE(harness_->waitForLog("] [showAlert] Second: Two\n")) << Diagnostics();

  using Windows = std::vector<X11Window>;
  auto dismiss = [&](const X11Window& alert) {
    harness_->run({"xdotool", "windowfocus", std::to_string(alert.id)});
    harness_->run({"xdotool", "key", "Return"});
  };

  const Windows first = PollUntil<Windows>([&] { return OtherWindows(); }, [](const Windows& w) { return !w.empty(); });
  ASSERT_EQ(first.size(), 1u) << "one alert at a time\n" << Diagnostics();
  const CommandResult type =
      harness_->run({"xprop", "-id", std::to_string(first[0].id), "_NET_WM_WINDOW_TYPE"});
  EXPECT_NE(type.output.find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos) << type.output;
  // The second alert waits for the first: give the main queue time to show
  // it wrongly, bounded by the page's own round trip.
  ASSERT_NO_FATAL_FAILURE(Post("log", "barrier"));
  EXPECT_EQ(OtherWindows().size(), 1u) << "the second alert must wait";

  dismiss(first[0]);
  const Windows second = PollUntil<Windows>(
      [&] { return OtherWindows(); },
      [&](const Windows& w) { return w.size() == 1 && w[0].id != first[0].id; });
  ASSERT_EQ(second.size(), 1u) << Diagnostics();
  EXPECT_NE(second[0].id, first[0].id) << "a new alert after the first was dismissed";

  dismiss(second[0]);
  const Windows none = PollUntil<Windows>([&] { return OtherWindows(); }, [](const Windows& w) { return w.empty(); });
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(harness_->running());
}

// A printer that cannot start says why, in one alert and in the log; the
// window and its page go on.
TEST_F(WindowE2ETest, PrinterThatCannotStartSaysSoInOneAlert) {
  // Another program holds the printer's port on 127.0.0.1.
  const int squatter = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8631);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);
  ASSERT_EQ(listen(squatter, 4), 0);

  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string sentence =
      "The printer \xE2\x80\x9CSend as Fax (Kolvane)\xE2\x80\x9D could not start: port 8631 is in use by "
      "another program or user.";
  EXPECT_TRUE(harness_->waitForLog("] " + sentence + "\n")) << Diagnostics();

  using Windows = std::vector<X11Window>;
  const Windows alerts = PollUntil<Windows>([&] { return OtherWindows(); }, [](const Windows& w) { return !w.empty(); });
  ASSERT_EQ(alerts.size(), 1u) << Diagnostics();
  const CommandResult type = harness_->run({"xprop", "-id", std::to_string(alerts[0].id), "_NET_WM_WINDOW_TYPE"});
  EXPECT_NE(type.output.find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos) << type.output;

  // One alert only, and the page still answers while it is up.
  ASSERT_NO_FATAL_FAILURE(Post("log", "after the alert"));
  EXPECT_EQ(OtherWindows().size(), 1u);
  const std::string log = harness_->readLog();
  EXPECT_EQ(log.find(sentence), log.rfind(sentence)) << "logged more than once\n" << log;
  EXPECT_TRUE(harness_->running());
  close(squatter);
}

}  // namespace
}  // namespace kp::e2e
