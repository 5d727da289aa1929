// The printed-file watcher on a real inotify stream, with real removals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppLog.h"
#include "ClearPrintedFilesHandler.h"
#include "DeletePrintedFileHandler.h"
#include "Fakes.h"
#include "InotifyFileEventStream.h"
#include "PrintedFiles.h"
#include "StartFileWatcherHandler.h"
#include "files_test_support.h"
#include "log_capture.h"
#include "wait_for.h"

namespace kp {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::WriteFile;

// A ceiling for a failing run only.
constexpr auto kWait = std::chrono::seconds(30);

bool WaitUntil(const std::function<bool()>& done) {
  return test::WaitFor(done, kWait, std::chrono::milliseconds(5));
}

class WatcherOnInotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    out = tmp / "out";
    mkdir((tmp / "home").c_str(), 0755);
    platform = fakes.platform();
    platform.fileEvents = std::make_shared<InotifyFileEventStreamFactory>();
  }
  void StartWatcher() {
    watcher = std::make_unique<StartFileWatcherHandler>(platform);
    watcher->setWebView(webView);
    watcher->didReceiveScriptMessage(ScriptValue());
  }
  // Writes a printed file the way the printer does: a ".tmp" name, then a rename.
  void Print(const std::string& name) {
    WriteFile(out + "/" + name + ".tmp");
    ASSERT_EQ(rename((out + "/" + name + ".tmp").c_str(), (out + "/" + name).c_str()), 0);
  }
  // Keeps every log line from here to the end of the test.
  void CaptureLog() { log.emplace(); }
  std::vector<std::string> LoggedLines() { return log ? log->lines() : std::vector<std::string>{}; }
  void TearDown() override { log.reset(); }
  // Waits until `n` replies in all have reached the page.
  bool WaitForReplies(size_t n) {
    return WaitUntil([&] {
      fakes.mainQueue->drain();
      return webView->scripts().size() >= n;
    });
  }

  TempDir tmp{"kp-files"};
  std::string out;
  ScopedEnv home{"HOME", (tmp / "home").c_str()};
  ScopedEnv env{"KOLVANE_OUTPUT_DIR", (tmp / "out").c_str()};
  test::FakePlatform fakes;
  Platform platform;
  std::shared_ptr<test::FakeWebView> webView = std::make_shared<test::FakeWebView>();
  std::unique_ptr<StartFileWatcherHandler> watcher;
  std::optional<test::LogCapture> log;
};

TEST_F(WatcherOnInotifyTest, ARenamedPDFIsReportedOnceAndAgainAfterItsDeletion) {
  StartWatcher();
  Print("job_1.pdf");
  ASSERT_TRUE(WaitForReplies(1));
  EXPECT_EQ(webView->scripts().back(), NewPrintedFileScript(out + "/job_1.pdf"));

  DeletePrintedFileHandler(platform).didReceiveScriptMessage(ScriptValue::text(out + "/job_1.pdf"));
  Print("job_1.pdf");  // reported again only if the removal event made the watcher forget it
  ASSERT_TRUE(WaitForReplies(2));
  EXPECT_EQ(webView->scripts().back(), NewPrintedFileScript(out + "/job_1.pdf"));

  ClearPrintedFilesHandler(platform).didReceiveScriptMessage(ScriptValue());
  Print("job_1.pdf");
  ASSERT_TRUE(WaitForReplies(3));
  EXPECT_EQ(webView->scripts().back(), NewPrintedFileScript(out + "/job_1.pdf"));
}

TEST_F(WatcherOnInotifyTest, OnlyRenamesIntoPlaceAreReported) {
  StartWatcher();
  WriteFile(out + "/direct.pdf");  // written under its final name
  Print("it's \\ odd.PDF");
  ASSERT_TRUE(WaitForReplies(1));
  EXPECT_EQ(webView->scripts(), std::vector<std::string>{NewPrintedFileScript(out + "/it's \\ odd.PDF")});
}

