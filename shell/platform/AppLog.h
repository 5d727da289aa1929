// The application log: the system log, and a rotated file written on its own
// serial queue.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kp {

// One value for a log format: "%@" takes a text, "%d"/"%ld"/"%lu" a whole
// number, "%.0f" a number.
class LogArg {
 public:
  LogArg(std::string_view s) : v_(std::string(s)) {}
  LogArg(const std::string& s) : v_(s) {}
  LogArg(const char* s) : v_(std::string(s ? s : "(null)")) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
  LogArg(T n) : v_(static_cast<long long>(n)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T>, int> = 0>
  LogArg(T n) : v_(static_cast<unsigned long long>(n)) {}
  LogArg(double d) : v_(d) {}

  const std::variant<std::string, long long, unsigned long long, double>& value() const { return v_; }

 private:
  std::variant<std::string, long long, unsigned long long, double> v_;
};

// Fills the placeholders of `format` in order; "%%" is one "%".
std::string FormatLogText(std::string_view format, std::initializer_list<LogArg> args);

// Creates the log queue and the log folder, opens the log file and writes the
// start banner. Main thread, first step of the launch.
void OpenAppLog();

// Formats once, writes the text to the system log at once and queues the file
// write on the log queue. Any thread, after OpenAppLog (before it, the text
// reaches the system log only).
void AppLogv(std::string_view format, std::initializer_list<LogArg> args);
template <class... Args>
void AppLog(std::string_view format, const Args&... args) {
  AppLogv(format, {LogArg(args)...});
}

// Tests: every formatted text is also handed to `observer` (on the caller's
// thread); an empty function removes it.
void SetAppLogObserverForTesting(std::function<void(const std::string&)> observer);

// Waits until every line queued so far has been written to the file (at exit,
// and in tests).
// Returns at once when OpenAppLog has not run.
void FlushAppLog();

// The application log file: "$HOME/Library/Logs/KolvanePrint/kolvane-print.log",
// the home folder taken afresh (home_folder.h).
std::string AppLogFilePath();

// One log file with its rotation to a single ".1" copy. OpenAppLog keeps one
// for the run; after that it is used only on the log queue. Not thread-safe.
class AppLogFile {
 public:
  static constexpr long kRotateAtBytes = 3145728;  // 3 MiB

  // Opens `path` for appending (created when missing); on failure file
  // logging is off for this object's life.
  explicit AppLogFile(std::string path);
  ~AppLogFile();
  AppLogFile(const AppLogFile&) = delete;
  AppLogFile& operator=(const AppLogFile&) = delete;

  bool isOpen() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }

  // The start banner with the current local date and time; no rotation test.
  void writeBanner();
  // One line "[HH:MM:SS] text\n", after rotating a file of 3 MiB or more.
  void writeLine(std::string_view text);

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

}  // namespace kp
