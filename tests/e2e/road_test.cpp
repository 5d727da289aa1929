// The road of a print job through the real program: a real client prints,
// the page hears of the file, has it uploaded to a loopback fax service and
// deletes it; once for each client, and under load.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "AppHarness.h"
#include "loopback_ports.h"
#include "road_support.h"

#ifndef KP_ROAD_DATA_DIR
#  error "KP_ROAD_DATA_DIR must name the road test data folder"
#endif

namespace kp::road {
namespace {

using namespace std::chrono_literals;
using e2e::AppHarness;
using e2e::AppHarnessOptions;

constexpr const char *kToken = "road-token-7f3a";

// The fax service on loopback: keeps every upload it receives and answers
// {"path": "fax/<file name>"}.
class FaxService {
 public:
  struct Upload {
    std::string authorization, client_id, filename, content_type, content;
  };

  FaxService() {
    server_.set_payload_max_length(64ull << 20);
    server_.set_keep_alive_max_count(1);  // a kept-alive client never holds a worker
    // Up to a hundred uploads arrive at once: enough workers, and a listen
    // queue longer than the library's 5, which would drop and reset connections.
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.set_socket_options([this](socket_t fd) {
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      listen_fd_ = fd;
    });
    server_.Post("/upload", [this](const httplib::Request &req, httplib::Response &res) {
      Upload up;
      up.authorization = req.get_header_value("Authorization");
      up.client_id = req.get_header_value("X-Yorrel-Client-Id");
      if (req.has_file("file")) {
        const auto file = req.get_file_value("file");
        up.filename = file.filename;
        up.content_type = file.content_type;
        up.content = file.content;
      }
      res.set_content(R"({"path":"fax/)" + up.filename + R"("})", "application/json");
      std::lock_guard lock(mu_);
      uploads_.push_back(std::move(up));
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (listen_fd_ >= 0)
      listen(listen_fd_, 256);  // a second listen() only changes the queue's length
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(1ms);
  }
  ~FaxService() {
    server_.stop();
    thread_.join();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }
  std::vector<Upload> uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Upload> uploads_;
};

// The fax page: starts the watcher, uploads every file it hears of and
// deletes it once the fax service has stored it; logs each step.
std::string FaxPage(const std::string &endpoint) {
  std::string page = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body>
<script>
(function () {
  var ENDPOINT = '@ENDPOINT@', TOKEN = '@TOKEN@';
  function post(name, body) { window.webkit.messageHandlers[name].postMessage(body); }
  function log(text) { post('log', text); }
  window.kolvane = {
    _onNewPrintedFile: function (path) {
      log('new:' + path);
      post('uploadPrintedFile', JSON.stringify({ path: path, token: TOKEN, endpoint: ENDPOINT }));
    },
    _onUploadResult: function (text) {
      log('result:' + text);
      var result = JSON.parse(text);
      if (typeof result.storagePath === 'string' && result.storagePath) post('deletePrintedFile', result.path);
    }
  };
  post('startFileWatcher', '');
  log('ready');
})();
</script>
</body></html>)HTML";
  page.replace(page.find("@ENDPOINT@"), 10, endpoint);
  page.replace(page.find("@TOKEN@"), 7, kToken);
  return page;
}

// The page's lines that begin with `prefix`, the prefix removed.
std::vector<std::string> LinesAfter(const std::vector<std::string> &lines, const std::string &prefix) {
  std::vector<std::string> out;
  for (const auto &l : lines)
    if (StartsWith(l, prefix))
      out.push_back(l.substr(prefix.size()));
  return out;
}

std::string BaseName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// The scheduler's administration tools live in /usr/sbin, which a test's PATH
// may lack.
std::string SbinTool(const std::string &name) {
  const std::string path = "/usr/sbin/" + name;
  return access(path.c_str(), X_OK) == 0 ? path : name;
}

// A private CUPS scheduler on a free loopback port, with every folder of
// its own; stopped with its children on every path.
class PrivateCups {
 public:
  // The scheduler runs filters as its own unprivileged user: `root` and the
  // folder above it must be open to others.
  explicit PrivateCups(const std::string &root) : root_(root) {
    chmod(root_.substr(0, root_.rfind('/')).c_str(), 0755);
    for (const char *sub : {"", "/etc", "/spool", "/cache", "/state", "/log", "/tmp"})
      mkdir((root_ + sub).c_str(), 0755);
    port_ = test::UnusedLoopbackPort();
    WriteFile(root_ + "/etc/cupsd.conf",
              "LogLevel debug\nListen 127.0.0.1:" + std::to_string(port_) +
                  "\nBrowsing No\nWebInterface No\nDefaultAuthType None\nDefaultPolicy open\n"
                  "<Policy open>\n<Limit All>\nOrder allow,deny\nAllow all\n</Limit>\n</Policy>\n"
                  "<Location />\nOrder allow,deny\nAllow all\n</Location>\n");
    WriteFile(root_ + "/etc/cups-files.conf",
              "ServerRoot " + root_ + "/etc\nRequestRoot " + root_ + "/spool\nCacheDir " + root_ +
                  "/cache\nStateDir " + root_ + "/state\nTempDir " + root_ + "/tmp\nErrorLog " +
                  root_ + "/log/error_log\nAccessLog " + root_ + "/log/access_log\nPageLog " +
                  root_ + "/log/page_log\nPrintcap " + root_ + "/printcap\n");
  }
  ~PrivateCups() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      if (!WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      kill(-pid_, SIGKILL);  // backends and filters left behind
    }
  }

