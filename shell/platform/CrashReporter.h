// A small crash reporter of our own.
#pragma once

#include <functional>
#include <string>

namespace kp {

struct CrashReporterOptions {
  std::string endpoint;          // where reports are posted; empty keeps them on disk
  std::string release;           // "kolvane-printer@<version>"
  std::string environment;       // "production"
  bool autoSessionTracking = true;
  double tracesSampleRate = 1.0;
  bool captureFailedRequests = true;
};

// Installs handlers for fatal signals that write a report (signal, backtrace,
// release, environment) into the reports folder with async-signal-safe calls,
// then posts reports left by earlier runs to the endpoint on a worker thread,
// removing each once accepted. `configure` fills the options first. Main
// thread, once per process.
void StartCrashReporter(const std::function<void(CrashReporterOptions&)>& configure);

// The folder that holds pending reports: "crash-reports" beside the
// application log.
std::string CrashReportsDirectory();

}  // namespace kp
