// Faults at the printer service: a kill in the middle of a job, a full output
// file system, and garbage or cut-off requests on the IPP and raw ports.
#include <gtest/gtest.h>

#include <cups/raster.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <atomic>
#include <regex>

#include "road_support.h"

#ifndef KP_PRINTER_RUNNER
#  error "KP_PRINTER_RUNNER must name the printer service runner"
#endif

namespace kp::road {
namespace {

// Sends bytes to a loopback port and closes; false when nothing listens.
bool SendAndClose(int port, const std::string &bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = WaitFor([&] { return connect(fd, (sockaddr *)&addr, sizeof(addr)) == 0; }, std::chrono::seconds(10));
  for (size_t sent = 0; ok && sent < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      break;  // the service may drop a connection it cannot parse; that is fine
    sent += (size_t)n;
  }
  shutdown(fd, SHUT_WR);
  // Give the service the chance to answer or drop us before the close.
  char buf[4096];
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  while (ok && recv(fd, buf, sizeof(buf), 0) > 0) {
  }
  close(fd);
  return ok;
}

std::string Garbage(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (auto &b : bytes) {
    seed = seed * 1103515245 + 12345;
    b = (char)(seed >> 16);
  }
  return bytes;
}

// IPP wire format: one attribute of the operation group.
std::string IppAttr(uint8_t tag, const std::string &name, const std::string &value) {
  std::string a(1, (char)tag);
  a += (char)(name.size() >> 8);
  a += (char)(name.size() & 0xff);
  a += name;
  a += (char)(value.size() >> 8);
  a += (char)(value.size() & 0xff);
  a += value;
  return a;
}

// A Print-Job request's IPP message (without its document).
std::string IppPrintJobHead() {
  std::string m = {2, 0, 0, 2, 0, 0, 0, 1, 1};  // version 2.0, Print-Job, id 1, operation group
  m += IppAttr(0x47, "attributes-charset", "utf-8");
  m += IppAttr(0x48, "attributes-natural-language", "en");
  m += IppAttr(0x45, "printer-uri", kPrinterUri);
  m += IppAttr(0x42, "requesting-user-name", "tester");
  m += IppAttr(0x42, "job-name", "cut");
  m += IppAttr(0x49, "document-format", "application/pdf");
  m += '\x03';  // end of attributes
  return m;
}

std::string HttpPost(const std::string &body, size_t claimed_length) {
  return std::string("POST ") + kResource + " HTTP/1.1\r\nHost: localhost:8631\r\n"
         "Content-Type: application/ipp\r\nContent-Length: " + std::to_string(claimed_length) +
         "\r\n\r\n" + body;
}

// Where the service writes and how to start it again on the same folders.
class FaultTest : public ::testing::Test {
 protected:
  FaultTest() : root_("kp-road-faults"), service_(KP_PRINTER_RUNNER, root_.path()) {}

  // Prints a small PDF and waits for its file; returns an empty text or why not.
  std::string PrintAndLand(const std::string &name) {
    const std::string pdf = MakePdf(20000, name);
    const std::string path = root_.path() + "/" + name + ".pdf";
    WriteFile(path, pdf);
    std::string error;
    const int id = PrintFile(path, "application/pdf", name, &error);
    if (!id)
      return "job refused: " + error;
    std::vector<std::string> files;
    if (!WaitFor([&] {
          files = JobFiles(Entries(service_.out()), name, id);
          return files.size() == 1;
        }))
      return "no file for job " + std::to_string(id) + " in " +
             ::testing::PrintToString(Entries(service_.out()));
    if (ReadFile(service_.out() + "/" + files[0]) != pdf)
      return "content of " + files[0] + " differs";
    return "";
  }

