// A helper program for the crash-reporter tests: starts the reporter with
// HOME from its environment, then crashes or waits for pending reports to go.
//   crash_reporter_child crash <segv-fault|segv|abort|fpe|bus|ill>
//   crash_reporter_child overflow <main|main-with-engine|worker|serial>
//   crash_reporter_child post <endpoint>
//   crash_reporter_child start -      (starts the reporter without an endpoint, then exits)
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

#include <jsc/jsc.h>

#include "CrashReporter.h"
#include "SerialQueue.h"
#include "WorkerPool.h"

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

volatile bool gKeepGoing = true;

// Recurses until the thread's stack is gone.
__attribute__((noinline)) int Overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (!gKeepGoing) return frame[0];
  return Overflow(depth + 1) + frame[0];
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
  if (mode == "overflow") {
    prctl(PR_SET_DUMPABLE, 0);
    kp::StartCrashReporter([](kp::CrashReporterOptions& o) { Configure(o, ""); });
    if (arg == "main-with-engine") {
      // As in the program: the script engine puts its own fault handler in
      // front of the reporter's when it is first used.
      JSCContext* context = jsc_context_new();
      (void)context;
      kp::KeepCrashHandlersOnAlternateStack();
    }
    if (arg == "main" || arg == "main-with-engine") Overflow(0);
    if (arg == "worker") kp::WorkerPool::global().async([] { Overflow(0); });
    if (arg == "serial") {
      static kp::SerialQueue queue("overflow");
      queue.async([] { Overflow(0); });
    }
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 3;
  }
  if (mode == "start") {
    kp::StartCrashReporter([](kp::CrashReporterOptions& o) { Configure(o, ""); });
    return 0;
  }
  if (mode == "post") {
    kp::StartCrashReporter([&arg](kp::CrashReporterOptions& o) { Configure(o, arg); });
    // Posting runs on a detached thread; bound the wait for it.
    for (int i = 0; i < 600 && AnyReportLeft(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return AnyReportLeft() ? 4 : 0;
  }
  return 2;
}
