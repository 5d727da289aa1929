// A real print job through the real program to the page, and the page's removals.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppHarness.h"
#include "read_file.h"
#include "temp_dir.h"

namespace kp::e2e {
namespace {

// Reports what the watcher tells it; removes the printed jobs it is told of:
// the first one by "deletePrintedFile", then everything by "clearPrintedFiles".
constexpr const char kPage[] = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<script>
var h = window.webkit.messageHandlers;
function log(t) { h.log.postMessage(t); }
var jobs = 0;
window.kolvane = {
  _onNewPrintedFile: function (p) {
    log('page: new ' + p);
    if (p.indexOf('_job ') < 0) return;
    jobs++;
    if (jobs == 1) h.deletePrintedFile.postMessage(p);
    if (jobs == 2) h.clearPrintedFiles.postMessage(null);
  }
};
h.startFileWatcher.postMessage(null);
h.startFileWatcher.postMessage(null);
log('page: loaded');
</script></body></html>)";

// Print-Job with the job name taken from the "jobname" variable.
constexpr const char kPrintTest[] = R"({
  NAME "Print a PDF"
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name $user
  ATTR name job-name "$jobname"
  ATTR mimeMediaType document-format application/pdf
  FILE $filename
  STATUS successful-ok
  EXPECT job-id
}
)";

constexpr const char kPdf[] =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

constexpr const char kPrinterUri[] = "ipp://localhost:8631/ipp/print/Send_as_Fax_%28Kolvane%29";

void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}


TEST(PrintedFilesE2E, APrintedJobReachesThePageOnceAndThePageRemovesIt) {
  // The output folder is filled before the program starts: a folder of the
  // test's own, since the harness makes its folders only when it starts.
  test::TempDir folder("kp-files-e2e");
  ASSERT_FALSE(folder.path().empty());
  const std::string work = folder.path();
  const std::string out = work + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  for (const char* f : {"a.pdf", "B.PDF", "c.pdf.tmp", "notes.txt"}) Write(out + "/" + f, kPdf);
  Write(work + "/doc.pdf", kPdf);
  Write(work + "/print.test", kPrintTest);

  AppHarnessOptions options;
  options.pageHtml = kPage;
  options.env = {{"KOLVANE_OUTPUT_DIR", out}};
  AppHarness harness(options);
  ASSERT_TRUE(harness.start()) << harness.error();
  ASSERT_TRUE(harness.waitForPageLine("page: loaded")) << harness.readLog() << harness.programOutput();

  // The files already there come first, in listing order, once each.
  std::vector<std::string> existing;
  for (const auto& name : Listing(out))
    if (name == "a.pdf" || name == "B.PDF") existing.push_back("page: new " + out + "/" + name);
  ASSERT_TRUE(harness.waitForPageLine(existing.back())) << harness.readLog();
  {
    std::vector<std::string> reports;
    for (const auto& l : harness.pageLines())
      if (l.rfind("page: new ", 0) == 0) reports.push_back(l);
    EXPECT_EQ(reports, existing);
  }
  ASSERT_TRUE(harness.waitForLog("] [startFileWatcher] Watching " + out + "\n")) << harness.readLog();

  const CommandResult ready = harness.waitForPrinter();
  ASSERT_EQ(ready.exitStatus, 0) << ready.output;

  // A job whose name holds a quote and a backslash: the page gets the path unaltered.
  const std::string jobName = "it's a \\ first_job 1";
  auto printed = harness.run({"ipptool", "-T", "30", "-t", "-f", work + "/doc.pdf", "-d", "jobname=" + jobName,
                              kPrinterUri, work + "/print.test"},
                             60s);
  ASSERT_EQ(printed.exitStatus, 0) << printed.output;
  auto first = harness.waitForPageLine("page: new " + out + "/it's a \\ first_job 1_");
  ASSERT_TRUE(first) << harness.readLog();
  const std::string firstPath = first->substr(std::string("page: new ").size());
  const std::string firstName = firstPath.substr(out.size() + 1);
  EXPECT_TRUE(firstName.size() > 4 && firstName.substr(firstName.size() - 4) == ".pdf") << firstName;

  // The page asked for its removal.
  ASSERT_TRUE(harness.waitForLog("] [deletePrintedFile] Deleted " + firstName + "\n")) << harness.readLog();
  EXPECT_FALSE(Exists(firstPath));

  // A second job: once it is reported, anything the stream held about the
  // first has been handled too.
  printed = harness.run({"ipptool", "-T", "30", "-t", "-f", work + "/doc.pdf", "-d", "jobname=second_job 2",
                         kPrinterUri, work + "/print.test"},
                        60s);
  ASSERT_EQ(printed.exitStatus, 0) << printed.output;
  auto second = harness.waitForPageLine("page: new " + out + "/second_job 2_");
  ASSERT_TRUE(second) << harness.readLog();
  const std::string secondName = second->substr(std::string("page: new ").size() + out.size() + 1);

  // The page then cleared the folder: PDFs of any case go, the rest stays.
  ASSERT_TRUE(harness.waitForLog("] [clearPrintedFiles] Deleted " + secondName + "\n")) << harness.readLog();
  ASSERT_TRUE(harness.waitForLog("] [clearPrintedFiles] Deleted a.pdf\n")) << harness.readLog();
  ASSERT_TRUE(harness.waitForLog("] [clearPrintedFiles] Deleted B.PDF\n")) << harness.readLog();
  std::vector<std::string> left = Listing(out);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"c.pdf.tmp", "notes.txt"}));

  const auto lines = harness.pageLines();
  EXPECT_EQ(Count(lines, "page: new " + firstPath), 1u) << harness.readLog();
  EXPECT_EQ(Count(lines, *second), 1u) << harness.readLog();
  const std::string log = harness.readLog();
  EXPECT_NE(log.find("] [startFileWatcher] New file detected: " + firstName + "\n"), std::string::npos) << log;
  // The second "startFileWatcher" did nothing: one scan, one stream.
  size_t watching = 0;
  for (size_t at = log.find("[startFileWatcher] Watching"); at != std::string::npos;
       at = log.find("[startFileWatcher] Watching", at + 1))
    ++watching;
  EXPECT_EQ(watching, 1u);

  harness.stop();
}

