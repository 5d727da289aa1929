// A helper program for the crash-reporter tests: starts the reporter with
// HOME from its environment, then crashes or waits for pending reports to go.
//   crash_reporter_child crash <segv-fault|segv|abort|fpe|bus|ill>
//   crash_reporter_child post <endpoint>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "CrashReporter.h"

namespace {

void Configure(kp::CrashReporterOptions& options, const std::string& endpoint) {
  options.endpoint = endpoint;
  options.release = "kolvane-printer@test";
  options.environment = "production";
  options.autoSessionTracking = false;
  options.tracesSampleRate = 0;
  options.captureFailedRequests = false;
}

bool AnyReportLeft() {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(kp::CrashReportsDirectory(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".txt") return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1], arg = argv[2];
  if (mode == "crash") {
    prctl(PR_SET_DUMPABLE, 0);  // the report is what we want, not a core file
    kp::StartCrashReporter([](kp::CrashReporterOptions& o) { Configure(o, ""); });
    if (arg == "segv-fault") {
      // A real fault, on a page that cannot be written (a null store would be
      // caught first by the undefined-behaviour checks of a sanitizer build).
      void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (page == MAP_FAILED) return 3;
      *static_cast<volatile int*>(page) = 1;
    }
    if (arg == "segv") raise(SIGSEGV);
    if (arg == "abort") std::abort();
    if (arg == "fpe") raise(SIGFPE);
    if (arg == "bus") raise(SIGBUS);
    if (arg == "ill") raise(SIGILL);
    return 3;  // still alive: the crash did not happen
  }
  if (mode == "post") {
    kp::StartCrashReporter([&arg](kp::CrashReporterOptions& o) { Configure(o, arg); });
    // Posting runs on a detached thread; bound the wait for it.
    for (int i = 0; i < 600 && AnyReportLeft(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return AnyReportLeft() ? 4 : 0;
  }
  return 2;
}
