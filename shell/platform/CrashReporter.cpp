// A small crash reporter of our own: fatal signals leave a report file, and
// the next start posts pending reports as JSON to the reporting endpoint.
#include "CrashReporter.h"

#include <curl/curl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "AppLog.h"
#include "SignalStack.h"

namespace kp {

namespace {

constexpr const char* kReportMagic = "kolvane-crash-report 1";
constexpr const char* kPartSuffix = ".txt.part";
// A report still being written is never this old: the handler writes a few
// kilobytes and ends the process.
constexpr auto kWriterGrace = std::chrono::seconds(60);
// The handler writes a head and at most 64 frames; anything larger is not ours.
constexpr off_t kMaxReportBytes = 1 << 20;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Filled once before the handlers go in; the handler only reads them.
char gReportPrefix[4096];  // "<folder>/crash-"
char gReportHeader[2048];  // "release: ...\nenvironment: ...\n"
size_t gReportHeaderLength = 0;

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "UNKNOWN";
  }
}

// Async-signal-safe helpers: no allocation, no stdio, no locale.
size_t Append(char* buf, size_t at, size_t cap, const char* s) {
  while (*s && at + 1 < cap) buf[at++] = *s++;
  buf[at] = '\0';
  return at;
}

size_t AppendNumber(char* buf, size_t at, size_t cap, long long n) {
  char digits[24];
  int len = 0;
  unsigned long long u = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  do {
    digits[len++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && len < 23);
  if (n < 0) digits[len++] = '-';
  while (len && at + 1 < cap) buf[at++] = digits[--len];
  buf[at] = '\0';
  return at;
}

void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
}

void OnFatalSignal(int sig, siginfo_t*, void*) {
  const int savedErrno = errno;
  const long long now = static_cast<long long>(time(nullptr));

  // "<prefix><time>-<pid>.txt", written as ".part" and renamed when complete,
  // so that a later run never posts half a report.
  char finalPath[sizeof gReportPrefix + 64];
  size_t at = Append(finalPath, 0, sizeof finalPath, gReportPrefix);
  at = AppendNumber(finalPath, at, sizeof finalPath, now);
  at = Append(finalPath, at, sizeof finalPath, "-");
  at = AppendNumber(finalPath, at, sizeof finalPath, getpid());
  Append(finalPath, at, sizeof finalPath, ".txt");
  char partPath[sizeof finalPath + 8];
  Append(partPath, Append(partPath, 0, sizeof partPath, finalPath), sizeof partPath, ".part");

  int fd = open(partPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char head[256];
    size_t n = Append(head, 0, sizeof head, kReportMagic);
    n = Append(head, n, sizeof head, "\nsignal: ");
    n = AppendNumber(head, n, sizeof head, sig);
    n = Append(head, n, sizeof head, "\nsignal_name: ");
    n = Append(head, n, sizeof head, SignalName(sig));
    n = Append(head, n, sizeof head, "\ntime: ");
    n = AppendNumber(head, n, sizeof head, now);
    n = Append(head, n, sizeof head, "\npid: ");
    n = AppendNumber(head, n, sizeof head, getpid());
    n = Append(head, n, sizeof head, "\n");
    WriteAll(fd, head, n);
    WriteAll(fd, gReportHeader, gReportHeaderLength);
    WriteAll(fd, "backtrace:\n", 11);
    // backtrace() was called once at start, so its library is loaded and it
    // does not allocate here.
    void* frames[64];
    int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
    fsync(fd);
    close(fd);
    rename(partPath, finalPath);
  }

  // Let the default action end the process (and dump core where enabled).
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  errno = savedErrno;
  raise(sig);
}