  // Starts cupsd in the foreground; empty on success, else why not.
  std::string Start() {
    pid_ = fork();
    if (pid_ < 0)
      return std::string("fork: ") + strerror(errno);
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setpgid(0, 0);
      const int fd = open((root_ + "/cupsd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      const std::string conf = root_ + "/etc/cupsd.conf", files = root_ + "/etc/cups-files.conf";
      const std::string cupsd = SbinTool("cupsd");
      execlp(cupsd.c_str(), "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), (char *)nullptr);
      _exit(127);
    }
    const bool up = WaitFor([&] {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      http_t *http = httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1,
                                  1000, nullptr);
      httpClose(http);
      return http != nullptr;
    });
    if (pid_ < 0 || !up)
      return "cupsd did not start: " + ReadFile(root_ + "/cupsd.out") + ReadFile(root_ + "/log/error_log");
    return "";
  }

  // Runs a CUPS client command against this scheduler; empty on success.
  std::string Run(const std::vector<std::string> &argv) {
    const std::string log = root_ + "/client.out";
    const int rc = RunCommand(argv, {"CUPS_SERVER=127.0.0.1:" + std::to_string(port_)}, log);
    if (rc == 0)
      return "";
    return argv[0] + " exited with " + std::to_string(rc) + ": " + ReadFile(log);
  }

  std::string errorLog() const { return ReadFile(root_ + "/log/error_log"); }

 private:
  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
};

class RoadTest : public ::testing::Test {
 protected:
  RoadTest() : scratch_("kp-road") {}

  // Starts the program with the fax page; waits for the page and the printer.
  void Start() {
    AppHarnessOptions options;
    options.pageHtml = FaxPage(fax_.endpoint());
    options.env.emplace_back("KOLVANE_LOG_LEVEL", "debug");  // job lines for failure reports
    harness_.emplace(std::move(options));
    ASSERT_TRUE(harness_->start()) << harness_->error();
    ASSERT_TRUE(harness_->waitForPageLine("ready", 60s)) << Diagnostics();
    ASSERT_TRUE(WaitFor(PrinterAnswers)) << "printer does not answer\n" << Diagnostics();
  }

  std::string Diagnostics() const {
    if (!harness_)
      return "";
    return "--- run folder: " + harness_->root() + "\n--- application log:\n" + harness_->readLog() + "--- program output:\n" +
           harness_->programOutput() + "--- printer log (tail):\n" +
           Tail(ReadFile(harness_->printerLogPath()), 4000);
  }

  // The printer log's lines of one job.
  std::string JobLines(int id) const {
    // The library starts a new log at 1 MiB, keeping the older one as ".O".
    std::istringstream in(ReadFile(harness_->printerLogPath() + ".O") +
                          ReadFile(harness_->printerLogPath()));
    std::string line, out;
    const std::string tag = "[Job " + std::to_string(id) + "]";
    while (std::getline(in, line))
      if (line.find(tag) != std::string::npos)
        out += line + "\n";
    return out;
  }

