// Pure pieces of loading the hosted page.
#include "PageAssembly.h"

#include <algorithm>
#include <cctype>

#include "WebKitScriptValue.h"

namespace kp {

// The page is self-contained: its styles are inline and nothing is fetched, since PageGuard shows
// it with no base address.
const char kFallbackPageHTML[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>body { margin: 0; background: "
    "#FAFBFC; font-family: -apple-system, sans-serif; display: flex; align-items: center; "
    "justify-content: center; min-height: 100vh; }h1 { font-size: 1.25rem; font-weight: 600; "
    "color: #24292f; }</style></head><body><h1>Welcome on Kolvane Plexward</h1></body></html>";

// Only single quotes get a backslash. For example, version 1.2'b gives
// window.__KOLVANE_APP_VERSION__='1.2\'b', and a version without quotes is copied unchanged into
// the reserved space.
std::string VersionScript(const std::string& version) {
  std::string escaped;
  escaped.reserve(version.size());
  for (char c : version) {
    if (c == '\'') escaped += '\\';
    escaped += c;
  }
  return "<script>window.__KOLVANE_APP_VERSION__='" + escaped + "';</script>";
}

std::string InsertVersionScript(const std::string& page, const std::string& version) {
  static constexpr std::string_view kHead = "<head>";
  const std::string script = VersionScript(version);
  // The match is case-sensitive and exact: "<HEAD>" or "<head lang=en>" is not found. For
  // "<html><head><title>", the match is at 6, so the script goes in at 6 + 6 = 12.
  const size_t at = page.find(kHead);
  // With no "<head>", the script is put in front of the whole page.
  if (at == std::string::npos) return script + page;
  std::string out = page;
  out.insert(at + kHead.size(), script);
  return out;
}

// The parent is taken twice. "/opt/kp/bin/app" gives "/opt/kp/bin" and then "/opt/kp". A bare
// "app" gives "." and stays ".". "/bin/app" gives "/bin" and then "/".
std::string BundlePathFromExecutable(const std::string& executablePath) {
  auto parent = [](const std::string& p) {
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return std::string(".");
    if (slash == 0) return std::string("/");
    return p.substr(0, slash);
  };
  return parent(parent(executablePath));
}

bool IsSamePageAddress(const std::string& pageUri, const std::string& uri) {
  auto withoutFragment = [](const std::string& u) { return u.substr(0, u.find('#')); };
  return withoutFragment(pageUri) == withoutFragment(uri);
}

bool IsWebAddress(const std::string& uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = uri.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "http" || scheme == "https";
}

const char kBridgeWorldName[] = "kolvane-bridge";

namespace {

// The event that carries {name, body} from the page world to the bridge
// world. Only documents that can script the top page can fire it there.
constexpr const char* kBridgeEvent = "kolvane-bridge-message";

// For {"a", "b"} this gives ['a','b'], and for no names it gives []. A size above 1 means at least
// one name already follows the "[" and needs a comma.
std::string NamesLiteral(const std::vector<std::string>& names) {
  std::string out = "[";
  for (const auto& name : names) {
    if (out.size() > 1) out += ",";
    out += "'" + name + "'";  // the program's own message names: plain ASCII words
  }
  return out + "]";
}

// withinBudget(value): whether the conversion into the program would take
// `value` whole, walked without recursion and stopped as soon as the budget
// is spent. The engine copies an array index by index up to its length and a
// typed array with its whole buffer, so both are counted before anything is
// read. The builtins are taken before any page script can replace them.
// Texts of ASCII alone, the common case, are counted without a loop.
std::string BudgetFunction() {
  // Values and their depths share one stack: each value is pushed before its depth and popped
  // after it. A string longer than the bytes left fails before any loop. A code unit costs 1, 2 or
  // 3 bytes; a full surrogate pair costs 4, and a lone high surrogate costs 3. For example, "é"
  // (U+00E9) costs 2. The form !(n <= items) also rejects a NaN length.
  return "var isArray = Array.isArray, isView = ArrayBuffer.isView, keys = Object.keys;\n"
         "var ArrayBufferType = ArrayBuffer, MapType = Map, SetType = Set;\n"
         "var apply = Reflect.apply, test = RegExp.prototype.test, ascii = /^[\\x00-\\x7f]*$/;\n"
         "function withinBudget(value) {\n"
         "  var items = " + std::to_string(kMaxScriptValueItems) + ", bytes = " +
         std::to_string(kMaxScriptValueTextBytes) + ";\n"
         "  var stack = [value, 0];\n"
         "  while (stack.length) {\n"
         "    var depth = stack.pop(), v = stack.pop(), i, n;\n"
         "    if (typeof v === 'string') {\n"
         "      if (!(v.length <= bytes)) return false;\n"
         "      if (apply(test, ascii, [v])) { bytes -= v.length; continue; }\n"
         "      for (i = 0, n = v.length; i < n; i++) {\n"
         "        var c = v.charCodeAt(i);\n"
         "        if (c < 0x80) bytes -= 1;\n"
         "        else if (c < 0x800) bytes -= 2;\n"
         "        else if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && (v.charCodeAt(i + 1) & 0xFC00) === 0xDC00) { bytes -= 4; i++; }\n"
         "        else bytes -= 3;\n"
         "      }\n"
         "      if (bytes < 0) return false;\n"
         "      continue;\n"
         "    }\n"
         "    if (v === null || typeof v !== 'object') continue;\n"
         "    if (depth >= " + std::to_string(kMaxBridgeBodyDepth) + ") return false;\n"
         "    if (isArray(v)) {\n"
         "      n = v.length;\n"
         "      if (!(n <= items)) return false;\n"
         "      items -= n;\n"
         "      for (i = 0; i < n; i++) stack.push(v[i], depth + 1);\n"
         "    } else if (isView(v)) {\n"
         "      n = v.length || 0;\n"
         "      if (!(n <= items) || !(v.buffer.byteLength <= bytes)) return false;\n"
         "      items -= n;\n"
         "      bytes -= v.buffer.byteLength;\n"
         "    } else if (v instanceof ArrayBufferType) {\n"
         "      if (!(v.byteLength <= bytes)) return false;\n"
         "      bytes -= v.byteLength;\n"
         "    } else if (v instanceof MapType || v instanceof SetType) {\n"
         "      if (!(v.size <= items)) return false;\n"
         "      items -= v.size;\n"
         "      v.forEach(function (item, key) { stack.push(item, depth + 1, key, depth + 1); });\n"
         "    } else {\n"
         "      var names = keys(v);\n"
         "      if (!(names.length <= items)) return false;\n"
         "      items -= names.length;\n"
         "      for (i = 0; i < names.length; i++) stack.push(v[names[i]], depth + 1);\n"
         "    }\n"
         "  }\n"
         "  return true;\n"
         "}\n";
}

}  // namespace

// dispatchEvent returns false only when a listener called preventDefault. The bridge world does
// that when the copied detail arrives as null, and then postMessage throws DataCloneError. A body
// over budget is sent on as undefined. defineProperty without writable or configurable leaves
// window.webkit fixed for the page.
std::string PageBridgeScript(const std::vector<std::string>& names) {
  return "(function () {\n'use strict';\n" + BudgetFunction() +
         "var freeze = Object.freeze, Exception = DOMException;\n"
         "var dispatch = EventTarget.prototype.dispatchEvent, BridgeEvent = CustomEvent, doc = document;\n"
         "var handlers = {};\n" +
         NamesLiteral(names) + ".forEach(function (name) {\n"
         "  handlers[name] = freeze({postMessage: function postMessage(body) {\n"
         "    var message = {name: name, body: withinBudget(body) ? body : undefined};\n"
         "    if (!apply(dispatch, doc, [new BridgeEvent('" + kBridgeEvent + "', {cancelable: true, detail: message})]))\n"
         "      throw new Exception('The object can not be cloned.', 'DataCloneError');\n"
         "  }});\n"
         "});\n"
         "Object.defineProperty(window, 'webkit', {value: freeze({messageHandlers: freeze(handlers)}), enumerable: true});\n"
         "})();\n";
}

// The platform handlers are looked up once, at document start, into a Map, so later changes to
// window.webkit do not change where messages go. The listener is on document in the capture phase.
// A name that is not a string or not in the Map is dropped, and the body is checked against the
// budget again here.
std::string BridgeWorldScript(const std::vector<std::string>& names) {
  return "(function () {\n'use strict';\n" + BudgetFunction() +
         "var platform = window.webkit.messageHandlers, handlers = new Map();\n" +
         NamesLiteral(names) + ".forEach(function (name) { handlers.set(name, platform[name]); });\n"
         "document.addEventListener('" + kBridgeEvent + "', function (event) {\n"
         "  var message = event.detail;\n"
         "  if (message === null) { event.preventDefault(); return; }  // it could not be copied\n"
         "  var handler = typeof message.name === 'string' && handlers.get(message.name);\n"
         "  if (handler) handler.postMessage(withinBudget(message.body) ? message.body : undefined);\n"
         "}, true);\n"
         "})();\n";
}

}  // namespace kp
