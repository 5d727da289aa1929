// What converting one hostile message body costs the main thread: bodies built
// in a JavaScriptCore context of its own, converted as the bridge converts
// them. Prints figures; asserts nothing.
//   ./bin/kp_script_value_bench [repetitions]
#include <jsc/jsc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "WebKitScriptValue.h"

namespace {

// Peak resident memory of this whole process, in KiB. ru_maxrss only ever rises, so a row's
// printed peak also covers every earlier row.
long PeakRssKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 3;
  struct Body {
    const char* name;
    const char* expression;
  } bodies[] = {
      {"sparse array, length 1e5", "(function () { var a = []; a.length = 1e5; return a; })()"},
      {"sparse array, length 1e6", "(function () { var a = []; a.length = 1e6; return a; })()"},
      {"sparse array, length 1e7", "(function () { var a = []; a.length = 1e7; return a; })()"},
      {"sparse array, length 2^32-1", "(function () { var a = []; a.length = 4294967295; return a; })()"},
      {"text of 10 MB", "'x'.repeat(10 * 1024 * 1024)"},
      {"text of 32 MB", "'x'.repeat(32 * 1024 * 1024)"},
      {"object of 5000 members", "(function () { var o = {}; for (var i = 0; i < 5000; i++) o['k' + i] = i; return o; })()"},
  };
  const char* only = std::getenv("KP_BENCH_ONLY");  // a name prefix, to run one row
  // One context serves every row; each body is evaluated once and the same value is converted
  // `repetitions` times.
  JSCContext* context = jsc_context_new();
  for (const auto& body : bodies) {
    // A prefix match: "sparse" runs all four sparse rows, "text of 3" only the 32 MB one.
    if (only && std::string(body.name).rfind(only, 0) != 0) continue;
    JSCValue* value = jsc_context_evaluate(context, body.expression, -1);
    // The fastest run is reported, not the median. With zero or negative repetitions, the row
    // prints 1e30 ms and a default kind.
    double best = 1e30;
    kp::ScriptValue::Kind kind{};
    for (int i = 0; i < repetitions; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const kp::ScriptValue converted = kp::ScriptValueFromJSC(value);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      kind = converted.kind();
      if (ms < best) best = ms;
    }
    // The kind prints as its enum's integer value.
    std::printf("%-30s %10.2f ms  kind %d  peak RSS %ld MiB\n", body.name, best, static_cast<int>(kind),
                PeakRssKiB() / 1024);
    g_object_unref(value);
  }
  g_object_unref(context);
  return 0;
}