  static std::string Tail(const std::string &s, size_t n) {
    return s.size() > n ? s.substr(s.size() - n) : s;
  }

  std::string Document(const std::string &name, const std::string &data) {
    const std::string path = scratch_.path() + "/" + name;
    WriteFile(path, data);
    return path;
  }

  FaxService fax_;
  TempDir scratch_;
  std::optional<AppHarness> harness_;
};

TEST_F(RoadTest, EachClientsJobIsReportedUploadedAndDeleted) {
  Start();
  if (HasFatalFailure())
    return;
  // The scheduler's filters run as its own unprivileged user, who must reach
  // the spool: /tmp is open to all, a build tree may not be.
  TempDir cups_root("kp-road-cups", "/tmp");
  PrivateCups cups(cups_root.path() + "/cups");

  struct Case {
    const char *name;
    const char *job_name;
    bool same_bytes;  // the scheduler's filters rewrite a PDF; ipptool sends it as it is
    std::function<std::string(const std::string &doc)> print;  // empty, or why it failed
  } cases[] = {
    {"ipptool", "road-ipptool", true,
     [&](const std::string &doc) {
       const std::string log = scratch_.path() + "/ipptool.out";
       const int rc = RunCommand({"ipptool", "-tv", "-f", doc, "-d", "job_name=road-ipptool",
                                  kPrinterUri, std::string(KP_ROAD_DATA_DIR) + "/print-job.test"},
                                 {}, log);
       return rc == 0 ? std::string() : "ipptool exited with " + std::to_string(rc) + ": " + ReadFile(log);
     }},
    {"lp through a private cupsd", "road-lp", false,
     [&](const std::string &doc) {
       std::string why = cups.Start();
       if (why.empty())
         why = cups.Run({SbinTool("lpadmin"), "-p", "kolvane", "-E", "-v", kPrinterUri, "-m", "everywhere"});
       if (why.empty())
         why = cups.Run({"lp", "-d", "kolvane", "-t", "road-lp", doc});
       return why;
     }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pdf = MakePdf(300000 + 4097, c.name);
    const size_t before = fax_.uploads().size();
    const std::string why = c.print(Document(std::string(c.job_name) + ".pdf", pdf));
    ASSERT_EQ(why, "") << cups.errorLog();

    // The page hears of the file once, has it uploaded and gets the storage path.
    auto line = harness_->waitForPageLine("new:" + harness_->outputDir() + "/" + c.job_name + "_", 60s);
    ASSERT_TRUE(line) << Diagnostics() << "--- cupsd log (tail):\n" << Tail(cups.errorLog(), 8000);
    const std::string path = line->substr(4);
    const std::string name = BaseName(path);
    EXPECT_TRUE(EndsWith(name, ".pdf")) << name;
    ASSERT_TRUE(harness_->waitForPageLine("result:", 60s) &&
                WaitFor([&] { return LinesAfter(harness_->pageLines(), "result:").size() > before; }))
        << Diagnostics();
    const auto results = LinesAfter(harness_->pageLines(), "result:");
    ASSERT_EQ(results.size(), before + 1) << Diagnostics();
    EXPECT_EQ(nlohmann::json::parse(results.back(), nullptr, false),
              (nlohmann::json{{"path", path}, {"storagePath", "fax/" + name}}))
        << results.back();

    // What the fax service received.
    const auto uploads = fax_.uploads();
    ASSERT_EQ(uploads.size(), before + 1);
    const auto &up = uploads.back();
    EXPECT_EQ(up.authorization, std::string("Bearer ") + kToken);
    EXPECT_EQ(up.client_id, "fax-printer-client");
    EXPECT_EQ(up.filename, name);
    EXPECT_EQ(up.content_type, "application/pdf");
    if (c.same_bytes)
      EXPECT_TRUE(up.content == pdf) << "uploaded " << up.content.size() << " bytes of " << pdf.size();
    else
      EXPECT_TRUE(StartsWith(up.content, "%PDF-") && up.content.find("%%EOF") != std::string::npos)
          << up.content.substr(0, 200);

    // The application log tells the road; the page's delete removed the file.
    EXPECT_TRUE(harness_->waitForLog("[uploadPrintedFile] Uploading " + name + " (" +
                                     std::to_string(up.content.size() / 1024) + " KB)"));
    EXPECT_TRUE(harness_->waitForLog("[uploadPrintedFile] OK -> fax/" + name));
    EXPECT_TRUE(harness_->waitForLog("[deletePrintedFile] Deleted " + name)) << Diagnostics();
    EXPECT_TRUE(WaitFor([&] { return access(path.c_str(), F_OK) != 0; })) << path;
    EXPECT_EQ(LinesAfter(harness_->pageLines(), "new:" + path).size(), 1u);
  }
  EXPECT_EQ(Entries(harness_->outputDir()), std::vector<std::string>{});
  EXPECT_TRUE(harness_->running());
}

TEST_F(RoadTest, HundredJobsTenAtATimeAreEachReportedAndUploadedOnce) {
  Start();
  if (HasFatalFailure())
    return;
  constexpr int kJobs = 100, kSenders = 10;
  std::vector<std::string> docs(kJobs), paths(kJobs), errors(kJobs);
  std::vector<int> ids(kJobs);
  for (int i = 0; i < kJobs; i++) {
    docs[i] = MakePdf(40000 + 977 * i, "load " + std::to_string(i));
    paths[i] = Document("load" + std::to_string(i) + ".pdf", docs[i]);
  }
  std::atomic<int> next{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++)
    senders.emplace_back([&] {
      for (int i; (i = next++) < kJobs;)
        ids[i] = PrintFile(paths[i], "application/pdf", "load-" + std::to_string(i), &errors[i]);
    });
  for (auto &t : senders)
    t.join();
  for (int i = 0; i < kJobs; i++)
    ASSERT_GT(ids[i], 0) << "job " << i << ": " << errors[i];

  // Every upload answered, then every file deleted.
  ASSERT_TRUE(WaitFor([&] { return LinesAfter(harness_->pageLines(), "result:").size() >= kJobs; }, std::chrono::seconds(150)))
      << LinesAfter(harness_->pageLines(), "result:").size() << " results\n" << Diagnostics();
  EXPECT_TRUE(WaitFor([&] { return Entries(harness_->outputDir()).empty(); }))
      << ::testing::PrintToString(Entries(harness_->outputDir()));

  const auto lines = harness_->pageLines();
  const auto reported = LinesAfter(lines, "new:");
  const auto results = LinesAfter(lines, "result:");
  const std::multiset<std::string> reported_set(reported.begin(), reported.end());
  EXPECT_EQ(reported.size(), (size_t)kJobs);
  EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()).size(), (size_t)kJobs)
      << "a path was reported twice";
  EXPECT_EQ(results.size(), (size_t)kJobs);
  for (const auto &r : results) {
    const auto result = nlohmann::json::parse(r, nullptr, false);
    EXPECT_TRUE(result.is_object() && result.size() == 2 && result.value("path", "") != "" &&
                result.value("storagePath", "") == "fax/" + BaseName(result.value("path", "")))
        << r;
  }

  // Each job's document reached the fax service once, unchanged.
  std::map<std::string, std::string> received;
  for (const auto &up : fax_.uploads())
    EXPECT_TRUE(received.emplace(up.filename, up.content).second) << "uploaded twice: " << up.filename;
  EXPECT_EQ(received.size(), (size_t)kJobs);
  for (int i = 0; i < kJobs; i++) {
    SCOPED_TRACE("job " + std::to_string(i));
    const std::string prefix = "load-" + std::to_string(i) + "_" + std::to_string(ids[i]) + "_";
    auto it = std::find_if(received.begin(), received.end(),
                           [&](const auto &kv) { return StartsWith(kv.first, prefix); });
    ASSERT_NE(it, received.end()) << "lost";
    EXPECT_TRUE(it->second == docs[i])
        << it->first << " differs: " << it->second.size() << " bytes uploaded of " << docs[i].size()
        << "\n" << JobLines(ids[i]);
    EXPECT_EQ(reported_set.count(harness_->outputDir() + "/" + it->first), 1u);
  }
  EXPECT_TRUE(harness_->running());
}

}  // namespace
}  // namespace kp::road
