// Jobs printed through the real printer service on loopback with libcups as
// the IPP client: every job must land as one file in the output folder.
#include <gtest/gtest.h>

#include "road_support.h"

#include <cups/cups.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef KP_PRINTER_RUNNER
#  error "KP_PRINTER_RUNNER must name the printer service runner"
#endif
#ifndef KP_TEST_DATA_DIR
#  error "KP_TEST_DATA_DIR must name the test data folder"
#endif

namespace {

using namespace kp::road;

std::string LocalStamp(time_t when) {
  struct tm t;
  localtime_r(&when, &t);
  char buffer[32];
  strftime(buffer, sizeof(buffer), "%Y%m%d_%H%M%S", &t);
  return buffer;
}

std::string Repeat(const std::string &unit, int times) {
  std::string s;
  for (int i = 0; i < times; i++)
    s += unit;
  return s;
}

bool CancelJob(int id) {
  http_t *http = ConnectPrinter();
  if (!http)
    return false;
  ipp_t *request = NewPrinterRequest(IPP_OP_CANCEL_JOB);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
  ippDelete(cupsDoRequest(http, request, kResource));
  bool ok = cupsLastError() < IPP_STATUS_REDIRECTION_OTHER_SITE;
  httpClose(http);
  return ok;
}

// The printed file of job id: "<stem>_<id>_<YYYYMMDD>_<HHMMSS>.pdf" whose time
// lies between before and after. Returns its name, or nothing.
std::optional<std::string> FindPrinted(const std::vector<std::string> &names, const std::string &stem,
                                       int id, time_t before, time_t after) {
  const std::string prefix = stem + "_" + std::to_string(id) + "_";
  for (const auto &n : names) {
    if (n.compare(0, prefix.size(), prefix) || !EndsWith(n, ".pdf"))
      continue;
    const std::string stamp = n.substr(prefix.size(), n.size() - prefix.size() - 4);
    if (std::regex_match(stamp, std::regex("[0-9]{8}_[0-9]{6}")) && stamp >= LocalStamp(before) &&
        stamp <= LocalStamp(after))
      return n;
  }
  return std::nullopt;
}

// Each test starts its own service; the output folder's name has a blank, as
// the default one does.
class PrintJobTest : public ::testing::Test {
 protected:
  PrintJobTest() : root_("kp-print-job"), service_(KP_PRINTER_RUNNER, root_.path(), "out folder") {}

  void SetUp() override {
    ASSERT_FALSE(root_.path().empty()) << "no temporary folder";
    const auto failure = service_.Start();
    ASSERT_FALSE(failure) << *failure;
    scratch_ = root_.path() + "/";
  }

  void TearDown() override { StopKeepingFailures(service_, root_, HasFailure()); }

  // Writes a document beside the output folder.
  std::string Document(const std::string &name, const std::string &data) {
    const std::string path = scratch_ + name;
    WriteFile(path, data);
    return path;
  }

  // Prints pdf under job_name and waits until its file is in place: the
  // file's name, or nothing.
  std::optional<std::string> PrintPdf(const std::string &job_name, const std::string &pdf) {
    const time_t before = time(nullptr);
    std::string error;
    const int id = PrintFile(Document(job_name + ".pdf", pdf), "application/pdf", job_name, &error);
    if (id <= 0) {
      ADD_FAILURE() << error;
      return std::nullopt;
    }
    return WaitPrinted(job_name, id, before);
  }

  // Waits until the job's file is in place and nothing is being written.
  std::optional<std::string> WaitPrinted(const std::string &stem, int id, time_t before) {
    std::optional<std::string> found;
    WaitFor([&] {
      auto names = Entries(service_.out());
      found = FindPrinted(names, stem, id, before, time(nullptr));
      return found && CountEnding(names, ".tmp") == 0;
    });
    return found;
  }

