// The application log (system log, and a rotated file written on its own
// serial queue).
#include "AppLog.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <vector>

#include "ScriptValue.h"
#include "SerialQueue.h"
#include "home_folder.h"

namespace kp {

namespace {

constexpr const char* kLogQueueLabel = "com.marsolt.kolvaneprint.log";
constexpr const char* kLogFolder = "Library/Logs/KolvanePrint";
constexpr const char* kLogFileName = "kolvane-print.log";
constexpr const char* kSystemLogIdentity = "kolvane-print";

// Created by OpenAppLog and never torn down: lines may still be queued while
// the process exits. gLogFile is touched only on gLogQueue once published.
std::atomic<SerialQueue*> gLogQueue{nullptr};
AppLogFile* gLogFile = nullptr;

// Tests only; the flag keeps the lock off the normal road.
std::atomic<bool> gHasObserver{false};
std::recursive_mutex gObserverMutex;
std::function<void(const std::string&)> gObserver;

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string LocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  struct tm local;
  char buf[32] = "";
  if (localtime_r(&now, &local)) std::strftime(buf, sizeof buf, format, &local);
  return buf;
}

void WriteToSystemLog(const std::string& text) {
  static std::once_flag opened;
  std::call_once(opened, [] { openlog(kSystemLogIdentity, LOG_PID, LOG_USER); });
  syslog(LOG_NOTICE, "%s", text.c_str());
  // One write per text, so lines of different threads do not interleave.
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The unit of work queued on gLogQueue for each text.
void WriteLogLine(const std::string& text) {
  if (gLogFile) gLogFile->writeLine(text);
}

// One conversion of a placeholder: "%" [flags] [width] [.precision] [length] conv.
struct Placeholder {
  std::string flagsWidthPrecision;
  char conversion = 0;
  size_t length = 0;  // bytes of the format it spans
};

bool ParsePlaceholder(std::string_view format, size_t at, Placeholder& out) {
  size_t i = at + 1;
  auto take = [&](std::string_view set) {
    while (i < format.size() && set.find(format[i]) != std::string_view::npos) ++i;
  };
  take("-+ #0");
  take("0123456789");
  if (i < format.size() && format[i] == '.') {
    ++i;
    take("0123456789");
  }
  out.flagsWidthPrecision = std::string(format.substr(at + 1, i - at - 1));
  take("hlLqjzt");  // the argument's own type decides the length
  if (i >= format.size()) return false;
  out.conversion = format[i];
  out.length = i + 1 - at;
  return true;
}

std::string TextOf(const LogArg& arg) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return v;
        else if constexpr (std::is_same_v<T, double>)
          return ScriptValue::number(v).description();
        else
          return std::to_string(v);
      },
      arg.value());
}

template <class T>
std::string Printf(const std::string& spec, T value) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, spec.c_str(), value);
  if (n < 0) return "";
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
  big.resize(n);
  return big;
}

long long ToSigned(const LogArg& arg) {
  const auto& v = arg.value();
  if (auto* i = std::get_if<long long>(&v)) return *i;
  if (auto* u = std::get_if<unsigned long long>(&v)) return static_cast<long long>(*u);
  const double d = std::get<double>(v);
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
  return static_cast<long long>(d);
}

double ToDouble(const LogArg& arg) {
  const auto& v = arg.value();
  if (auto* i = std::get_if<long long>(&v)) return static_cast<double>(*i);
  if (auto* u = std::get_if<unsigned long long>(&v)) return static_cast<double>(*u);
  return std::get<double>(v);
}

std::string Convert(const Placeholder& p, const LogArg& arg) {
  if (p.conversion == '@' || p.conversion == 's') return TextOf(arg);
  // A text handed to a number placeholder is written as it is.
  if (std::holds_alternative<std::string>(arg.value())) return TextOf(arg);
  const std::string spec = "%" + p.flagsWidthPrecision;
  switch (p.conversion) {
    case 'd':
    case 'i':
      return Printf(spec + "lld", ToSigned(arg));
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      return Printf(spec + "ll" + p.conversion, static_cast<unsigned long long>(ToSigned(arg)));
    default:  // f F e E g G
      return Printf(spec + p.conversion, ToDouble(arg));
  }
}

}  // namespace

std::string FormatLogText(std::string_view format, std::initializer_list<LogArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    if (pct + 1 < format.size() && format[pct + 1] == '%') {
      out.push_back('%');
      i = pct + 2;
      continue;
    }
    Placeholder p;
    const bool known = ParsePlaceholder(format, pct, p) &&
                       std::string_view("@sdiuxXofFeEgG").find(p.conversion) != std::string_view::npos;
    if (!known || next == args.end()) {
      // Not a placeholder we fill, or no value left for it: keep it as written.
      const size_t len = known ? p.length : 1;
      out.append(format.substr(pct, len));
      i = pct + len;
      continue;
    }
    out.append(Convert(p, *next++));
    i = pct + p.length;
  }
  return out;
}

AppLogFile::AppLogFile(std::string path) : path_(std::move(path)) { file_ = std::fopen(path_.c_str(), "a"); }

AppLogFile::~AppLogFile() {
  if (file_) std::fclose(file_);
}

void AppLogFile::writeBanner() {
  if (!file_) return;
  const std::string now = LocalTime("%Y-%m-%d %H:%M:%S");
  std::fprintf(file_, "\n--- Kolvane Plexward started %s ---\n", now.c_str());
  std::fflush(file_);
}

void AppLogFile::writeLine(std::string_view text) {
  if (!file_) return;

  // The append stream's position is the file's size; a failed query (-1)
  // means no rotation. Outcomes of remove and rename are not looked at: when
  // the move fails the same file opens again and the next line retries.
  if (std::ftell(file_) >= kRotateAtBytes) {
    std::fclose(file_);
    file_ = nullptr;
    const std::string older = path_ + ".1";
    std::remove(older.c_str());
    std::rename(path_.c_str(), older.c_str());
    file_ = std::fopen(path_.c_str(), "a");
    if (!file_) return;  // file logging stops for good
  }

  const std::string now = LocalTime("%H:%M:%S");
  std::fprintf(file_, "[%s] ", now.c_str());
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

std::string AppLogFilePath() { return JoinPath(JoinPath(home_folder(), kLogFolder), kLogFileName); }

void OpenAppLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* queue = new SerialQueue(kLogQueueLabel);
    const std::string path = AppLogFilePath();
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    gLogFile = new AppLogFile(path);
    gLogFile->writeBanner();
    // Published last: no line can be queued before the banner is written.
    gLogQueue.store(queue, std::memory_order_release);
  });
}

void AppLogv(std::string_view format, std::initializer_list<LogArg> args) {
  std::string text = FormatLogText(format, args);
  if (gHasObserver.load(std::memory_order_acquire)) {
    std::lock_guard lock(gObserverMutex);
    if (gObserver) gObserver(text);
  }
  WriteToSystemLog(text);
  if (auto* queue = gLogQueue.load(std::memory_order_acquire))
    queue->async([text = std::move(text)] { WriteLogLine(text); });
}

void SetAppLogObserverForTesting(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(gObserverMutex);
  gObserver = std::move(observer);
  gHasObserver.store(static_cast<bool>(gObserver), std::memory_order_release);
}

void FlushAppLog() {
  auto* queue = gLogQueue.load(std::memory_order_acquire);
  if (!queue) return;
  std::promise<void> done;
  auto written = done.get_future();
  queue->async([&done] { done.set_value(); });
  written.wait();
}

}  // namespace kp
