// Tests of the crash reporter with real crashing processes and a real HTTP
// endpoint on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "CrashReporter.h"
#include "read_file.h"
#include "temp_dir.h"

// RunChild copies the test process's environment from this array, entry by entry, into the
// child's.
extern char** environ;

namespace fs = std::filesystem;

namespace kp {
namespace {

using test::TempDir;

// Where the reporter keeps reports below the home `home`.
fs::path Reports(const TempDir &home) { return fs::path(home.path()) / "Library/Logs/KolvanePrint/crash-reports"; }

// Runs the helper program with HOME set to `home`; returns its wait status.
int RunChild(const fs::path& home, const std::vector<std::string>& args) {
  // Every inherited HOME entry is dropped so that the child sees exactly one HOME, the temporary
  // one, and writes its reports below it and not below the real home.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
  env.push_back("HOME=" + home.string());
  // envp and argv hold pointers into the strings of env and argsCopy, so those vectors must stay
  // alive and unchanged until posix_spawn returns; both arrays end in the null entry that
  // posix_spawn expects.
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // KP_CRASH_CHILD names the helper program; it is copied into a string because argv needs
  // writable char pointers.
  std::string program = KP_CRASH_CHILD;
  argv.push_back(program.data());
  // args is const, so its data() gives only const pointers; the copy gives buffers argv can point
  // into.
  std::vector<std::string> argsCopy = args;
  for (auto& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // A failed spawn yields -1 in place of a wait status.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  // waitpid is retried only when a signal interrupts it; any other failure leaves status at 0.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The error_code overloads make a missing or unreadable folder give an empty list instead of
// throwing.
std::vector<fs::path> Files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path());
  // Sorting gives a fixed order, so a result can be compared whole with an expected vector.
  std::sort(out.begin(), out.end());
  return out;
}

using test::ReadFile;

// A loopback endpoint that answers every report with a fixed status.
class Endpoint {
 public:
  explicit Endpoint(int status) : status_(status) {
    server_.Post("/crash", [this](const httplib::Request& req, httplib::Response& res) {
      // Server threads run this handler while the test reads bodies() and contentTypes(), so both
      // lists are touched only under mu_.
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      contentTypes_.push_back(req.get_header_value("Content-Type"));
      res.status = status_;
      // The redirect points back at the same URL, so a client that followed it would post twice;
      // the redirect case expects one request.
      if (status_ == 302) res.set_header("Location", url());
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // stop() must come before join(), since listen_after_bind only returns once the server is
  // stopped.
  ~Endpoint() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/crash"; }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    // A copy is returned so the caller reads it without holding the lock.
    return bodies_;
  }
  std::vector<std::string> contentTypes() {
    std::lock_guard lock(mu_);
    return contentTypes_;
  }

 private:
  int status_;
  int port_ = 0;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_, contentTypes_;
};

// Each kind must end the child by the very signal it raised, and leave one report named
// crash-….txt that holds the header, the signal, the release, the environment, a time and some
// frames.
TEST(CrashReporter, FatalSignalLeavesAReportThenTheDefaultActionEndsTheProcess) {
  struct Case {
    const char* kind;
    int signal;
    const char* name;
  };
  const Case cases[] = {
      {"segv-fault", SIGSEGV, "SIGSEGV"}, {"segv", SIGSEGV, "SIGSEGV"}, {"abort", SIGABRT, "SIGABRT"},
      {"fpe", SIGFPE, "SIGFPE"},         {"bus", SIGBUS, "SIGBUS"},     {"ill", SIGILL, "SIGILL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir home("kp-crash");
    // The time is read before the child starts, so the report's time, in whole seconds, can be no
    // earlier.
    const long before = static_cast<long>(time(nullptr));
    const int status = RunChild(home.path(), {"crash", c.kind});
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    const auto files = Files(Reports(home));
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_EQ(name.rfind("crash-", 0), 0u) << name;
    EXPECT_EQ(files[0].extension(), ".txt") << name;

    const std::string report = ReadFile(files[0]);
    EXPECT_EQ(report.rfind("kolvane-crash-report 1\n", 0), 0u) << report;
    EXPECT_NE(report.find("\nsignal: " + std::to_string(c.signal) + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find(std::string("\nsignal_name: ") + c.name + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nrelease: kolvane-printer@test\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nenvironment: production\n"), std::string::npos) << report;
    const auto timePos = report.find("\ntime: ");
    ASSERT_NE(timePos, std::string::npos);
    // The 7 skips "\ntime: "; stol stops at the newline after the number.
    EXPECT_GE(std::stol(report.substr(timePos + 7)), before);
    const auto frames = report.find("\nbacktrace:\n");
    ASSERT_NE(frames, std::string::npos);
    // 12 is the length of "\nbacktrace:\n", so any byte beyond it means the report lists at least
    // one frame.
    EXPECT_GT(report.size(), frames + 12) << "no frames";
  }
}

// A stack overflow leaves its report on whichever thread it happens: each
// thread the program starts has an alternate stack of its own, and a handler
// the script engine put in front of the reporter's runs there too.
TEST(CrashReporter, StackOverflowLeavesAReportOnEveryThread) {
  for (const char* where : {"main", "main-with-engine", "worker", "serial"}) {
    SCOPED_TRACE(where);
    TempDir home("kp-crash");
    const int status = RunChild(home.path(), {"overflow", where});
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const auto files = Files(Reports(home));
    ASSERT_EQ(files.size(), 1u) << "no report";
    EXPECT_EQ(files[0].extension(), ".txt");
    const std::string report = ReadFile(files[0]);
    EXPECT_NE(report.find("\nsignal_name: SIGSEGV\n"), std::string::npos) << report;
    const auto frames = report.find("\nbacktrace:\n");
    ASSERT_NE(frames, std::string::npos) << report;
    EXPECT_GT(report.size(), frames + 12) << "no frames";
  }
}

TEST(CrashReporter, NextStartPostsThePendingReportAndRemovesItOnceAccepted) {
  TempDir home("kp-crash");
  // The first child only crashes, with no endpoint, so its report stays on disk for the second
  // child to send.
  ASSERT_TRUE(WIFSIGNALED(RunChild(home.path(), {"crash", "segv"})));
  ASSERT_EQ(Files(Reports(home)).size(), 1u);

  Endpoint endpoint(200);
  const int status = RunChild(home.path(), {"post", endpoint.url()});
  ASSERT_TRUE(WIFEXITED(status));
  // Exit status 4 from the post mode means a .txt report was still there when its wait ran out.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "report still on disk";
  EXPECT_TRUE(Files(Reports(home)).empty());

  const auto bodies = endpoint.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(endpoint.contentTypes()[0], "application/json");
  const auto json = nlohmann::json::parse(bodies[0]);
  EXPECT_EQ(json.at("release"), "kolvane-printer@test");
  EXPECT_EQ(json.at("environment"), "production");
  EXPECT_EQ(json.at("signal"), SIGSEGV);
  EXPECT_EQ(json.at("signal_name"), "SIGSEGV");
  EXPECT_TRUE(json.at("timestamp").is_string());
  EXPECT_FALSE(json.at("backtrace").empty());
}

// The process id of a process that has ended.
pid_t GonePid() {
  // The child exits at once and is reaped, so no process with this id remains unless the id is
  // reused.
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

// A report the handler could not finish (the stack could not be unwound, a
// second fault in the handler) is completed or removed at the next start.
TEST(CrashReporter, NextStartCompletesOrRemovesUnfinishedReports) {
  // A full header with no backtrace line, the start of every case below.
  const std::string head = "kolvane-crash-report 1\nsignal: 11\nsignal_name: SIGSEGV\ntime: 100\npid: 7\n"
                           "release: kolvane-printer@test\nenvironment: production\n";
  const std::string gone = std::to_string(GonePid());
  const std::string alive = std::to_string(getpid());
  enum Outcome { Completed, Removed, Kept };
  struct Case {
    const char* name;
    std::string file;
    std::string content;
    Outcome outcome;
    std::string completedWith;  // what the finished report ends with
  } cases[] = {
      {"stopped inside the backtrace", "crash-100-" + gone + ".txt.part", head + "backtrace:\n./a(+0x1)[0x1]\n./b(+0x",
       Completed, "backtrace:\n./a(+0x1)[0x1]\n./b(+0x\n"},
      {"stopped before the backtrace", "crash-100-" + gone + ".txt.part", head, Completed, head + "backtrace:\n"},
      {"only the first line", "crash-101-" + gone + ".txt.part", "kolvane-crash-report 1\n", Removed, ""},
      {"empty", "crash-102-" + gone + ".txt.part", "", Removed, ""},
      {"not ours", "crash-103-" + gone + ".txt.part", "garbage\nsignal: 11\n", Removed, ""},
      {"no process id in the name", "crash-x.txt.part", head, Completed, head + "backtrace:\n"},
      {"its writer still runs", "crash-104-" + alive + ".txt.part", head, Kept, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("kp-crash");
    fs::create_directories(Reports(home));
    std::ofstream(Reports(home) / c.file, std::ios::binary) << c.content;
    const int status = RunChild(home.path(), {"start", "-"});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Dropping the last five characters, ".part", names the finished report:
    // "crash-100-7.txt.part" becomes "crash-100-7.txt".
    const fs::path finished = Reports(home) / c.file.substr(0, c.file.size() - 5);
    const auto files = Files(Reports(home));
    switch (c.outcome) {
      case Completed: {
        // Completing renames the .part file, so the finished report is the only file left.
        ASSERT_EQ(files, std::vector<fs::path>{finished});
        const std::string report = ReadFile(finished);
        EXPECT_EQ(report.rfind(head, 0), 0u) << report;
        ASSERT_GE(report.size(), c.completedWith.size());
        // Only the tail is compared: a frame cut mid-line gets its closing newline, and a report
        // stopped before its frames gets "backtrace:\n" added.
        EXPECT_EQ(report.substr(report.size() - c.completedWith.size()), c.completedWith) << report;
        break;
      }
      case Removed: EXPECT_TRUE(files.empty()); break;
      case Kept:
        // The process id here is the test's own, still running, so the file is left with its bytes
        // untouched.
        EXPECT_EQ(files, std::vector<fs::path>{Reports(home) / c.file});
        EXPECT_EQ(ReadFile(Reports(home) / c.file), c.content);
        break;
    }
  }
}

TEST(CrashReporter, ACompletedReportIsPostedAtTheSameStart) {
  TempDir home("kp-crash");
  fs::create_directories(Reports(home));
  std::ofstream(Reports(home) / ("crash-100-" + std::to_string(GonePid()) + ".txt.part"))
      << "kolvane-crash-report 1\nsignal: 6\nsignal_name: SIGABRT\ntime: 100\n";
  Endpoint endpoint(200);
  const int status = RunChild(home.path(), {"post", endpoint.url()});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Files(Reports(home)).empty());
  const auto bodies = endpoint.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const auto json = nlohmann::json::parse(bodies[0]);
  EXPECT_EQ(json.at("signal_name"), "SIGABRT");
  EXPECT_TRUE(json.at("backtrace").empty());
}

TEST(CrashReporter, KeepsReportsTheEndpointDoesNotAccept) {
  struct Case {
    const char* name;
    int status;           // the endpoint's answer
    std::string scheme;   // replaces "http" in the endpoint; "" means none, "closed" a dead port
    bool removed;
    size_t requests;
  };
  const Case cases[] = {
      {"200 accepts", 200, "http", true, 1},
      {"202 accepts", 202, "http", true, 1},
      {"500 keeps", 500, "http", false, 1},
      {"404 keeps", 404, "http", false, 1},
      {"redirect is not followed", 302, "http", false, 1},
      {"no endpoint keeps", 200, "", false, 0},
      {"ftp endpoint refused", 200, "ftp", false, 0},
      {"file endpoint refused", 200, "file", false, 0},
      {"nobody listening keeps", 200, "closed", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("kp-crash");
    // After the crash the folder holds the one finished report; the two files written next bring
    // it to three.
    ASSERT_TRUE(WIFSIGNALED(RunChild(home.path(), {"crash", "segv"})));
    // Files that are not finished reports of ours are never posted or removed.
    std::ofstream(Reports(home) / "crash-1-1.txt.part") << "kolvane-crash-report 1\nsignal: 11\n";
    std::ofstream(Reports(home) / "crash-foreign.txt") << "not a report\n";
    const auto before = Files(Reports(home));
    ASSERT_EQ(before.size(), 3u);

    Endpoint endpoint(c.status);
    std::string url = c.scheme.empty() ? "" : c.scheme + endpoint.url().substr(4);
    if (c.scheme == "closed") url = "http://127.0.0.1:1/crash";  // refused at once
    // The call runs in the test process against the same folder, and its result is the number of
    // reports the endpoint accepted.
    const int accepted = PostPendingCrashReports(Reports(home).string(), url);

    // Only a 200 or 202 answer counts as accepted; the 302 is not followed, so it counts as
    // refused.
    EXPECT_EQ(accepted, c.removed ? 1 : 0);
    EXPECT_EQ(endpoint.bodies().size(), c.requests);
    // An accepted report is removed and the two other files stay, leaving 2; otherwise all 3
    // remain.
    EXPECT_EQ(Files(Reports(home)).size(), c.removed ? 2u : 3u);
    EXPECT_TRUE(fs::exists(Reports(home) / "crash-1-1.txt.part"));
    EXPECT_TRUE(fs::exists(Reports(home) / "crash-foreign.txt"));
  }
}

}  // namespace
}  // namespace kp