  TempDir root_;
  PrinterProcess service_;
  std::string scratch_;
};

TEST_F(PrintJobTest, PdfLandsUnchangedUnderItsJobName) {
  // Not a multiple of the 64 KiB copy buffer, nor of the device's 8 KiB buffer.
  const std::string pdf = MakePdf(1024 * 1024 + 65537, "single");
  const time_t before = time(nullptr);
  std::string error;
  const int id = PrintFile(Document("doc.pdf", pdf), "application/pdf", "quarterly", &error);
  ASSERT_GT(id, 0) << error;

  auto name = WaitPrinted("quarterly", id, before);
  ASSERT_TRUE(name) << "files: " << ::testing::PrintToString(Entries(service_.out()));
  EXPECT_EQ(Entries(service_.out()), std::vector<std::string>{*name});
  EXPECT_TRUE(ReadFile(service_.out() + "/" + *name) == pdf) << "content differs";

  // The library's log names the final path while the file is being written.
  const std::string log = ReadFile(service_.log_path());
  EXPECT_NE(log.find("Saving print job to \"" + service_.out() + "/" + *name + "\"."), std::string::npos)
      << log;
}

TEST_F(PrintJobTest, JobNamesBecomeSafeFileNames) {
  const std::string pdf = MakePdf(2000, "names");
  const std::string path = Document("names.pdf", pdf);
  struct Case {
    const char *name;
    std::optional<std::string> job_name;
    std::string stem;
  } cases[] = {
    {"slash", std::string("a/b"), "a_b"},
    {"tab", std::string("tab\there"), "tab_here"},
    {"DEL", std::string("del\x7f" "end"), "del_end"},
    {"UTF-8 stays", std::string("Fax f\xC3\xBCr M\xC3\xBCller"), "Fax f\xC3\xBCr M\xC3\xBCller"},
    {"150 bytes keep 100", std::string(150, 'L'), std::string(100, 'L')},
    {"40 CJK characters keep 33 whole ones", Repeat("\xE6\x8A\xA5", 40), Repeat("\xE6\x8A\xA5", 33)},
    {"bytes that are not UTF-8", std::string("bad\xFF\xC0\xAF" "name\xE6\x8A"),
     "bad___name__"},
    {"dot dot stays inside", std::string(".."), ".."},
    {"dot dot slash stays inside", std::string("../x"), ".._x"},
    {"own extension stays", std::string("report.pdf"), "report.pdf"},
    {"no name is the library's default", std::nullopt, "Untitled"},
    {"empty name is untitled", std::string(""), "untitled"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const time_t before = time(nullptr);
    std::string error;
    const int id = PrintFile(path, "application/pdf", c.job_name, &error);
    ASSERT_GT(id, 0) << error;
    auto name = WaitPrinted(c.stem, id, before);
    ASSERT_TRUE(name) << "files: " << ::testing::PrintToString(Entries(service_.out()));
    EXPECT_TRUE(ReadFile(service_.out() + "/" + *name) == pdf);
  }
  // Every file stayed directly in the output folder, nothing above it.
  EXPECT_EQ(Entries(service_.out()).size(), std::size(cases));
  EXPECT_EQ(CountEnding(Entries(scratch_), ".pdf"), 1u);  // only names.pdf
}

TEST_F(PrintJobTest, ImagesBecomePwgRaster) {
  struct Case {
    const char *name;
    const char *file;
    const char *format;
  } cases[] = {
    {"JPEG", "two-colours.jpg", "image/jpeg"},
    {"PNG", "two-colours.png", "image/png"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const time_t before = time(nullptr);
    std::string error;
    const int id = PrintFile(std::string(KP_TEST_DATA_DIR) + "/" + c.file, c.format, c.name, &error);
    ASSERT_GT(id, 0) << error;
    auto name = WaitPrinted(c.name, id, before);
    ASSERT_TRUE(name) << "files: " << ::testing::PrintToString(Entries(service_.out()));
    const std::string data = ReadFile(service_.out() + "/" + *name);
    EXPECT_EQ(data.substr(0, 4), "RaS2");
    EXPECT_GT(data.size(), 1796u);  // A sync word and at least one page header
  }
}

TEST_F(PrintJobTest, RawSocketJobLands) {
  const std::string pdf = MakePdf(300000, "raw socket");
  const time_t before = time(nullptr);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kRawPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = WaitFor([&] { return connect(fd, (sockaddr *)&addr, sizeof(addr)) == 0; }, std::chrono::seconds(10));
  ASSERT_TRUE(connected) << strerror(errno);
  size_t sent = 0;
  while (sent < pdf.size()) {
    ssize_t n = write(fd, pdf.data() + sent, pdf.size() - sent);
    ASSERT_GT(n, 0) << strerror(errno);
    sent += (size_t)n;
  }
  close(fd);

  std::vector<std::string> names;
  ASSERT_TRUE(WaitFor([&] {
    names = Entries(service_.out());
    return CountEnding(names, ".pdf") == 1 && CountEnding(names, ".tmp") == 0;
  })) << ::testing::PrintToString(names);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(names[0], m, std::regex("Untitled_([0-9]+)_[0-9]{8}_[0-9]{6}\\.pdf")))
      << names[0];
  EXPECT_TRUE(FindPrinted(names, "Untitled", std::stoi(m[1]), before, time(nullptr)));
  EXPECT_TRUE(ReadFile(service_.out() + "/" + names[0]) == pdf);
}

TEST_F(PrintJobTest, TwentyJobsAtOnceEachLandInTheirOwnFile) {
  constexpr int kJobs = 20;
  std::vector<std::string> docs(kJobs), paths(kJobs), errors(kJobs);
  std::vector<int> ids(kJobs);
  for (int i = 0; i < kJobs; i++) {
    docs[i] = MakePdf(200000 + 4099 * i, "job " + std::to_string(i));
    paths[i] = Document("job" + std::to_string(i) + ".pdf", docs[i]);
  }
  const time_t before = time(nullptr);
  std::vector<std::thread> senders;
  for (int i = 0; i < kJobs; i++)
    senders.emplace_back([&, i] {
      ids[i] = PrintFile(paths[i], "application/pdf", ("batch-" + std::to_string(i)).c_str(), &errors[i]);
    });
  for (auto &t : senders)
    t.join();
  for (int i = 0; i < kJobs; i++)
    ASSERT_GT(ids[i], 0) << "job " << i << ": " << errors[i];

  std::vector<std::string> names;
  ASSERT_TRUE(WaitFor([&] {
    names = Entries(service_.out());
    return CountEnding(names, ".pdf") == kJobs && CountEnding(names, ".tmp") == 0;
  })) << ::testing::PrintToString(names);
  EXPECT_EQ(names.size(), (size_t)kJobs);
  for (int i = 0; i < kJobs; i++) {
    SCOPED_TRACE("job " + std::to_string(i));
    auto name = FindPrinted(names, "batch-" + std::to_string(i), ids[i], before, time(nullptr));
    ASSERT_TRUE(name);
    EXPECT_TRUE(ReadFile(service_.out() + "/" + *name) == docs[i]) << "content of " << *name;
  }
}

// Files already at a job's name (an earlier run's, in the same second) stay
// byte for byte: the job takes the next free name.
TEST_F(PrintJobTest, EarlierFilesAtTheJobsNameStay) {
  struct Case {
    const char *name;
    std::vector<std::string> taken;  // Suffixes of the names already there
    std::string lands;               // Suffix of the job's file
  } cases[] = {
    {"name taken", {""}, "-2"},
    {"name and -2 taken", {"", "-2"}, "-3"},
  };
  int id = 0;  // The service is fresh: jobs count from 1
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    id++;
    const std::string stem = std::string("taken_") + std::to_string(id) + "_";
    // Earlier files for every second the job may start in.
    std::map<std::string, std::string> earlier;
    const time_t now = time(nullptr);
    for (time_t t = now - 1; t <= now + kWaitSeconds; t++)
      for (const auto &suffix : c.taken) {
        const std::string name = stem + LocalStamp(t) + suffix + ".pdf";
        earlier[name] = "earlier " + name;
        ASSERT_TRUE(WriteFile(service_.out() + "/" + name, earlier[name]));
      }

    const std::string pdf = MakePdf(7000, c.name);
    std::string error;
    ASSERT_EQ(PrintFile(Document("taken.pdf", pdf), "application/pdf", "taken", &error), id) << error;

    std::vector<std::string> added;
    ASSERT_TRUE(WaitFor([&] {
      added.clear();
      const auto names = Entries(service_.out());
      for (const auto &name : names)
        if (StartsWith(name, stem) && !earlier.count(name))
          added.push_back(name);
      return added.size() == 1 && CountEnding(names, ".tmp") == 0;
    })) << ::testing::PrintToString(added);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(added[0], m, std::regex(stem + "([0-9]{8}_[0-9]{6})(.*)\\.pdf")))
        << added[0];
    EXPECT_EQ(m[2].str(), c.lands);
    EXPECT_TRUE(earlier.count(stem + m[1].str() + ".pdf")) << "started outside the planted seconds";
    EXPECT_TRUE(ReadFile(service_.out() + "/" + added[0]) == pdf);
    for (const auto &[name, data] : earlier)
      EXPECT_EQ(ReadFile(service_.out() + "/" + name), data) << name;

    // The log says where the job went instead.
    const std::string log = ReadFile(service_.log_path());
    EXPECT_NE(log.find("Saved print job to \"" + service_.out() + "/" + added[0] + "\": \"" +
                       service_.out() + "/" + stem + m[1].str() + ".pdf\" exists."),
              std::string::npos)
        << log;
    RemoveTree(service_.out());
    mkdir(service_.out().c_str(), 0700);
  }
}