// Links, FIFOs and names that are not UTF-8, moved into the folder, never
// reach the page; the name that is not UTF-8 is logged once.
TEST_F(WatcherOnInotifyTest, OnlyRegularFilesWithUTF8NamesAreReported) {
  CaptureLog();
  StartWatcher();
  const std::string outside = tmp / "outside";
  mkdir(outside.c_str(), 0755);
  WriteFile(outside + "/target.pdf");
  ASSERT_EQ(symlink((outside + "/target.pdf").c_str(), (outside + "/link.pdf").c_str()), 0);
  ASSERT_EQ(mkfifo((outside + "/fifo.pdf").c_str(), 0600), 0);
  WriteFile(outside + "/bad\xFF.pdf");
  for (const char* name : {"link.pdf", "fifo.pdf", "bad\xFF.pdf"})
    ASSERT_EQ(rename((outside + "/" + name).c_str(), (out + "/" + name).c_str()), 0) << name;
  Print("marker.pdf");
  ASSERT_TRUE(WaitForReplies(1));
  watcher.reset();  // no callback runs after this
  fakes.mainQueue->drain();
  EXPECT_EQ(webView->scripts(), std::vector<std::string>{NewPrintedFileScript(out + "/marker.pdf")});
  const auto lines = LoggedLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[startFileWatcher] Cannot report a file whose path is not valid UTF-8: bad\\xFF.pdf"),
            1)
      << ::testing::PrintToString(lines);
}

// The scan and the stream spell a path alike, also when the folder is given
// with a trailing separator: a file moved out and back is a duplicate.
TEST_F(WatcherOnInotifyTest, ScanAndEventsSpellPathsAlike) {
  ScopedEnv slash("KOLVANE_OUTPUT_DIR", (out + "//").c_str());
  mkdir(out.c_str(), 0755);
  WriteFile(out + "/job_1.pdf");
  StartWatcher();
  ASSERT_TRUE(WaitForReplies(1));
  ASSERT_EQ(rename((out + "/job_1.pdf").c_str(), (tmp / "job_1.pdf").c_str()), 0);
  ASSERT_EQ(rename((tmp / "job_1.pdf").c_str(), (out + "/job_1.pdf").c_str()), 0);
  Print("marker.pdf");
  ASSERT_TRUE(WaitForReplies(2));
  EXPECT_EQ(webView->scripts(), (std::vector<std::string>{NewPrintedFileScript(out + "/job_1.pdf"),
                                                          NewPrintedFileScript(out + "/marker.pdf")}));
}

// A PDF renamed into a folder made a moment before can arrive before the
// folder's watch, between the watch and the walk of the folder, or after
// both: whichever it is, it reaches the page once, and nothing is reported
// twice (no duplicate line either).
TEST_F(WatcherOnInotifyTest, AFileRenamedIntoANewFolderAtOnceIsReportedOnce) {
  CaptureLog();
  StartWatcher();
  const std::string staging = tmp / "staging";
  mkdir(staging.c_str(), 0755);
  constexpr int kRounds = 40;
  std::vector<std::string> expected;
  for (int i = 0; i < kRounds; ++i) {
    // Every other round two levels deep, made in one go.
    const std::string folder = out + "/new" + std::to_string(i) + (i % 2 ? "/deeper" : "");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    ASSERT_FALSE(ec) << folder;
    const std::string name = "job_" + std::to_string(i) + ".pdf";
    WriteFile(staging + "/" + name);
    ASSERT_EQ(rename((staging + "/" + name).c_str(), (folder + "/" + name).c_str()), 0);
    expected.push_back(NewPrintedFileScript(folder + "/" + name));
  }
  Print("marker.pdf");
  expected.push_back(NewPrintedFileScript(out + "/marker.pdf"));
  ASSERT_TRUE(WaitForReplies(expected.size())) << webView->scripts().size();
  watcher.reset();  // no callback runs after this
  fakes.mainQueue->drain();
  auto got = webView->scripts();
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  for (const auto& line : LoggedLines())
    EXPECT_EQ(line.find("Duplicate notification suppressed"), std::string::npos) << line;
}

}  // namespace
}  // namespace kp
