// Helpers of the tests that run the printer service: the service as a child
// process, IPP requests through libcups, documents and folder listings.
#pragma once

#include <cups/cups.h>
#include <cups/raster.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "count_of.h"
#include "read_file.h"
#include "temp_dir.h"
#include "wait_for.h"

extern char **environ;

namespace kp::road {

constexpr int kIppPort = 8631;
constexpr int kRawPort = 9100;
constexpr const char *kResource = "/ipp/print/Send_as_Fax_(Kolvane)";
constexpr const char *kPrinterUri = "ipp://localhost:8631/ipp/print/Send_as_Fax_(Kolvane)";

// Upper bound of every wait; never an expectation of speed.
constexpr int kWaitSeconds = 60;

using kp::test::ReadFile;

inline bool WriteFile(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

using kp::test::WaitFor;

inline std::vector<std::string> Entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline bool EndsWith(const std::string &s, const std::string &suffix) {
  return s.size() >= suffix.size() && !s.compare(s.size() - suffix.size(), suffix.size(), suffix);
}

inline bool StartsWith(const std::string &s, const std::string &prefix) {
  return !s.compare(0, prefix.size(), prefix);
}

inline size_t CountEnding(const std::vector<std::string> &names, const char *suffix) {
  return (size_t)std::count_if(names.begin(), names.end(),
                               [&](const std::string &n) { return EndsWith(n, suffix); });
}

// The names of job `id`'s file: "<stem>_<id>_..." ending in `suffix`.
inline std::vector<std::string> JobFiles(const std::vector<std::string> &names,
                                         const std::string &stem, int id,
                                         const char *suffix = ".pdf") {
  std::vector<std::string> found;
  for (const auto &n : names)
    if (StartsWith(n, stem + "_" + std::to_string(id) + "_") && EndsWith(n, suffix))
      found.push_back(n);
  return found;
}

inline void RemoveTree(const std::string &path) {
  if (path.empty())
    return;
  if (DIR *d = opendir(path.c_str())) {
    while (struct dirent *e = readdir(d)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
        continue;
      std::string child = path + "/" + e->d_name;
      struct stat st;
      if (!lstat(child.c_str(), &st) && S_ISDIR(st.st_mode))
        RemoveTree(child);
      else
        unlink(child.c_str());
    }
    closedir(d);
  }
  rmdir(path.c_str());
}

using kp::test::CountOf;
using kp::test::TempDir;

// A small valid PDF padded with comment lines to `size` bytes; `tag` makes
// the bytes of each document differ.
inline std::string MakePdf(size_t size, const std::string &tag) {
  const std::string head = "%PDF-1.4\n% " + tag + "\n";
  const std::string body =
      "1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
      "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R>>endobj\n";
  const std::string tail = "trailer<</Root 1 0 R>>\n%%EOF\n";
  std::string pdf = head + body;
  const size_t fixed = pdf.size() + tail.size() + 64;
  const size_t pad = size > fixed ? size - fixed : 0;
  std::string stream;
  stream.reserve(pad);
  unsigned seed = 12345;
  for (char c : tag)
    seed = seed * 31 + (unsigned char)c;
  while (stream.size() + 1 < pad) {
    stream += '%';
    for (int i = 0; i < 78 && stream.size() + 1 < pad; i++) {
      seed = seed * 1103515245 + 12345;
      stream += (char)('A' + (seed >> 16) % 26);
    }
    stream += '\n';
  }
  pdf += "4 0 obj<</Length " + std::to_string(stream.size()) + ">>stream\n" + stream +
         "\nendstream endobj\n";
  pdf += tail;
  if (pdf.size() < size)
    pdf.insert(head.size(), size - pdf.size(), ' ');
  return pdf;
}

// A PWG raster stream of `pages` letter pages at 300 dpi (about 25 MB a
// page); streamed raster is printed while it arrives, so a job sent in part
// can be caught with its ".tmp" file open.
inline std::string MakePwgRaster(unsigned pages) {
  std::string out;
  auto write_cb = [](void *ctx, unsigned char *buffer, size_t length) -> ssize_t {
    static_cast<std::string *>(ctx)->append(reinterpret_cast<char *>(buffer), length);
    return (ssize_t)length;
  };
  cups_raster_t *ras = cupsRasterOpenIO(write_cb, &out, CUPS_RASTER_WRITE_PWG);
  cups_page_header2_t header;
  cupsRasterInitPWGHeader(&header, pwgMediaForPWG("na_letter_8.5x11in"), "srgb_8", 300, 300,
                          "one-sided", "normal");
  header.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = pages;
  std::vector<unsigned char> line(header.cupsBytesPerLine);
  for (unsigned page = 0; page < pages; page++) {
    cupsRasterWriteHeader2(ras, &header);
    for (unsigned y = 0; y < header.cupsHeight; y++) {
      for (size_t x = 0; x < line.size(); x++)
        line[x] = (unsigned char)((x * 7 + y * 13 + page) & 0xff);
      cupsRasterWritePixels(ras, line.data(), (unsigned)line.size());
    }
  }
  cupsRasterClose(ras);
  return out;
}

inline http_t *ConnectPrinter() {
  return httpConnect2("localhost", kIppPort, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED,
                      1, 30000, nullptr);
}

inline ipp_t *NewPrinterRequest(ipp_op_t op) {
  ipp_t *request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kPrinterUri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
  return request;
}

// Whether Get-Printer-Attributes succeeds now.
inline bool PrinterAnswers() {
  http_t *http = ConnectPrinter();
  if (!http)
    return false;
  ipp_t *response = cupsDoRequest(http, NewPrinterRequest(IPP_OP_GET_PRINTER_ATTRIBUTES), kResource);
  const bool ok = response && ippGetStatusCode(response) < IPP_STATUS_REDIRECTION_OTHER_SITE;
  ippDelete(response);
  httpClose(http);
  return ok;
}

// One enum attribute of the printer (job_id 0) or of a job; -1 when missing.
inline int EnumAttribute(ipp_op_t op, int job_id, const char *name) {
  http_t *http = ConnectPrinter();
  if (!http)
    return -1;
  ipp_t *request = NewPrinterRequest(op);
  if (job_id)
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  ipp_t *response = cupsDoRequest(http, request, kResource);
  ipp_attribute_t *attr = ippFindAttribute(response, name, IPP_TAG_ENUM);
  const int value = attr ? ippGetInteger(attr, 0) : -1;
  ippDelete(response);
  httpClose(http);
  return value;
}

inline int PrinterState() { return EnumAttribute(IPP_OP_GET_PRINTER_ATTRIBUTES, 0, "printer-state"); }
inline int JobState(int id) { return EnumAttribute(IPP_OP_GET_JOB_ATTRIBUTES, id, "job-state"); }

// Keyword job attributes of a Print-Job: name and value.
using JobKeywords = std::vector<std::pair<const char *, const char *>>;

// Prints a file with Print-Job, without a job name when `job_name` is empty
// and with the given job attributes; the job's number, or 0 with the reason
// in *error.
inline int PrintFile(const std::string &path, const char *format,
                     const std::optional<std::string> &job_name, std::string *error = nullptr,
                     const JobKeywords &job_keywords = {}) {
  http_t *http = ConnectPrinter();
  if (!http) {
    if (error)
      *error = "no connection";
    return 0;
  }
  ipp_t *request = NewPrinterRequest(IPP_OP_PRINT_JOB);
  if (job_name)
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, job_name->c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
  for (const auto &[name, value] : job_keywords)
    ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, name, nullptr, value);
  ipp_t *response = cupsDoFileRequest(http, request, kResource, path.c_str());
  const int id = ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0);
  if (!id && error)
    *error = cupsLastErrorString();
  ippDelete(response);
  httpClose(http);
  return id;
}

