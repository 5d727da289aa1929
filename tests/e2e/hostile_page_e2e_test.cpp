// The real program under Xvfb against a hostile page and a hostile server: no
// message body and no answer crashes, freezes or blinds it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppHarness.h"
#include "LoopbackServing.h"
#include "PageCommandTest.h"
#include "ScreenPixel.h"

namespace kp::e2e {
namespace {

using test::ServedOnLoopback;

namespace fs = std::filesystem;

// Posts whatever the test drops into cmd-<n>.json next to it. A command names
// the message and how the page builds the body, since sparse arrays, lone
// surrogates and huge texts do not travel as JSON.
constexpr const char* kPage = R"HTML(<!DOCTYPE html>
<html style="background:transparent"><head><meta charset="utf-8"></head>
<body style="margin:0;background:transparent">
<script>
(function () {
  var h = window.webkit.messageHandlers;
  function log(text) { h.log.postMessage(text); }
  window.kolvane = {
    _onHttpGetResponse: function (id, r, e) { log('reply:' + id + ':' + e); },
    _onTokenResponse: function (r, e) { log('token:' + (r === null ? 'null' : r.length)); },
    _onUploadResult: function (s) { log('upload:' + s); },
    _onDeeplinkResult: function (ok) { log('deeplink:' + ok); },
    _onNewPrintedFile: function (p) {},
    handleCallback: function (u) { log('callback:' + u); }
  };
  function deepText(prefix, depth, suffix) {
    return prefix + '['.repeat(depth) + ']'.repeat(depth) + suffix;
  }
  function build(b) {
    switch (b.kind) {
      case 'text': return b.arg;
      case 'repeat': return b.arg[0].repeat(b.arg[1]);
      case 'deepText': return deepText(b.arg[0], b.arg[1], b.arg[2]);
      case 'sparse': var a = []; a.length = b.arg; return a;
      case 'deepArray': var v = 1; for (var i = 0; i < b.arg; i++) v = [v]; return v;
      case 'bigAlert': return JSON.stringify({title: 'Big', message: 'x'.repeat(b.arg)});
    }
  }
  var next = 1;
  function poll() {
    var xhr = new XMLHttpRequest();
    xhr.onloadend = function () {
      var text = xhr.responseText;
      if (text) {
        var cmd = JSON.parse(text);
        try { h[cmd.message].postMessage(build(cmd.body)); } catch (e) { log('post-error:' + next + ':' + e.name); }
        log('posted:' + next + '.');
        next++;
      }
      setTimeout(poll, 20);
    };
    try { xhr.open('GET', 'cmd-' + next + '.json'); xhr.send(); } catch (e) { setTimeout(poll, 20); }
  }
  log('ready');
  poll();
})();
</script>
</body></html>)HTML";

// "showAlert" last: each alert holds the main queue until it ends.
const char* const kMessages[] = {"log",          "bringToFront",        "openBrowser",      "resizeWindow",
                                 "setWindowBackground", "httpGet",      "postToken",        "startFileWatcher",
                                 "uploadPrintedFile",   "deletePrintedFile", "clearPrintedFiles", "showAlert"};

class HostilePageTest : public PageCommandTest {
 protected:
  void Start(AppHarnessOptions options = {}) {
    options.env.push_back({"no_proxy", "*"});
    options.env.push_back({"NO_PROXY", "*"});
    StartPage(kPage, std::move(options));
  }

