// How soon the real program's window answers after the page posts a large
// body, and after it shows an alert with the longest texts the program lays
// out. Prints figures; asserts nothing.
//
//   unshare -n sh -c 'ip link set lo up; ./kp_bridge_body_bench [repetitions]'
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "AppHarness.h"
#include "BodyCommands.h"

using namespace std::chrono_literals;
using kp::e2e::AppHarness;
using kp::e2e::AppHarnessOptions;
using kp::e2e::X11Window;

namespace {

// Runs cmd-<n>.json: posts the body it describes and right after it a
// request the bridge answers through the main queue; logs the time from
// before the first post to the answer.
const std::string kPage = std::string(R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body>
<script>)HTML") + kp::e2e::kBodyCommandsScript + R"HTML(
(function () {
  var h = window.webkit.messageHandlers, started = {};
  function log(text) { h.log.postMessage(text); }
  window.kolvane = {
    _onHttpGetResponse: function (id) { log('answer:' + id + ':' + (performance.now() - started[id]).toFixed(1)); }
  };
  log('ready');
  pollCommands(function (cmd, id) {
    var body = build(cmd.body);
    started[id] = performance.now();
    h[cmd.message].postMessage(body);
    if (cmd.message !== 'showAlert') h.httpGet.postMessage(JSON.stringify({id: id, url: 'not a url'}));
  }, log);
})();
</script>
</body></html>)HTML";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

class Bench {
 public:
  explicit Bench(AppHarness& app) : app_(app) {}

  // Writes the next command; returns its number.
  int command(const std::string& message, const std::string& body) {
    const int n = ++posted_;
    kp::e2e::WriteCommand(app_.uiDir(), n, "{\"message\":\"" + message + "\",\"body\":" + body + "}");
    return n;
  }

  // Milliseconds from the page's post to the main queue's answer, or -1.
  double answer(const std::string& message, const std::string& body) {
    const int n = command(message, body);
    const auto line = app_.waitForPageLine("answer:" + std::to_string(n) + ":", 300s);
    return line ? std::atof(line->c_str() + line->rfind(':') + 1) : -1;
  }

  // Milliseconds from writing an alert's command until a "log" posted after
  // it is in the log (the main thread is free again); the alert is then
  // dismissed. The page's own polling adds up to 20 ms.
  double alert(const std::string& json, unsigned long mainWindow) {
    const auto start = std::chrono::steady_clock::now();
    command("showAlert", kp::e2e::BodyCommand("text", kp::e2e::QuotedJSON(json)));
    const std::string mark = "mark-" + std::to_string(posted_ + 1);
    command("log", "{\"kind\":\"text\",\"arg\":\"" + mark + "\"}");
    const bool seen = app_.waitForLog("[JS] " + mark + "\n", 300s);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (int i = 0; i < 200; ++i) {
      const auto alerts = app_.shownWindowsOtherThan(mainWindow);
      if (alerts.empty()) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      app_.run({"xdotool", "windowfocus", std::to_string(alerts[0].id)});
      app_.run({"xdotool", "key", "Return"});
      break;
    }
    for (int i = 0; i < 200 && !app_.shownWindowsOtherThan(mainWindow).empty(); ++i) std::this_thread::sleep_for(20ms);
    return seen ? ms : -1;
  }

 private:
  AppHarness& app_;
  int posted_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 3;
  AppHarnessOptions options;
  options.pageHtml = kPage;
  AppHarness app(options);
  if (!app.start() || !app.waitForPageLine("ready", 60s)) {
    std::fprintf(stderr, "program not ready: %s\n%s", app.error().c_str(), app.readLog().c_str());
    return 1;
  }
  const auto main = app.waitForMainWindow();
  if (!main) return 1;
  Bench bench(app);

  struct Body {
    const char* name;
    const char* message;
    const char* command;
  } bodies[] = {
      {"short text", "log", R"({"kind":"text","arg":"hello"})"},
      {"array of 10 000 (within)", "log", R"({"kind":"array","arg":10000})"},
      {"16 MiB text (within), logged", "log", R"({"kind":"repeat","arg":16777216})"},
      {"16 MiB text (within), not logged", "setWindowBackground", R"({"kind":"repeat","arg":16777216})"},
      {"Uint8Array(1e6)", "log", R"({"kind":"typed","arg":1000000})"},
      {"Uint8Array(1e7)", "log", R"({"kind":"typed","arg":10000000})"},
      {"array of length 1e7, sparse", "log", R"({"kind":"sparse","arg":10000000})"},
      {"array of 1e7 zeros", "log", R"({"kind":"array","arg":10000000})"},
      {"object of 1e5 members", "log", R"({"kind":"object","arg":100000})"},
      {"30 000 levels", "log", R"({"kind":"deep","arg":30000})"},
  };
  std::printf("%-34s %s\n", "body", "post to answer, ms (median of runs)");
  for (const auto& body : bodies) {
    std::vector<double> runs;
    for (int i = 0; i < repetitions; ++i) runs.push_back(bench.answer(body.message, body.command));
    std::printf("%-34s %10.1f   (", body.name, Median(runs));
    for (double r : runs) std::printf(" %.1f", r);
    std::printf(" )\n");
  }

  std::string lines, accents = "a";
  for (int i = 0; i < 10000; ++i) lines += "\\n";  // JSON line breaks
  for (int i = 0; i < 9999; ++i) accents += "\xCC\x81";
  struct Alert {
    const char* name;
    std::string json;
  } alerts[] = {
      {"short", R"({"title":"Title","message":"Message"})"},
      {"10 000 line breaks", "{\"title\":\"Lines\",\"message\":\"" + lines + "\"}"},
      {"10 000-character title", "{\"title\":\"" + std::string(10000, 'T') + "\",\"message\":\"m\"}"},
      {"1 MB message", "{\"title\":\"Big\",\"message\":\"" + std::string(1 << 20, 'x') + "\"}"},
      {"a + 9 999 combining accents", "{\"title\":\"" + accents + "\",\"message\":\"m\"}"},
  };
  std::printf("\n%-34s %s\n", "alert", "shown until the window answers, ms (median of runs)");
  for (const auto& alert : alerts) {
    std::vector<double> runs;
    for (int i = 0; i < repetitions; ++i) runs.push_back(bench.alert(alert.json, main->id));
    std::printf("%-34s %10.1f   (", alert.name, Median(runs));
    for (double r : runs) std::printf(" %.1f", r);
    std::printf(" )\n");
  }
  return 0;
}