// An output folder of any name the file system allows gets the job, whatever
// a URI reads specially in that name.
TEST(OutputFolderName, EveryNameGetsItsJobs) {
  struct Case {
    const char *name;
    const char *folder;
  } cases[] = {
    {"question mark", "faxes?2024"},
    {"a query of its own", "out?ext=txt"},
    {"hash", "faxes#2"},
    {"percent", "100% faxes"},
    {"an escape as text", "faxes%3F"},
    {"blanks", "my  faxes "},
    {"non-ASCII", "Faxe f\xC3\xBCr M\xC3\xBCller \xE6\x8A\xA5"},
  };
  const std::string pdf = MakePdf(9000, "folder names");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("kp-folder-name");
    ASSERT_FALSE(root.path().empty());
    PrinterProcess service(KP_PRINTER_RUNNER, root.path(), c.folder);
    const auto failure = service.Start();
    ASSERT_FALSE(failure) << *failure;
    WriteFile(root.path() + "/doc.pdf", pdf);

    const time_t before = time(nullptr);
    std::string error;
    const int id = PrintFile(root.path() + "/doc.pdf", "application/pdf", "named", &error);
    ASSERT_GT(id, 0) << error;
    std::optional<std::string> name;
    const bool printed = WaitFor([&] {
      const auto names = Entries(service.out());
      name = FindPrinted(names, "named", id, before, time(nullptr));
      return name && CountEnding(names, ".tmp") == 0;
    });
    const std::string log = ReadFile(service.log_path());
    ASSERT_TRUE(printed) << ::testing::PrintToString(Entries(service.out())) << log;
    EXPECT_TRUE(ReadFile(service.out() + "/" + *name) == pdf);
    EXPECT_EQ(Entries(service.out()), std::vector<std::string>{*name});
    EXPECT_NE(log.find("Saving print job to \"" + service.out() + "/" + *name + "\"."), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Unable to open"), std::string::npos) << log;
    StopKeepingFailures(service, root, ::testing::Test::HasFailure());
  }
}