  void ExpectPrinterAnswers() {
    const CommandResult r = harness_->waitForPrinter();
    EXPECT_EQ(r.exitStatus, 0) << r.output;
  }
};

// Every hostile body to every message; after each message's rows the page,
// the main queue and the printer still answer. Alerts come last: each one
// holds the main queue until it ends.
TEST_F(HostilePageTest, EveryMessageSurvivesEveryHostileBody) {
  ASSERT_NO_FATAL_FAILURE(Start({.recordSchemes = {"http", "https", "javascript", "kolvane"}}));
  const std::string secret = harness_->root() + "/outside/secret.pdf";
  fs::create_directories(harness_->root() + "/outside");
  std::ofstream(secret) << "%PDF-1.4 secret";
  const std::string printed = harness_->outputDir() + "/hostile.pdf";
  std::ofstream(printed) << "%PDF-1.4 printed";

  const std::string deepMember = "{\"kind\":\"deepText\",\"arg\":[" +
                                 QuotedJSON("{\"id\":\"d\",\"url\":\"not a url\",\"endpoint\":\"http://127.0.0.1:9/\","
                                        "\"body\":\"x\",\"title\":\"t\",\"message\":\"m\",\"path\":" +
                                        QuotedJSON(printed) + ",\"token\":") +
                                 ",100000,\"}\"]}";
  struct Body {
    const char* name;
    std::string command;
  };
  // The page's own engine walks every index of a sparse array when it posts
  // one (7 s for a length of 1e7, 31 s for 2^32-1, measured), all in the page
  // before the program hears of it. Every message gets a length past the
  // program's bound that the page posts quickly; the two long ones go through
  // "log", since the program converts a body the same way for every message
  // before any handler sees it.
  const Body everyMessageBodies[] = {
      {"deep JSON text", R"({"kind":"deepText","arg":["",100000,""]})"},
      {"deep JSON beside usable members", deepMember},
      {"sparse array of length 1e6", R"({"kind":"sparse","arg":1000000})"},
      {"deeply nested script array", R"({"kind":"deepArray","arg":100000})"},
      {"NUL inside a size name", R"({"kind":"text","arg":"home\u0000-with-banner"})"},
      {"NUL inside a deep link", R"({"kind":"text","arg":"kolvane://nul\u0000tail"})"},
      {"lone surrogate", R"({"kind":"text","arg":"home\ud800"})"},
      {"10 MB text", R"({"kind":"repeat","arg":["x",10485760]})"},
      {"local file link", "{\"kind\":\"text\",\"arg\":" + QuotedJSON("file://" + secret) + "}"},
      {"script link", R"js({"kind":"text","arg":"javascript:alert(document.title)"})js"},
  };

  const Body pageCostlyBodies[] = {
      {"sparse array of length 1e7", R"({"kind":"sparse","arg":10000000})"},
      {"sparse array of length 2^32-1", R"({"kind":"sparse","arg":4294967295})"},
  };
  for (const auto& body : pageCostlyBodies) {
    SCOPED_TRACE(body.name);
    ASSERT_NO_FATAL_FAILURE(Post("log", body.command, std::chrono::seconds(240)));
    ExpectMainQueueAnswers(std::string("after-") + body.name);
  }

  int round = 0;
  for (const char* message : kMessages) {
    SCOPED_TRACE(message);
    const bool alerts = std::string(message) == "showAlert";
    if (alerts) {
      // Before the alerts hold the main queue: a size name followed by a NUL
      // is not that size name ("home" would keep 514 x 414).
      ASSERT_NO_FATAL_FAILURE(PostText("resizeWindow", "home-with-banner"));
      ASSERT_NO_FATAL_FAILURE(Post("resizeWindow", R"({"kind":"text","arg":"home\u0000-with-banner"})"));
      ExpectMainQueueAnswers("resized");
      const auto now = harness_->windowInfo(mainWindow_.id);
      ASSERT_TRUE(now);
      EXPECT_EQ(now->width, 424);
      EXPECT_EQ(now->height, 414);
    }
    for (const auto& body : everyMessageBodies) {
      SCOPED_TRACE(body.name);
      ASSERT_NO_FATAL_FAILURE(Post(message, body.command));
    }
    ASSERT_TRUE(harness_->running()) << Diagnostics();
    if (!alerts) ExpectMainQueueAnswers("alive-" + std::to_string(++round));
  }
  // The alerts wait for the user; the page and the printer answer meanwhile.
  EXPECT_FALSE(OtherWindows().empty());
  ASSERT_NO_FATAL_FAILURE(PostText("log", "still here"));
  ExpectPrinterAnswers();
  ASSERT_TRUE(harness_->running());

  // What the bodies did: only whole texts count, and nothing left by a
  // foreign scheme. Read from the program's standard error, which has every
  // line: the 10 MB line rotates the log file.
  const std::string out = harness_->programOutput();
  EXPECT_EQ(out.find("[openBrowser] deeplink: kolvane://nul"), std::string::npos);
  EXPECT_NE(out.find("[openBrowser] Not opened (only http, https and mailto links are): file://" + secret),
            std::string::npos);
  EXPECT_NE(out.find("[openBrowser] Not opened (only http, https and mailto links are): javascript:alert"),
            std::string::npos);
  EXPECT_EQ(out.find("\n[JS] home\n"), std::string::npos) << "a text cut at its NUL or lone surrogate";
  EXPECT_NE(out.find(std::string("\n[JS] home\0-with-banner\n", 24)), std::string::npos);
  EXPECT_EQ(out.find("[uploadPrintedFile] Uploading"), std::string::npos);
  for (const auto& url : harness_->openedURLs()) ADD_FAILURE() << "opened " << url;
  EXPECT_TRUE(fs::exists(secret));
}

// A fax service that answers with JSON nested far too deep: the answers are
// taken as no JSON and the program keeps running.
TEST_F(HostilePageTest, DeepJSONAnswersFromTheServerLeaveTheProgramRunning) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  httplib::Server server;
  server.Post("/upload", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"path\":" + deep + "}", "application/json");
  });
  server.Get("/get", [&](const httplib::Request&, httplib::Response& res) { res.set_content(deep, "application/json"); });
  server.Post("/token", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"access_token\":" + deep + "}", "application/json");
  });
  ServedOnLoopback serving(server);
  const int port = serving.port();
  ASSERT_GT(port, 0);
  const std::string base = serving.base();

  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string printed = harness_->outputDir() + "/answer.pdf";
  std::ofstream(printed) << "%PDF-1.4";

  struct Case {
    const char* name;
    const char* message;
    std::string text;
    std::string pageLine;  // what reaches the page
  } cases[] = {
      {"upload answer", "uploadPrintedFile",
       "{\"path\":" + QuotedJSON(printed) + ",\"token\":\"t\",\"endpoint\":" + QuotedJSON(base + "/upload") + "}",
       "upload:{\"path\":" + QuotedJSON(printed) + ",\"storagePath\":\"\"}"},
      {"GET answer", "httpGet", "{\"id\":\"g\",\"url\":" + QuotedJSON(base + "/get") + "}", "reply:g:null"},
      {"token answer", "postToken", "{\"endpoint\":" + QuotedJSON(base + "/token") + ",\"body\":\"code=1\"}",
       "token:" + std::to_string(deep.size() + 17)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(PostText(c.message, c.text));
    const auto line = harness_->waitForPageLine(c.pageLine.substr(0, c.pageLine.find(':') + 1));
    ASSERT_TRUE(line) << Diagnostics();
    EXPECT_EQ(*line, c.pageLine);
    ASSERT_TRUE(harness_->running()) << Diagnostics();
  }
  EXPECT_TRUE(harness_->waitForLog("] [uploadPrintedFile] OK -> (null)\n")) << Diagnostics();
  ExpectMainQueueAnswers("after-answers");
}

