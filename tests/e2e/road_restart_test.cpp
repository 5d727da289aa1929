// The whole program killed in the middle of a job and started again on the
// same folders: it comes back, prints, and leaves the cut ".tmp" file alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "AppHarness.h"
#include "road_support.h"

namespace kp::road {
namespace {

using namespace std::chrono_literals;
using e2e::AppHarness;

constexpr const char *kBanner = "--- Kolvane Plexward started ";
// What the shipped page logs for each file it is told of.
constexpr const char *kReported = "page: _onNewPrintedFile ";

size_t CountStarting(const std::vector<std::string> &lines, const std::string &prefix) {
  return (size_t)std::count_if(lines.begin(), lines.end(),
                               [&](const std::string &l) { return StartsWith(l, prefix); });
}

// The page's lines that name `needle` anywhere.
std::vector<std::string> LinesNaming(const std::vector<std::string> &lines, const std::string &needle) {
  std::vector<std::string> found;
  for (const auto &l : lines)
    if (l.find(needle) != std::string::npos)
      found.push_back(l);
  return found;
}

// A file as the test saw it: its bytes, size and modification time.
struct FileState {
  bool exists = false;
  off_t size = 0;
  timespec mtime{};
  std::string bytes;
};

FileState Snapshot(const std::string &path) {
  FileState s;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return s;
  s.exists = true;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.bytes = ReadFile(path);
  return s;
}

// The page loaded and the printer answering, `run` times since the test began.
std::string WaitUntilUp(AppHarness &app, int run) {
  if (!app.waitForLog(kBanner, 60s, run))
    return "no banner of run " + std::to_string(run);
  if (!app.waitForMainWindow(true, 60s))
    return "no window in run " + std::to_string(run);
  if (!WaitFor([&] { return CountStarting(app.pageLines(), "page: loaded") >= (size_t)run; }))
    return "the page did not load in run " + std::to_string(run);
  if (!WaitFor(PrinterAnswers))
    return "the printer does not answer in run " + std::to_string(run);
  return "";
}

TEST(RoadRestart, KilledDuringAJobTheProgramStartsAgainPrintsAndLeavesTheTmpFileAlone) {
  AppHarness app;  // the shipped page
  ASSERT_TRUE(app.start()) << app.error();
  const std::string up = WaitUntilUp(app, 1);
  ASSERT_EQ(up, "") << app.readLog() << app.programOutput();
  const std::string out = app.outputDir();

  // Half of a streamed raster job: its file stays open as ".tmp" while the
  // sender waits.
  const std::string raster = MakePwgRaster(2);
  http_t *http = ConnectPrinter();
  ASSERT_NE(http, nullptr);
  ipp_t *request = NewPrinterRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "interrupted");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "image/pwg-raster");
  const http_status_t sent = cupsSendRequest(http, request, kResource, CUPS_LENGTH_VARIABLE);
  const http_status_t wrote = sent == HTTP_STATUS_CONTINUE
                                  ? cupsWriteRequestData(http, raster.data(), raster.size() / 2)
                                  : sent;
  std::string tmp;
  const bool open = wrote == HTTP_STATUS_CONTINUE && WaitFor([&] {
    for (const auto &n : Entries(out)) {
      struct stat st {};
      if (StartsWith(n, "interrupted_") && EndsWith(n, ".pdf.tmp") &&
          !stat((out + "/" + n).c_str(), &st) && st.st_size > 0) {
        tmp = n;
        return true;
      }
    }
    return false;
  });

  // Killed mid-job; the sender's connection goes with it.
  const int status = app.kill();
  ippDelete(request);
  httpClose(http);
  ASSERT_EQ(sent, HTTP_STATUS_CONTINUE);
  ASSERT_EQ(wrote, HTTP_STATUS_CONTINUE);
  ASSERT_TRUE(open) << ::testing::PrintToString(Entries(out));
  EXPECT_EQ(status, 128 + SIGKILL);
  const std::string tmp_path = out + "/" + tmp;
  const std::string finished = tmp.substr(0, tmp.size() - 4);  // the name it would have had
  const FileState before = Snapshot(tmp_path);
  ASSERT_TRUE(before.exists);

  // Started again on the same home, output folder, display and bus.
  ASSERT_TRUE(app.restart()) << app.error();
  const std::string again = WaitUntilUp(app, 2);
  ASSERT_EQ(again, "") << app.readLog() << app.programOutput();

  // A new job lands and reaches the page.
  const std::string pdf = MakePdf(30000, "after restart");
  const std::string doc = app.root() + "/after-restart.pdf";
  ASSERT_TRUE(WriteFile(doc, pdf));
  std::string error;
  const int id = PrintFile(doc, "application/pdf", "after-restart", &error);
  ASSERT_GT(id, 0) << error;
  const auto reported = app.waitForPageLine(
      std::string(kReported) + out + "/after-restart_" + std::to_string(id) + "_", 60s);
  ASSERT_TRUE(reported) << app.readLog();
  const std::string printed = reported->substr(std::string(kReported).size());
  EXPECT_TRUE(EndsWith(printed, ".pdf")) << printed;
  EXPECT_TRUE(ReadFile(printed) == pdf) << printed << " differs";

  // The cut file: same bytes, size and time; not renamed, not removed, and
  // never reported in either run.
  const FileState after = Snapshot(tmp_path);
  ASSERT_TRUE(after.exists) << ::testing::PrintToString(Entries(out));
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
  EXPECT_TRUE(after.bytes == before.bytes) << tmp << " was rewritten";
  const auto names = Entries(out);
  EXPECT_EQ(CountEnding(names, ".tmp"), 1u) << ::testing::PrintToString(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), finished), 0) << ::testing::PrintToString(names);
  EXPECT_EQ(LinesNaming(app.pageLines(), "interrupted_"), std::vector<std::string>{});
  EXPECT_EQ(app.readLog().find("New file detected: interrupted_"), std::string::npos) << app.readLog();

  EXPECT_EQ(app.stop(), 0) << app.programOutput();
}

}  // namespace
}  // namespace kp::road