// Streams a raster job: the first page and part of the second, then
// `finish` (cancel the job, or drop the connection); the job's number.
int StreamRasterJob(const char *job_name, const std::string &out,
                    const std::function<void(http_t *, int id)> &finish, std::string *why) {
  const std::string raster = MakePwgRaster(2);
  const size_t part = raster.size() * 3 / 4;

  http_t *http = ConnectPrinter();
  if (!http) {
    *why = "no connection";
    return 0;
  }
  ipp_t *request = NewPrinterRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, job_name);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "image/pwg-raster");
  int id = 0;
  if (cupsSendRequest(http, request, kResource, CUPS_LENGTH_VARIABLE) == HTTP_STATUS_CONTINUE &&
      cupsWriteRequestData(http, raster.data(), part) == HTTP_STATUS_CONTINUE) {
    // The device is open once the temporary file exists.
    std::vector<std::string> names;
    WaitFor([&] {
      names = Entries(out);
      return CountEnding(names, ".tmp") == 1;
    });
    std::smatch m;
    if (names.size() == 1 &&
        std::regex_match(names[0], m, std::regex(std::string(job_name) + "_([0-9]+)_.*\\.pdf\\.tmp")))
      id = std::stoi(m[1]);
    else
      *why = "no temporary file: " + ::testing::PrintToString(names);
  } else
    *why = cupsLastErrorString();
  finish(id ? http : nullptr, id);
  if (id) {
    ippDelete(cupsGetResponse(http, kResource));
  }
  ippDelete(request);
  httpClose(http);
  return id;
}