// HOME unset or empty: the printer and the window both take the user
// database's home folder, so a printed job reaches the page. A folder of the
// test stands in for that home, in a mount namespace of the test's own.
TEST(PrintedFilesE2E, WithoutHomeAPrintedJobLandsWhereTheWindowWatches) {
  const passwd* user = getpwuid(getuid());
  if (geteuid() != 0 || !user || !user->pw_dir || unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "needs root and a mount namespace of its own";

  struct Case {
    const char* name;
    bool unset;  // else empty
  } cases[] = {{"HOME unset", true}, {"HOME empty", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home("kp-files-e2e");
    ASSERT_FALSE(home.path().empty());
    ASSERT_EQ(mount(home.path().c_str(), user->pw_dir, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    Write(home.path() + "/doc.pdf", kPdf);
    Write(home.path() + "/print.test", kPrintTest);

    AppHarnessOptions options;
    options.pageHtml = kPage;
    options.unsetEnv = {"KOLVANE_OUTPUT_DIR"};
    if (c.unset)
      options.unsetEnv.push_back("HOME");
    else
      options.env = {{"HOME", ""}};
    AppHarness harness(options);
    ASSERT_TRUE(harness.start()) << harness.error();

    // The application log is in that home too.
    const std::string dir = user->pw_dir;
    const std::string log = dir + "/Library/Logs/KolvanePrint/kolvane-print.log";
    const std::string out = dir + "/Library/Application Support/KolvanePrint";
    auto logHas = [&](const std::string& needle) {
      return PollUntil<bool>([&] { return test::ReadFile(log).find(needle) != std::string::npos; },
                             [](bool found) { return found; }, 60s);
    };
    ASSERT_TRUE(logHas("page: loaded")) << harness.programOutput();
    ASSERT_TRUE(logHas("] [startFileWatcher] Watching " + out + "\n")) << harness.programOutput();

    const CommandResult ready = harness.waitForPrinter();
    ASSERT_EQ(ready.exitStatus, 0) << ready.output;
    const CommandResult printed = harness.run({"ipptool", "-T", "30", "-t", "-f", home.path() + "/doc.pdf", "-d",
                                               "jobname=no home", kPrinterUri, home.path() + "/print.test"},
                                              60s);
    ASSERT_EQ(printed.exitStatus, 0) << printed.output;
    EXPECT_TRUE(logHas("page: new " + out + "/no home_")) << harness.programOutput();

    harness.stop();
    umount2(user->pw_dir, MNT_DETACH);
  }
}

}  // namespace
}  // namespace kp::e2e