  TempDir root_;
  PrinterProcess service_;
};

TEST_F(FaultTest, KilledDuringAJobStartsAgainAndLeavesTheTmpFileAlone) {
  auto failure = service_.Start();
  ASSERT_FALSE(failure) << *failure;

  // Half of a streamed raster job: its file is open as ".tmp" while we wait.
  const std::string raster = MakePwgRaster(2);
  http_t *http = ConnectPrinter();
  ASSERT_NE(http, nullptr);
  ipp_t *request = NewPrinterRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "interrupted");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "image/pwg-raster");
  ASSERT_EQ(cupsSendRequest(http, request, kResource, CUPS_LENGTH_VARIABLE), HTTP_STATUS_CONTINUE);
  ASSERT_EQ(cupsWriteRequestData(http, raster.data(), raster.size() / 2), HTTP_STATUS_CONTINUE);

  std::vector<std::string> tmp;
  ASSERT_TRUE(WaitFor([&] {
    tmp = JobFiles(Entries(service_.out()), "interrupted", 1, ".pdf.tmp");
    struct stat st;
    return tmp.size() == 1 && !stat((service_.out() + "/" + tmp[0]).c_str(), &st) && st.st_size > 0;
  })) << ::testing::PrintToString(Entries(service_.out()));

  service_.Kill();
  ippDelete(request);
  httpClose(http);

  const std::string tmp_path = service_.out() + "/" + tmp[0];
  struct stat before {};
  ASSERT_EQ(stat(tmp_path.c_str(), &before), 0);
  const std::string content = ReadFile(tmp_path);

  failure = service_.Start();
  ASSERT_FALSE(failure) << "second start: " << *failure;
  EXPECT_EQ(PrintAndLand("after-restart"), "");

  // Nothing renamed, removed or rewrote the unfinished file.
  struct stat after {};
  ASSERT_EQ(stat(tmp_path.c_str(), &after), 0) << ::testing::PrintToString(Entries(service_.out()));
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(ReadFile(tmp_path) == content);
  const auto names = Entries(service_.out());
  EXPECT_EQ(CountEnding(names, ".tmp"), 1u) << ::testing::PrintToString(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), tmp[0].substr(0, tmp[0].size() - 4)), 0)
      << ::testing::PrintToString(names);
}

// A small tmpfs over the output folder, seen only by this process and its
// children (a private mount namespace); unmounted on every path.
class PrivateTmpfs {
 public:
  // Returns an empty text on success, else why it cannot be had here.
  std::string Mount(const std::string &path, const std::string &options) {
    if (unshare(CLONE_NEWNS))
      return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
      return std::string("making / private: ") + strerror(errno);
    if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()))
      return std::string("mount tmpfs: ") + strerror(errno);
    path_ = path;
    return "";
  }
  ~PrivateTmpfs() {
    if (!path_.empty())
      umount2(path_.c_str(), MNT_DETACH);
  }

 private:
  std::string path_;
};

// Fills the file system at `dir` with files named fill-*; returns how many
// files it made. `inodes`: use up the files a file system can hold, else its
// blocks.
size_t Fill(const std::string &dir, bool inodes) {
  size_t made = 0;
  const std::string block(4096, 'x');
  for (int i = 0; i < 100000; i++) {
    const std::string path = dir + "/fill-" + std::to_string(i);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
      break;
    made++;
    bool full = false;
    while (!inodes && !full) {
      full = write(fd, block.data(), block.size()) < (ssize_t)block.size();
    }
    close(fd);
    if (!inodes)
      break;
  }
  return made;
}

void Unfill(const std::string &dir) {
  for (const auto &n : Entries(dir))
    if (StartsWith(n, "fill-"))
      unlink((dir + "/" + n).c_str());
}