// The output folder moved while a job is written: the job's file comes into
// place in the moved folder, the log says so, and the next job gets a new
// folder at the configured path.
TEST_F(PrintJobTest, FolderMovedWhileAJobIsWritten) {
  const std::string raster = MakePwgRaster(2);
  const std::string raster_rest = raster.substr(raster.size() * 3 / 4);  // What StreamRasterJob holds back
  const std::string moved = root_.path() + "/moved folder";
  std::string why;
  const int id = StreamRasterJob("moving", service_.out(), [&](http_t *http, int job) {
    if (!job)
      return;
    ASSERT_EQ(rename(service_.out().c_str(), moved.c_str()), 0) << strerror(errno);
    cupsWriteRequestData(http, raster_rest.data(), raster_rest.size());
  }, &why);
  ASSERT_GT(id, 0) << why;
  ASSERT_TRUE(WaitFor([&] { return JobState(id) == IPP_JSTATE_COMPLETED; })) << JobState(id);

  std::vector<std::string> names;
  ASSERT_TRUE(WaitFor([&] {
    names = Entries(moved);
    return names.size() == 1 && CountEnding(names, ".tmp") == 0;
  })) << ::testing::PrintToString(names);
  ASSERT_EQ(JobFiles(names, "moving", id).size(), 1u) << names[0];
  EXPECT_EQ(ReadFile(moved + "/" + names[0]).substr(0, 4), "RaS2");
  const std::string log = ReadFile(service_.log_path());
  EXPECT_NE(log.find("Output folder \"" + service_.out() + "\" was moved or renamed while \"" + names[0] +
                     "\" was written; saved print job to \"" + moved + "/" + names[0] + "\"."),
            std::string::npos)
      << log;

  const std::string pdf = MakePdf(4000, "after the move");
  auto name = PrintPdf("next", pdf);
  ASSERT_TRUE(name) << ::testing::PrintToString(Entries(service_.out()));
  EXPECT_TRUE(ReadFile(service_.out() + "/" + *name) == pdf);
  EXPECT_EQ(Entries(moved), names);
}

