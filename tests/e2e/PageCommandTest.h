// A fixture for end-to-end tests whose page polls for cmd-<n>.json beside it,
// acts on each command and then reports "posted:<n>." through the "log"
// message.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AppHarness.h"
#include "BodyCommands.h"

namespace kp::e2e {

class PageCommandTest : public ::testing::Test {
 protected:
  // Starts the program with `page` and waits for the page's "ready" line and
  // the main window.
  void StartPage(const std::string& page, AppHarnessOptions options = {}) {
    options.pageHtml = page;
    harness_.emplace(std::move(options));
    ASSERT_TRUE(harness_->start()) << harness_->error();
    ASSERT_TRUE(harness_->waitForPageLine("ready")) << Diagnostics();
    auto main = harness_->waitForMainWindow();
    ASSERT_TRUE(main) << Diagnostics();
    mainWindow_ = *main;
  }

  // Drops the next command for the page; returns once the page has acted on
  // it. `what` names the command in a failure.
  void Command(const std::string& json, const std::string& what,
               std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const int n = ++posted_;
    WriteCommand(harness_->uiDir(), n, json);
    ASSERT_TRUE(harness_->waitForPageLine("posted:" + std::to_string(n) + ".", bound))
        << what << " was not posted\n" << Diagnostics();
  }

  // Has the page post `message` with the body the command `body` (JSON text
  // of BodyCommand) describes; returns once posted.
  void Post(const std::string& message, const std::string& body,
            std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    Command("{\"message\":" + QuotedJSON(message) + ",\"body\":" + body + "}", message, bound);
  }
  void PostText(const std::string& message, const std::string& text) {
    Post(message, BodyCommand("text", QuotedJSON(text)));
  }

  // The main loop and queue still run: a request the bridge answers at once
  // comes back through them to the page, which logs "reply:<id>:<error>".
  void ExpectMainQueueAnswers(const std::string& id) {
    PostText("httpGet", "{\"id\":\"" + id + "\",\"url\":\"not a url\"}");
    EXPECT_TRUE(harness_->waitForPageLine("reply:" + id + ":Invalid URL")) << Diagnostics();
  }

  // Shown top-level windows of the program other than the main window
  // (alerts).
  std::vector<X11Window> OtherWindows() { return harness_->shownWindowsOtherThan(mainWindow_.id); }

  std::string Diagnostics() const { return harness_->diagnostics(); }

  void TearDown() override { harness_.reset(); }

  std::optional<AppHarness> harness_;
  X11Window mainWindow_;
  int posted_ = 0;
};

}  // namespace kp::e2e