void InstallSignalHandlers() {
  // An alternate stack, so a stack overflow on the main thread still reports.
  UseAlternateSignalStack();

  void* warm[4];
  backtrace(warm, 4);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

bool IsHttpURL(const std::string& url) {
  std::string lower = url.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

std::string UtcTime(long long seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  struct tm utc;
  char buf[32] = "";
  if (gmtime_r(&t, &utc)) std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// The JSON body for one report file, or nothing when the file is not one of ours.
std::optional<std::string> ReportToJson(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || line != kReportMagic) return std::nullopt;

  nlohmann::json report = nlohmann::json::object();
  report["report"] = file.filename().string();
  report["platform"] = "linux";
  auto frames = nlohmann::json::array();
  bool inBacktrace = false;
  while (std::getline(in, line)) {
    if (inBacktrace) {
      if (!line.empty()) frames.push_back(line);
      continue;
    }
    if (line == "backtrace:") {
      inBacktrace = true;
      continue;
    }
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "signal" || key == "pid") {
      report[key] = std::atoll(value.c_str());
    } else if (key == "time") {
      report["timestamp"] = UtcTime(std::atoll(value.c_str()));
    } else if (key == "signal_name" || key == "release" || key == "environment") {
      report[key] = value;
    }
  }
  report["backtrace"] = frames;
  return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Posts one body; the HTTP status, or 0 with the transfer error when no
// answer came.
long PostJson(const std::string& endpoint, const std::string& body, std::string& error) {
  CURL* curl = curl_easy_init();
  if (!curl) {
    error = "no HTTP client";
    return 0;
  }
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  long status = 0;
  const CURLcode result = curl_easy_perform(curl);
  if (result == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  else
    error = curl_easy_strerror(result);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

}  // namespace

std::string CrashReportsDirectory() {
  return std::filesystem::path(AppLogFilePath()).parent_path().append("crash-reports").string();
}

int FinishUnfinishedCrashReports(const std::string& directory) {
  namespace fs = std::filesystem;
  std::vector<fs::path> parts;
  std::error_code ec;
  for (auto it = fs::directory_iterator(directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t suffix = std::strlen(kPartSuffix);
    if (name.rfind("crash-", 0) == 0 && name.size() > suffix &&
        name.compare(name.size() - suffix, suffix, kPartSuffix) == 0)
      parts.push_back(it->path());
  }

  int completed = 0;
  for (const auto& part : parts) {
    const std::string name = part.filename().string();
    // "crash-<time>-<pid>.txt.part": leave a report its writer may still be on.
    const std::string stem = name.substr(0, name.size() - std::strlen(kPartSuffix));
    const long long pid = std::atoll(stem.substr(stem.rfind('-') + 1).c_str());
    const bool writerAlive = pid > 0 && pid != getpid() && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    struct stat st {};
    const bool fresh = stat(part.c_str(), &st) == 0 &&
                       std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) <
                           kWriterGrace;
    if (writerAlive && fresh) continue;

    // Our head and its signal line make a report worth sending, even without
    // a single frame; anything less is removed.
    std::string text;
    if (st.st_size <= kMaxReportBytes) {
      std::ifstream in(part, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const bool usable =
        text.rfind(std::string(kReportMagic) + "\n", 0) == 0 && text.find("\nsignal: ") != std::string::npos;
    if (usable) {
      if (!text.empty() && text.back() != '\n') text.push_back('\n');  // a frame cut in half
      if (text.find("\nbacktrace:\n") == std::string::npos) text += "backtrace:\n";
      const fs::path finished = part.parent_path() / (stem + ".txt");
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out << text;
      out.close();
      if (out && !fs::exists(finished, ec) && (fs::rename(part, finished, ec), !ec)) {
        AppLog("[CrashReporter] Unfinished report %@ completed.", name);
        ++completed;
        continue;
      }
    }
    fs::remove(part, ec);
    AppLog("[CrashReporter] Unfinished report %@ removed.", name);
  }
  return completed;
}

int PostPendingCrashReports(const std::string& directory, const std::string& endpoint) {
  if (endpoint.empty() || !IsHttpURL(endpoint)) return 0;

  std::vector<std::filesystem::path> pending;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(directory, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("crash-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
      pending.push_back(it->path());
  }
  std::sort(pending.begin(), pending.end());

  int accepted = 0;
  for (const auto& file : pending) {
    auto body = ReportToJson(file);
    if (!body) continue;
    std::string error;
    const long status = PostJson(endpoint, *body, error);
    if (status >= 200 && status < 300) {
      std::filesystem::remove(file, ec);
      ++accepted;
    } else {
      if (status != 0) error = "HTTP status " + std::to_string(status);
      AppLog("[CrashReporter] Report %@ not sent (%@); kept for a later run.", file.filename().string(), error);
    }
  }
  return accepted;
}

void StartCrashReporter(const std::function<void(CrashReporterOptions&)>& configure) {
  static std::once_flag once;
  std::call_once(once, [&configure] {
    CrashReporterOptions options;
    if (configure) configure(options);

    const std::string directory = CrashReportsDirectory();
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    FinishUnfinishedCrashReports(directory);

    std::snprintf(gReportPrefix, sizeof gReportPrefix, "%s/crash-", directory.c_str());
    const int n = std::snprintf(gReportHeader, sizeof gReportHeader, "release: %s\nenvironment: %s\n",
                                options.release.c_str(), options.environment.c_str());
    gReportHeaderLength = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof gReportHeader - 1);
    InstallSignalHandlers();

    // Sessions, traces and failed-request capture are not collected by this
    // reporter; the launch turns them off all the same.
    if (options.endpoint.empty()) return;  // reports stay on disk
    curl_global_init(CURL_GLOBAL_DEFAULT);  // here, before any thread uses curl
    std::thread([directory, endpoint = options.endpoint] {
      UseAlternateSignalStack();
      PostPendingCrashReports(directory, endpoint);
    }).detach();
  });
}

void KeepCrashHandlersOnAlternateStack() {
  for (int sig : kFatalSignals) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_flags & SA_ONSTACK) continue;
    if (!(current.sa_flags & SA_SIGINFO) && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) continue;
    current.sa_flags |= SA_ONSTACK;
    sigaction(sig, &current, nullptr);
  }
}

}  // namespace kp