// Only a completed job brings its file into place: every other ending
// removes what was written, and the printer goes on printing.
TEST_F(PrintJobTest, JobsThatDoNotCompleteLeaveNoFile) {
  const std::string raster = MakePwgRaster(2);
  const std::string raster_rest = raster.substr(raster.size() * 3 / 4);  // What StreamRasterJob holds back
  struct Case {
    const char *name;
    std::function<int(std::string *why)> send;
    ipp_jstate_t state;
  } cases[] = {
    {"plain text the library cannot print",
     [&](std::string *why) {
       return PrintFile(Document("note.txt", "just some text\n"), "text/plain", "plain", why);
     },
     IPP_JSTATE_ABORTED},
    {"canceled after its device opened",
     [&](std::string *why) {
       return StreamRasterJob("halfway", service_.out(), [&](http_t *http, int id) {
         if (!id)
           return;
         CancelJob(id);
         cupsWriteRequestData(http, raster_rest.data(), raster_rest.size());
       }, why);
     },
     IPP_JSTATE_CANCELED},
    {"raster stream that breaks off",
     [&](std::string *why) {
       return StreamRasterJob("broken", service_.out(), [](http_t *http, int) {
         if (http)
           shutdown(httpGetFd(http), SHUT_WR);  // The client goes in the middle of page 2
       }, why);
     },
     IPP_JSTATE_ABORTED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const int id = c.send(&why);
    ASSERT_GT(id, 0) << why;
    EXPECT_TRUE(WaitFor([&] { return JobState(id) == c.state; })) << JobState(id);
    EXPECT_TRUE(WaitFor([&] { return Entries(service_.out()).empty(); }))
        << ::testing::PrintToString(Entries(service_.out()));

    // The next document still prints.
    const std::string pdf = MakePdf(4000, c.name);
    auto name = PrintPdf("next", pdf);
    ASSERT_TRUE(name) << ::testing::PrintToString(Entries(service_.out()));
    EXPECT_TRUE(ReadFile(service_.out() + "/" + *name) == pdf);
    unlink((service_.out() + "/" + *name).c_str());
  }
}

// The output folder removed while the service runs is made again at the next
// job, which lands in it; nothing ever writes a file at the folder's path.
TEST_F(PrintJobTest, RemovedOutputFolderIsMadeAgain) {
  for (int round = 1; round <= 2; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string pdf = MakePdf(6000, "again " + std::to_string(round));
    const std::string path = Document("again.pdf", pdf);
    RemoveTree(service_.out());
    const time_t before = time(nullptr);
    std::string error;
    const int id = PrintFile(path, "application/pdf", "again", &error);
    ASSERT_GT(id, 0) << error;
    auto name = WaitPrinted("again", id, before);
    ASSERT_TRUE(name) << ::testing::PrintToString(Entries(service_.out()));
    struct stat info;
    ASSERT_EQ(lstat(service_.out().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(Entries(service_.out()), std::vector<std::string>{*name});
    EXPECT_TRUE(ReadFile(service_.out() + "/" + *name) == pdf);
  }
}

// A regular file that took the output folder's place is never written: the
// job waits on the device's message until a folder can be made there again.
TEST_F(PrintJobTest, RegularFileAtTheFolderPathIsNeverWritten) {
  const std::string pdf = MakePdf(5000, "waits");
  const std::string path = Document("waits.pdf", pdf);
  RemoveTree(service_.out());
  ASSERT_TRUE(WriteFile(service_.out(), "my notes;"));
  const time_t before = time(nullptr);
  std::string error;
  const int id = PrintFile(path, "application/pdf", "waits", &error);
  ASSERT_GT(id, 0) << error;

  // The library's log writes a quote as \'.
  const std::string message =
      "[Device] Unable to open \\'" + service_.out() + "\\': " + strerror(ENOTDIR);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(service_.log_path()).find(message) != std::string::npos; }))
      << ReadFile(service_.log_path());
  EXPECT_EQ(ReadFile(service_.out()), "my notes;");

  ASSERT_EQ(unlink(service_.out().c_str()), 0);
  auto name = WaitPrinted("waits", id, before);
  ASSERT_TRUE(name) << ::testing::PrintToString(Entries(service_.out()));
  EXPECT_TRUE(ReadFile(service_.out() + "/" + *name) == pdf);
}

TEST_F(PrintJobTest, IdentifyWritesBellMessageAndLineFeed) {
  struct Case {
    const char *name;
    const char *message;
    std::string expected;
  } cases[] = {
    {"with a message", "Find me", "\aFind me\n"},
    {"without a message", nullptr, "\a"},
  };
  std::string expected_so_far;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    http_t *http = ConnectPrinter();
    ASSERT_NE(http, nullptr);
    ipp_t *request = NewPrinterRequest(IPP_OP_IDENTIFY_PRINTER);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "identify-actions", nullptr, "sound");
    if (c.message)
      ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_TEXT, "message", nullptr, c.message);
    ippDelete(cupsDoRequest(http, request, kResource));
    EXPECT_LT(cupsLastError(), IPP_STATUS_REDIRECTION_OTHER_SITE) << cupsLastErrorString();
    httpClose(http);

    // Flushed at once: the bytes are there as soon as the request is answered.
    expected_so_far += c.expected;
    EXPECT_EQ(ReadFile(service_.stdout_path()), expected_so_far);
  }
}

// Makes a folder unwritable, for root too (where permissions do not stop
// writes) through the immutable flag; undone on every path.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(std::string path) : path_(std::move(path)) {}
  ~UnwritableFolder() { Release(); }

  // Returns an empty text on success, else why the folder cannot be locked.
  std::string Lock() {
    if (geteuid() != 0) {
      if (chmod(path_.c_str(), 0500))
        return std::string("chmod: ") + strerror(errno);
      locked_ = true;
      return "";
    }
    int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
      return std::string("open: ") + strerror(errno);
    int flags = 0;
    std::string why;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags))
      why = std::string("FS_IOC_GETFLAGS: ") + strerror(errno);
    else {
      flags |= FS_IMMUTABLE_FL;
      if (ioctl(fd, FS_IOC_SETFLAGS, &flags))
        why = std::string("FS_IOC_SETFLAGS: ") + strerror(errno);
      else
        locked_ = true;
    }
    close(fd);
    return why;
  }

  void Release() {
    if (!locked_)
      return;
    if (geteuid() != 0) {
      chmod(path_.c_str(), 0700);
    } else if (int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY); fd >= 0) {
      int flags = 0;
      if (!ioctl(fd, FS_IOC_GETFLAGS, &flags)) {
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      close(fd);
    }
    locked_ = false;
  }

  // Whether a file can be created in the folder now.
  bool Writable() const {
    const std::string probe = path_ + "/.probe";
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
      return false;
    close(fd);
    unlink(probe.c_str());
    return true;
  }

 private:
  std::string path_;
  bool locked_ = false;
};

