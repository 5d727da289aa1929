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

// Libraries may put handlers of their own in front of the reporter's and pass
// the signal on to it; the web engine does so on first use, without the
// alternate stack, and a handler on an overflowed stack faults again before
// any report is written. This moves every fatal signal's current handler onto
// the alternate stack, leaving the handler itself in place. Main thread, after
// StartCrashReporter; harmless to repeat.
void KeepCrashHandlersOnAlternateStack();

// The folder that holds pending reports: "crash-reports" beside the
// application log.
std::string CrashReportsDirectory();

// Reports the crash handler began but could not finish ("crash-*.txt.part",
// e.g. when the stack could not be unwound) are completed when they hold the
// report's head (what they lack of the backtrace stays missing) and removed
// otherwise, so none is left for good. A file whose writer still runs and
// that changed within the last minute is left for a later start. Returns how
// many were completed. StartCrashReporter runs it before the handlers go in.
int FinishUnfinishedCrashReports(const std::string& directory);

// Posts every pending report in `directory` ("crash-*.txt") as JSON to
// `endpoint` (http or https only) and removes each one the endpoint accepts
// with a 2xx answer; others stay for a later run. Blocks; returns how many
// were accepted. StartCrashReporter runs it on a detached thread.
int PostPendingCrashReports(const std::string& directory, const std::string& endpoint);

}  // namespace kp
