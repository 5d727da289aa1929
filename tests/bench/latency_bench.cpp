// Print-to-page latency of the real program: from the Print-Job request to
// `_onNewPrintedFile` in the page, and the time from start to a loaded page
// and an answering printer. Prints figures; asserts nothing.
//
// Run under a private network namespace when other tests may hold port 8631:
//   unshare -n sh -c 'ip link set lo up; ./latency_bench [jobs] [MiB]'
#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <thread>

#include "AppHarness.h"
#include "road_support.h"

using namespace std::chrono_literals;
using kp::e2e::AppHarness;
using kp::e2e::AppHarnessOptions;
using namespace kp::road;

namespace {

// Logs each new file with the page's clock (ms since the epoch). It deletes
// nothing: a removal would open the watcher's next batch window early.
constexpr const char *kPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body>
<script>
(function () {
  function post(name, body) { window.webkit.messageHandlers[name].postMessage(body); }
  window.kolvane = {
    _onNewPrintedFile: function (path) {
      post('log', 'new:' + Date.now() + ':' + path);
    }
  };
  post('startFileWatcher', '');
  post('log', 'ready:' + Date.now());
})();
</script>
</body></html>)HTML";

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double rank = p / 100.0 * (double)(v.size() - 1);
  const size_t lo = (size_t)rank;
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - (double)lo);
}

// Waits for the rename that brings a ".pdf" into the folder; its time, or -1.
// Also gives the time the job's ".tmp" file was created (the first event of
// the watcher's batch), or -1 when not seen.
double WaitRenamed(int fd, int seconds, double *created) {
  alignas(inotify_event) char buf[8192];
  *created = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0)
      continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    const double when = NowMs();
    for (ssize_t off = 0; off < n;) {
      auto *e = reinterpret_cast<inotify_event *>(buf + off);
      if ((e->mask & IN_CREATE) && e->len && EndsWith(e->name, ".tmp") && *created < 0)
        *created = when;
      if ((e->mask & IN_MOVED_TO) && e->len && EndsWith(e->name, ".pdf"))
        return when;
      off += (ssize_t)(sizeof(inotify_event) + e->len);
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  const int jobs = argc > 1 ? atoi(argv[1]) : 50;
  const size_t mib = argc > 2 ? (size_t)atoi(argv[2]) : 1;
  TempDir scratch("kp-bench");

  // Start-up: from the call that starts the program (after Xvfb and the bus)
  // to the page's first script and to the printer's first answer.
  AppHarnessOptions options;
  options.pageHtml = kPage;
  AppHarness app(options);
  if (!app.start()) {
    fprintf(stderr, "start: %s\n", app.error().c_str());
    return 1;
  }
  const double spawned = NowMs();
  double printer_up = -1;
  for (int i = 0; i < 6000 && printer_up < 0; i++) {
    if (PrinterAnswers())
      printer_up = NowMs();
    else
      std::this_thread::sleep_for(10ms);
  }
  auto ready = app.waitForPageLine("ready:", 60s);
  if (!ready || printer_up < 0) {
    fprintf(stderr, "program not ready (page %s, printer %s)\n%s", ready ? "yes" : "no",
            printer_up < 0 ? "no" : "yes", app.readLog().c_str());
    return 1;
  }
  const double page_ready = atof(ready->c_str() + 6);

  const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  inotify_add_watch(in, app.outputDir().c_str(), IN_MOVED_TO | IN_CREATE);

  std::vector<double> total, to_file, to_page, created_to_page, share;
  const std::string doc = scratch.path() + "/bench.pdf";
  for (int i = 0; i < jobs; i++) {
    WriteFile(doc, MakePdf(mib << 20, "bench " + std::to_string(i)));
    // Each job alone in the watcher's window (which opens at a batch's first
    // event), arriving at spread-out moments.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100 + (i * 379) % 1000));
    const std::string name = "bench-" + std::to_string(i);
    const double sent = NowMs();
    std::string error;
    if (!PrintFile(doc, "application/pdf", name, &error)) {
      fprintf(stderr, "job %d refused: %s\n", i, error.c_str());
      return 1;
    }
    double created = -1;
    const double renamed = WaitRenamed(in, 60, &created);
    auto line = app.waitForPageLine(app.outputDir() + "/" + name + "_", 60s);
    if (!line || renamed < 0) {
      fprintf(stderr, "job %d never reached the page\n", i);
      return 1;
    }
    const double seen = atof(line->c_str() + 4);
    total.push_back(seen - sent);
    to_file.push_back(renamed - sent);
    to_page.push_back(seen - renamed);
    if (created >= 0)
      created_to_page.push_back(seen - created);
    share.push_back(100.0 * (seen - renamed) / (seen - sent));
  }
  close(in);

  auto mean = [](const std::vector<double> &v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
  printf("jobs: %d of %zu MiB, one at a time, 1.1-2.1 s apart\n", jobs, mib);
  printf("Print-Job -> _onNewPrintedFile: p50 %.0f ms, p95 %.0f ms, max %.0f ms, mean %.0f ms\n",
         Percentile(total, 50), Percentile(total, 95), *std::max_element(total.begin(), total.end()),
         mean(total));
  printf("  Print-Job -> file renamed into place: p50 %.0f ms, p95 %.0f ms\n", Percentile(to_file, 50),
         Percentile(to_file, 95));
  printf("  file in place -> page callback: p50 %.0f ms, p95 %.0f ms\n", Percentile(to_page, 50),
         Percentile(to_page, 95));
  if (!created_to_page.empty())
    printf("  \".tmp\" created (the batch's first event) -> page callback: p50 %.0f ms, p95 %.0f ms\n",
           Percentile(created_to_page, 50), Percentile(created_to_page, 95));
  printf("  share of the total spent waiting on the file events (file in place -> page): p50 %.0f %%, "
         "p95 %.0f %%\n", Percentile(share, 50), Percentile(share, 95));
  printf("start-up (from spawning the program): page script running %.0f ms, printer answering %.0f ms\n",
         page_ready - spawned, printer_up - spawned);
  app.stop();
  return 0;
}