TEST_F(PrintJobTest, UnwritableFolderStopsThePrinterUntilItCanWrite) {
  UnwritableFolder folder(service_.out());
  const std::string why = folder.Lock();
  if (!why.empty() || folder.Writable()) {
    folder.Release();
    GTEST_SKIP() << "cannot make the output folder unwritable here: "
                 << (why.empty() ? "writes still succeed" : why);
  }

  const std::string pdf = MakePdf(5000, "blocked");
  const time_t before = time(nullptr);
  std::string error;
  const int id = PrintFile(Document("blocked.pdf", pdf), "application/pdf", "blocked", &error);
  ASSERT_GT(id, 0) << error;

  // The device's message names the temporary file; the queue pauses.
  const std::string path = service_.out() + "/blocked_" + std::to_string(id) + "_";
  std::string log;
  size_t at = std::string::npos;
  ASSERT_TRUE(WaitFor([&] {
    log = ReadFile(service_.log_path());
    size_t message = log.find("[Device] Unable to create ");
    at = message == std::string::npos ? message : log.find(path, message);
    // The job-start step's own line follows the device's message.
    return at != std::string::npos && log.find("Unable to open device '") != std::string::npos;
  })) << log;
  const std::string stamp = log.substr(at + path.size(), 15);
  const std::string tmp = path + stamp + ".pdf.tmp";
  EXPECT_TRUE(WaitFor([] { return PrinterState() == IPP_PSTATE_STOPPED; })) << PrinterState();

  // At least one retry, five seconds later, with the very same name.
  ASSERT_TRUE(WaitFor([&] {
    log = ReadFile(service_.log_path());
    return log.find("Still unable to open device.") != std::string::npos &&
           CountOf(log, tmp) >= 2;
  })) << log;
  EXPECT_EQ(CountOf(log, path), CountOf(log, tmp)) << log;

  folder.Release();
  ASSERT_TRUE(folder.Writable());
  auto name = WaitPrinted("blocked", id, before);
  ASSERT_TRUE(name) << ::testing::PrintToString(Entries(service_.out()));
  EXPECT_EQ(*name, "blocked_" + std::to_string(id) + "_" + stamp + ".pdf");
  EXPECT_TRUE(ReadFile(service_.out() + "/" + *name) == pdf);
  EXPECT_TRUE(WaitFor([] { return PrinterState() == IPP_PSTATE_IDLE; })) << PrinterState();
}

TEST_F(PrintJobTest, JobCanceledBeforeTheDeviceOpensGetsNoFile) {
  UnwritableFolder folder(service_.out());
  const std::string why = folder.Lock();
  if (!why.empty() || folder.Writable()) {
    folder.Release();
    GTEST_SKIP() << "cannot make the output folder unwritable here: "
                 << (why.empty() ? "writes still succeed" : why);
  }

  std::string error;
  const int first = PrintFile(Document("first.pdf", MakePdf(3000, "first")), "application/pdf",
                              "never", &error);
  ASSERT_GT(first, 0) << error;
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(service_.log_path()).find("[Device] Unable to create ") != std::string::npos;
  }));
  ASSERT_TRUE(CancelJob(first));
  EXPECT_TRUE(WaitFor([&] { return JobState(first) == IPP_JSTATE_CANCELED; })) << JobState(first);

  // A later job still prints once the folder is writable; the canceled one never does.
  folder.Release();
  auto name = PrintPdf("later", MakePdf(3000, "second"));
  ASSERT_TRUE(name) << ::testing::PrintToString(Entries(service_.out()));
  EXPECT_EQ(Entries(service_.out()), std::vector<std::string>{*name});
}

}  // namespace
