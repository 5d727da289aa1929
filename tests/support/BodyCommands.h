// A test page's side of large and odd message bodies: the page polls for
// cmd-<n>.json next to it and builds the body each command describes, since
// sparse arrays, typed arrays and deep nesting do not travel as JSON.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace kp::e2e {

// Script text defining build(body) for {kind, arg} and pollCommands(run,
// log): run(command) for each cmd-<n>.json in turn, then log('posted:<n>.').
inline constexpr const char* kBodyCommandsScript = R"JS(
function build(b) {
  var v, i;
  switch (b.kind) {
    case 'text': return b.arg;
    case 'repeat': return 'x'.repeat(b.arg);
    case 'array': return new Array(b.arg).fill(0);
    case 'sparse': v = []; v.length = b.arg; return v;
    case 'typed': return new Uint8Array(b.arg);
    case 'object': v = {}; for (i = 0; i < b.arg; i++) v['m' + i] = 0; return v;
    case 'deep': v = 0; for (i = 0; i < b.arg; i++) v = [v]; return v;
    case 'function': return {f: function () {}};
  }
}
function pollCommands(run, log) {
  var next = 1;
  function poll() {
    var xhr = new XMLHttpRequest();
    xhr.onloadend = function () {
      if (xhr.responseText) {
        run(JSON.parse(xhr.responseText), String(next));
        log('posted:' + next + '.');
        next++;
      }
      setTimeout(poll, 20);
    };
    try { xhr.open('GET', 'cmd-' + next + '.json'); xhr.send(); } catch (e) { setTimeout(poll, 20); }
  }
  poll();
}
)JS";

// `s` as a JSON string literal (quotes and backslashes escaped).
inline std::string QuotedJSON(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// {"kind": kind, "arg": arg}, with `arg` already JSON.
inline std::string BodyCommand(const std::string& kind, const std::string& arg) {
  return "{\"kind\":\"" + kind + "\",\"arg\":" + arg + "}";
}

// Writes command `n` whole (the page never reads half a file).
inline void WriteCommand(const std::string& uiDir, int n, const std::string& json) {
  const std::string path = uiDir + "/cmd-" + std::to_string(n) + ".json";
  std::ofstream(path + ".tmp") << json;
  std::filesystem::rename(path + ".tmp", path);
}

}  // namespace kp::e2e