// A termination request while alerts are shown ends them and the program,
// through the usual quit (exit status 0); a huge alert text is shown cut.
TEST_F(HostilePageTest, TerminationEndsOpenAlerts) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    posted_ = 0;
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Post("showAlert", R"({"kind":"bigAlert","arg":10485760})"));
    ASSERT_NO_FATAL_FAILURE(PostText("showAlert", R"({"title":"Second","message":"waits"})"));
    const auto alerts = PollUntil<std::vector<X11Window>>([&] { return OtherWindows(); },
                                                          [](const auto& w) { return !w.empty(); });
    ASSERT_EQ(alerts.size(), 1u) << Diagnostics();
    // The window still answers while the big alert is up.
    ASSERT_NO_FATAL_FAILURE(PostText("log", "during the alert"));

    ASSERT_TRUE(harness_->signal(sig));
    const auto status = harness_->waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "still running with an alert open\n" << Diagnostics();
    EXPECT_EQ(*status, 0);
    harness_.reset();
  }
}

// The launch gives the page area the window colour: a page without a
// background of its own shows it.
TEST_F(HostilePageTest, TransparentPageShowsTheContentColour) {
  ASSERT_NO_FATAL_FAILURE(Start());
  using RGB = std::array<int, 3>;
  const int px = mainWindow_.x + mainWindow_.width / 2;
  const int py = mainWindow_.y + mainWindow_.height / 2;
  const RGB colour = PollUntil<RGB>(
      [&] { return ScreenPixel(harness_->display(), px, py).value_or(RGB{-1, -1, -1}); },
      [](const RGB& c) { return c == RGB{250, 251, 252}; });
  EXPECT_EQ(colour, (RGB{250, 251, 252}));
}

}  // namespace
}  // namespace kp::e2e
