// A fixture for end-to-end tests whose page polls for cmd-<n>.json beside it,
// acts on each command and then reports "posted:<n>." through the "log"
// message.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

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

  std::string Diagnostics() const { return harness_->diagnostics(); }

  void TearDown() override { harness_.reset(); }

  std::optional<AppHarness> harness_;
  X11Window mainWindow_;
  int posted_ = 0;
};

}  // namespace kp::e2e
