// The whole program killed in the middle of a job and started again on the
// same folders: it comes back, prints, and leaves the cut ".tmp" file alone.
// Quit instead: it drops its waiting jobs by name and leaves nothing behind,
// and job numbers go on in the next run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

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

// Half of a streamed raster job named `name`: its file stays open as ".tmp"
// while the sender waits. Closed by the holder, after the program ended.
struct HalfSentRaster {
  HalfSentRaster(const std::string &raster, const char *name) : http(ConnectPrinter()) {
    if (!http)
      return;
    request = NewPrinterRequest(IPP_OP_PRINT_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "image/pwg-raster");
    sent = cupsSendRequest(http, request, kResource, CUPS_LENGTH_VARIABLE);
    wrote = sent == HTTP_STATUS_CONTINUE ? cupsWriteRequestData(http, raster.data(), raster.size() / 2)
                                         : sent;
  }
  ~HalfSentRaster() {
    ippDelete(request);
    if (http)
      httpClose(http);
  }
  HalfSentRaster(const HalfSentRaster &) = delete;
  HalfSentRaster &operator=(const HalfSentRaster &) = delete;

  http_t *http;
  ipp_t *request = nullptr;
  http_status_t sent = HTTP_STATUS_ERROR, wrote = HTTP_STATUS_ERROR;
};

TEST(RoadRestart, KilledDuringAJobTheProgramStartsAgainPrintsAndLeavesTheTmpFileAlone) {
  AppHarness app;  // the shipped page
  ASSERT_TRUE(app.start()) << app.error();
  const std::string up = WaitUntilUp(app, 1);
  ASSERT_EQ(up, "") << app.readLog() << app.programOutput();
  const std::string out = app.outputDir();

  // Half of a streamed raster job: its file stays open as ".tmp" while the
  // sender waits.
  auto job = std::make_unique<HalfSentRaster>(MakePwgRaster(2), "interrupted");
  ASSERT_NE(job->http, nullptr);
  const http_status_t sent = job->sent, wrote = job->wrote;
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
  job.reset();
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

// The printer library's control socket for this run's user.
std::string ControlSocket(const AppHarness &app) {
  const std::string name = "Send as Fax (Kolvane)";
  if (getuid() == 0)
    return "/run/" + name + ".sock";
  return app.tmpDir() + "/" + name + std::to_string(getuid()) + ".sock";
}

// The highest job number that a "dropped at quit" line of the log names.
int LastDroppedId(const std::string &log) {
  int last = 0;
  for (size_t at = log.find("] Print job "); at != std::string::npos; at = log.find("] Print job ", at + 1))
    if (log.find(" dropped at quit.", at) < log.find('\n', at))
      last = std::max(last, atoi(log.c_str() + at + strlen("] Print job ")));
  return last;
}

// Print-Job of a PDF held until released; the job's number, or 0.
int PrintHeld(const std::string &path, const char *job_name) {
  return PrintFile(path, "application/pdf", std::string(job_name), nullptr, {{"job-hold-until", "indefinite"}});
}

TEST(RoadRestart, QuitDropsWaitingJobsByNameLeavesNothingBehindAndNumbersGoOn) {
  struct Quit {
    const char *name;
    int signal;  // 0: Ctrl+Q in the window
  } quits[] = {{"SIGTERM", SIGTERM}, {"Ctrl+Q", 0}};

  AppHarness app;  // the shipped page
  ASSERT_TRUE(app.start()) << app.error();
  const std::string out = app.outputDir();
  const std::string doc = app.root() + "/held.pdf";
  ASSERT_TRUE(WriteFile(doc, MakePdf(30000, "held")));
  const std::string raster = MakePwgRaster(2);
  int run = 1, last_id = 0;

  for (const auto &q : quits) {
    SCOPED_TRACE(q.name);
    const std::string up = WaitUntilUp(app, run);
    ASSERT_EQ(up, "") << app.readLog() << app.programOutput();

    // A job held in the spool folder, numbered after every job of earlier runs.
    const std::string held_name = std::string("held ") + q.name;
    const int held = PrintHeld(doc, held_name.c_str());
    ASSERT_GT(held, last_id) << cupsLastErrorString();

    // A streamed raster job half sent: its ".tmp" file is open in the output folder.
    auto cut = std::make_unique<HalfSentRaster>(raster, "cut short");
    ASSERT_NE(cut->http, nullptr);
    struct stat socket_info {};
    EXPECT_EQ(lstat(ControlSocket(app).c_str(), &socket_info), 0) << ControlSocket(app);
    const bool open = cut->wrote == HTTP_STATUS_CONTINUE && WaitFor([&] {
      for (const auto &n : Entries(out))
        if (StartsWith(n, "cut short_") && EndsWith(n, ".pdf.tmp"))
          return true;
      return false;
    });

    if (q.signal)
      EXPECT_TRUE(app.signal(q.signal));
    else
      EXPECT_EQ(app.run({"xdotool", "key", "ctrl+q"}).exitStatus, 0);
    const auto status = app.waitForExit(30s);
    cut.reset();
    ASSERT_TRUE(open) << ::testing::PrintToString(Entries(out));
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0);

    // Both jobs are named in the application log; nothing of the run stays.
    const std::string log = app.readLog();
    EXPECT_NE(log.find("Print job " + std::to_string(held) + " \"" + held_name +
                       "\" (pending-held) dropped at quit."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"cut short\" (processing) dropped at quit."), std::string::npos) << log;
    last_id = LastDroppedId(log);
    EXPECT_GT(last_id, held) << "the job cut short came after the held one";
    EXPECT_EQ(Entries(app.tmpDir()), std::vector<std::string>{}) << "the temporary folder";
    EXPECT_NE(lstat(ControlSocket(app).c_str(), &socket_info), 0) << ControlSocket(app);
    EXPECT_EQ(CountEnding(Entries(out), ".tmp"), 0u) << ::testing::PrintToString(Entries(out));

    ASSERT_TRUE(app.restart()) << app.error();
    run++;
  }

  // The next run goes on counting.
  ASSERT_EQ(WaitUntilUp(app, run), "") << app.readLog() << app.programOutput();
  const std::string pdf = MakePdf(30000, "after quit");
  const std::string after = app.root() + "/after-quit.pdf";
  ASSERT_TRUE(WriteFile(after, pdf));
  std::string error;
  const int id = PrintFile(after, "application/pdf", "after-quit", &error);
  EXPECT_GT(id, last_id) << error;
  EXPECT_TRUE(app.waitForPageLine(std::string(kReported) + out + "/after-quit_" + std::to_string(id) + "_", 60s))
      << app.readLog();
  EXPECT_EQ(app.stop(), 0) << app.programOutput();
}

}  // namespace
}  // namespace kp::road