TEST_F(FaultTest, FullOutputFileSystemStopsThePrinterUntilThereIsSpace) {
  PrivateTmpfs tmpfs;
  const std::string why = tmpfs.Mount(service_.out(), "size=1m,nr_inodes=64,mode=0700");
  if (!why.empty())
    GTEST_SKIP() << "no private tmpfs here: " << why;
  ASSERT_GT(Fill(service_.out(), /*inodes*/ true), 0u);
  const int probe = open((service_.out() + "/probe").c_str(), O_WRONLY | O_CREAT, 0600);
  const int probe_errno = errno;
  ASSERT_LT(probe, 0) << "the file system still takes files";
  ASSERT_EQ(probe_errno, ENOSPC);

  auto failure = service_.Start();
  ASSERT_FALSE(failure) << *failure;

  const std::string pdf = MakePdf(30000, "full");
  const std::string doc = root_.path() + "/full.pdf";
  WriteFile(doc, pdf);
  std::string error;
  const int id = PrintFile(doc, "application/pdf", "full", &error);
  ASSERT_GT(id, 0) << error;

  // The device's message names the temporary file and the reason; the queue stops.
  // (The library's log puts a backslash before quotes of formatted texts.)
  const std::regex message("\\[Device\\] Unable to create \\\\?'" + service_.out() + "/full_" +
                           std::to_string(id) +
                           "_[0-9]{8}_[0-9]{6}\\.pdf\\.tmp\\\\?': No space left on device");
  std::string log;
  ASSERT_TRUE(WaitFor([&] {
    log = ReadFile(service_.log_path());
    return std::regex_search(log, message);
  })) << log;
  EXPECT_TRUE(WaitFor([] { return PrinterState() == IPP_PSTATE_STOPPED; })) << PrinterState();
  EXPECT_TRUE(PrinterAnswers());

  // Space returns: the waiting job lands whole and the printer goes back to idle.
  Unfill(service_.out());
  std::vector<std::string> files;
  ASSERT_TRUE(WaitFor([&] {
    files = JobFiles(Entries(service_.out()), "full", id);
    return files.size() == 1;
  })) << ::testing::PrintToString(Entries(service_.out()));
  EXPECT_TRUE(ReadFile(service_.out() + "/" + files[0]) == pdf);
  EXPECT_TRUE(WaitFor([] { return PrinterState() == IPP_PSTATE_IDLE; })) << PrinterState();
  EXPECT_EQ(PrintAndLand("after-space"), "");
}

// A job whose bytes could not all be written fails, and its cut file never
// comes into place as a ".pdf" that the page would be told of and upload.
TEST_F(FaultTest, NoFreeBlocksFailTheJobAndKeepItsFileOutOfPlace) {
  PrivateTmpfs tmpfs;
  const std::string why = tmpfs.Mount(service_.out(), "size=64k,mode=0700");
  if (!why.empty())
    GTEST_SKIP() << "no private tmpfs here: " << why;
  ASSERT_EQ(Fill(service_.out(), /*inodes*/ false), 1u);
  auto failure = service_.Start();
  ASSERT_FALSE(failure) << *failure;

  const std::string pdf = MakePdf(300000, "no blocks");
  const std::string doc = root_.path() + "/blocks.pdf";
  WriteFile(doc, pdf);
  std::string error;
  const int id = PrintFile(doc, "application/pdf", "blocks", &error);
  ASSERT_GT(id, 0) << error;
  int state = -1;
  ASSERT_TRUE(WaitFor([&] { return (state = JobState(id)) >= IPP_JSTATE_CANCELED; })) << state;
  EXPECT_EQ(state, IPP_JSTATE_ABORTED);
  EXPECT_EQ(JobFiles(Entries(service_.out()), "blocks", id), std::vector<std::string>{})
      << "a cut file came into place";
}

