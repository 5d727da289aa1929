// The application log and the application version.
#pragma once

#include <cstdint>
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

// The application version, read once; never empty ("unknown" when the build
// gave none). Any thread.
std::string AppVersionString();

// Tests: every formatted text is also handed to `observer` (on the caller's
// thread); an empty function removes it.
void SetAppLogObserverForTesting(std::function<void(const std::string&)> observer);

}  // namespace kp