// Runs a command with its output in `log_path`; its exit code, -1 when it
// could not run, 128 + signal when killed, 124 when it passed the bound.
inline int RunCommand(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
                      const std::string &log_path, int timeout_seconds = kWaitSeconds) {
  std::vector<std::string> env;
  for (char **e = environ; *e; e++)
    env.push_back(*e);
  for (const auto &e : extra_env)
    env.push_back(e);
  std::vector<char *> envp, args;
  for (auto &s : env)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto &s : argv_copy)
    args.push_back(s.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setpgid(0, 0);
    const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return 124;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The printer service runner as a child process: its environment exactly
// `env` (KEY=VALUE entries), its standard output and error appended to the
// given files (one file for both when they name the same, emptied first when
// `truncate`), started in `cwd` when one is given. It never outlives the test;
// the destructor stops it.
class RunnerProcess {
 public:
  RunnerProcess(const std::string &runner, std::vector<std::string> env, const std::string &out_path,
                const std::string &err_path, const std::string &cwd = "", bool truncate = false) {
    std::vector<char *> envp;
    for (auto &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = runner;
    char *argv[] = {program.data(), nullptr};
    const int flags = O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND);

    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
      const int out_fd = open(out_path.c_str(), flags, 0600);
      const int err_fd = err_path == out_path ? out_fd : open(err_path.c_str(), flags, 0600);
      if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 ||
          (!cwd.empty() && chdir(cwd.c_str()) != 0))
        _exit(127);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
  }
  ~RunnerProcess() { Stop(); }
  RunnerProcess(const RunnerProcess &) = delete;
  RunnerProcess &operator=(const RunnerProcess &) = delete;

  // The child's process id; -1 when it could not be started.
  pid_t pid() const { return pid_; }

  // Whether the child has ended (reaping it); true when it never started.
  bool Exited() {
    if (reaped_ || pid_ <= 0)
      return true;
    int raw;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    return reaped_;
  }

  // The exit status (code, or 128 + signal), or nothing when the child did
  // not end within `limit`.
  std::optional<int> WaitExit(std::chrono::steady_clock::duration limit) {
    if (!WaitFor([&] { return Exited(); }, limit))
      return std::nullopt;
    return status_;
  }

  // Ends the child at once, as a crash or a kill would.
  void Kill() {
    if (Exited())
      return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

  // SIGTERM, then SIGKILL when the child does not end within `grace`; the
  // exit status, nothing when it had to be killed.
  std::optional<int> Stop(std::chrono::steady_clock::duration grace = std::chrono::seconds(90)) {
    if (Exited())
      return status_;
    kill(pid_, SIGTERM);
    if (auto status = WaitExit(grace))
      return status;
    Kill();
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
};

// The printer service alone (a runner program) as a child process with its
// own home, config, temporary and output folders under `root` (the output
// folder named `out_name`). It can be killed and started again on the same
// folders; it is killed on every path out of the test.
class PrinterProcess {
 public:
  PrinterProcess(std::string runner, std::string root, std::string out_name = "out")
      : runner_(std::move(runner)), root_(std::move(root)), out_name_(std::move(out_name)) {
    for (const std::string &sub : {std::string("home"), std::string("config"), std::string("tmp"), out_name_})
      mkdir((root_ + "/" + sub).c_str(), 0700);
  }
  ~PrinterProcess() { Stop(); }
  PrinterProcess(const PrinterProcess &) = delete;
  PrinterProcess &operator=(const PrinterProcess &) = delete;

  std::string out() const { return root_ + "/" + out_name_; }
  std::string log_path() const { return root_ + "/pappl.log"; }
  std::string stdout_path() const { return root_ + "/stdout.txt"; }
  std::string stderr_path() const { return root_ + "/stderr.txt"; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // Starts the service and waits until the printer answers over IPP.
  std::optional<std::string> Start() {
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
      if (strncmp(*e, "HOME=", 5) && strncmp(*e, "XDG_", 4) && strncmp(*e, "TMPDIR=", 7) &&
          strncmp(*e, "KOLVANE_", 8))
        env.push_back(*e);
    env.push_back("HOME=" + root_ + "/home");
    env.push_back("XDG_CONFIG_HOME=" + root_ + "/config");
    env.push_back("TMPDIR=" + root_ + "/tmp");
    env.push_back("KOLVANE_OUTPUT_DIR=" + out());
    env.push_back("KOLVANE_LOG_FILE=" + log_path());
    env.push_back("KOLVANE_LOG_LEVEL=debug");

    child_ = std::make_unique<RunnerProcess>(runner_, std::move(env), stdout_path(), stderr_path());
    if (child_->pid() < 0) {
      const std::string why = strerror(errno);
      child_.reset();
      return "fork: " + why;
    }
    if (WaitFor([&] { return child_->Exited() || PrinterAnswers(); }) && !child_->Exited())
      return std::nullopt;
    if (child_->Exited()) {
      child_.reset();
      return "service exited early: " + ReadFile(stderr_path()) + ReadFile(log_path());
    }
    return std::string("service did not answer");
  }

  // Ends the service at once, as a crash or a kill would.
  void Kill() {
    if (child_)
      child_->Kill();
    child_.reset();
  }

  void Stop() {
    if (child_)
      child_->Stop(std::chrono::seconds(15));
    child_.reset();
  }

  bool Running() { return child_ && !child_->Exited(); }

 private:
  std::string runner_;
  std::string root_;
  std::string out_name_;
  std::unique_ptr<RunnerProcess> child_;
};

// Ends the service of a test; a failed test (or KP_KEEP_SERVICE_DIR) keeps
// the service's folders and log for a look.
inline void StopKeepingFailures(PrinterProcess &service, TempDir &root, bool failed) {
  service.Stop();
  if (failed || getenv("KP_KEEP_SERVICE_DIR")) {
    fprintf(stderr, "Kept the service's folder %s\n", root.path().c_str());
    root.Keep();
  }
}

}  // namespace kp::road