// When jobs arrive ten at a time, the library's job scheduler can start one
// pending job on two or more threads before the first marks it processing
// ("Starting print job." logged more than once for the job; the library's own
// behaviour). Each job must still get one file, made once, with its bytes.
TEST_F(FaultTest, JobsArrivingTenAtATimeAreEachPrintedOnce) {
  auto failure = service_.Start();
  ASSERT_FALSE(failure) << *failure;
  constexpr int kJobs = 100, kSenders = 10;
  std::vector<std::string> docs(kJobs), paths(kJobs), errors(kJobs);
  std::vector<int> ids(kJobs);
  for (int i = 0; i < kJobs; i++) {
    docs[i] = MakePdf(40000 + 977 * i, "once " + std::to_string(i));
    paths[i] = root_.path() + "/once" + std::to_string(i) + ".pdf";
    WriteFile(paths[i], docs[i]);
  }
  std::atomic<int> next{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++)
    senders.emplace_back([&] {
      for (int i; (i = next++) < kJobs;)
        ids[i] = PrintFile(paths[i], "application/pdf", "once-" + std::to_string(i), &errors[i]);
    });
  for (auto &t : senders)
    t.join();
  for (int i = 0; i < kJobs; i++)
    ASSERT_GT(ids[i], 0) << "job " << i << ": " << errors[i];
  ASSERT_TRUE(WaitFor([&] {
    for (int i = 0; i < kJobs; i++)
      if (JobState(ids[i]) < IPP_JSTATE_CANCELED)
        return false;
    return true;
  }));

  // The library starts a new log at 1 MiB, keeping the older one as ".O".
  const std::string log = ReadFile(service_.log_path() + ".O") + ReadFile(service_.log_path());
  const auto names = Entries(service_.out());
  for (int i = 0; i < kJobs; i++) {
    SCOPED_TRACE("job " + std::to_string(ids[i]));
    EXPECT_EQ(JobState(ids[i]), IPP_JSTATE_COMPLETED);
    const auto files = JobFiles(names, "once-" + std::to_string(i), ids[i]);
    ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
    // At most once: the log may have rotated past the job's lines.
    EXPECT_LE(CountOf(log, "Saving print job to \"" + service_.out() + "/" + files[0] + "\"."), 1u)
        << "the file was made more than once";
    EXPECT_TRUE(ReadFile(service_.out() + "/" + files[0]) == docs[i]) << files[0] << " differs";
  }
}

TEST_F(FaultTest, GarbageAndCutRequestsLeaveTheServiceAnswering) {
  auto failure = service_.Start();
  ASSERT_FALSE(failure) << *failure;

  const std::string head = IppPrintJobHead();
  const std::string pdf = MakePdf(50000, "cut");
  struct Case {
    const char *name;
    int port;
    std::string bytes;
  } cases[] = {
    {"IPP port: random bytes", kIppPort, Garbage(70000, 1)},
    {"IPP port: random bytes after a request line", kIppPort,
     std::string("POST ") + kResource + " HTTP/1.1\r\n" + Garbage(5000, 2)},
    {"IPP port: headers never end", kIppPort,
     std::string("POST ") + kResource + " HTTP/1.1\r\nContent-Type: application/ipp\r\n"},
    {"IPP port: body shorter than its length", kIppPort, HttpPost(head.substr(0, 40), 4000)},
    {"IPP port: attribute longer than the message", kIppPort,
     HttpPost(head.substr(0, 9) + std::string("\x45\x00\x0b", 3) + "printer-uri" +
                  std::string("\x7f\xff", 2) + "ipp://x",
              9 + 3 + 11 + 2 + 7)},
    {"IPP port: no end-of-attributes tag", kIppPort,
     HttpPost(head.substr(0, head.size() - 1), head.size() - 1)},
    {"IPP port: random IPP body", kIppPort, HttpPost(Garbage(3000, 3), 3000)},
    {"IPP port: document cut short", kIppPort, HttpPost(head + pdf.substr(0, 20000), head.size() + pdf.size())},
    {"IPP port: chunked body cut inside a chunk", kIppPort,
     std::string("POST ") + kResource + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n"
     "Transfer-Encoding: chunked\r\n\r\n" + "4000\r\n" + head + pdf.substr(0, 1000)},
    {"raw port: random bytes", kRawPort, Garbage(70000, 4)},
    {"raw port: PDF cut short", kRawPort, pdf.substr(0, 20000)},
    {"raw port: nothing", kRawPort, ""},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SendAndClose(c.port, c.bytes)) << "nothing listens on " << c.port;
    EXPECT_TRUE(WaitFor([] { return PrinterAnswers(); }));
    EXPECT_EQ(PrintAndLand("after-" + std::to_string(++n)), "");
  }
  EXPECT_TRUE(service_.Running()) << ReadFile(service_.stderr_path());
  // Every job, garbage ones included, has ended: nothing is left half written.
  EXPECT_TRUE(WaitFor([&] { return CountEnding(Entries(service_.out()), ".tmp") == 0; }))
      << ::testing::PrintToString(Entries(service_.out()));
}

}  // namespace
}  // namespace kp::road
