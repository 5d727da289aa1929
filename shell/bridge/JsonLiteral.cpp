// Script literals for page replies: a text written as JSON.
#include "JsonLiteral.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace kp {

namespace {

// The escape of one byte of well-formed UTF-8 as the JSON writer gives it
// (without ASCII-only output): the two-character escapes, \u00xx for the
// other control characters, nothing for every other byte.
const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

size_t EscapedLength(std::string_view text) {
  size_t length = 2;  // the quotation marks
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    length += ShortEscape(c) ? 2 : c < 0x20 ? 6 : 1;
  }
  return length;
}

// Appends the JSON string of well-formed UTF-8 `text`, quotation marks
// included, byte for byte as the JSON writer would.
void AppendEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the bytes copied as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (const char* escape = ShortEscape(c)) {
      out.append(escape, 2);
    } else {
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, sizeof u);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// The JSON writer's literal, for text that is not well-formed UTF-8 (its
// bytes become U+FFFD the writer's way).
std::string WriterLiteral(std::string_view value) {
  const std::string text =
      nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return text.size() < 2 ? std::string("null") : text;
}

}  // namespace

std::string jsonStringLiteral(std::string_view value) { return ScriptCall({}, {value}, {}); }

std::string ScriptCall(std::string_view head, std::initializer_list<std::optional<std::string_view>> values,
                       std::string_view tail) {
  // Texts that are not well-formed UTF-8 (rare, and short: ids and errors)
  // take the writer's road; every other text is escaped straight into place.
  std::vector<std::optional<std::string>> written(values.size());
  size_t length = head.size() + tail.size() + (values.size() > 1 ? 2 * (values.size() - 1) : 0);
  size_t i = 0;
  for (const auto& value : values) {
    if (!value)
      length += 4;  // null
    else if (IsValidUTF8(*value))
      length += EscapedLength(*value);
    else
      length += (written[i] = WriterLiteral(*value))->size();
    ++i;
  }
  std::string out;
  out.reserve(length);
  out.append(head);
  i = 0;
  for (const auto& value : values) {
    if (i > 0) out.append(", ");
    if (!value)
      out.append("null");
    else if (written[i])
      out.append(*written[i]);
    else
      AppendEscaped(out, *value);
    ++i;
  }
  out.append(tail);
  return out;
}

nlohmann::json ParseBoundedJSON(std::string_view text) {
  using nlohmann::json;
  bool tooDeep = false;
  // The parser itself does not recurse; a callback that keeps nothing past
  // the limit also keeps the built value shallow.
  json::parser_callback_t watchDepth = [&tooDeep](int depth, json::parse_event_t, json&) {
    if (depth > kMaxJSONDepth) tooDeep = true;
    return !tooDeep;
  };
  json value = json::parse(text.begin(), text.end(), watchDepth, /*allow_exceptions=*/false);
  if (tooDeep) return json(json::value_t::discarded);
  return value;
}

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string ScriptLiteral(const std::optional<std::string>& value) {
  return value ? jsonStringLiteral(*value) : std::string("null");
}

std::vector<std::optional<std::string>> JSONObjectTextMembers(std::string_view text,
                                                             const std::vector<const char*>& names) {
  const auto message = ParseBoundedJSON(text);
  std::vector<std::optional<std::string>> members;
  for (const char* name : names) {
    std::optional<std::string> member;
    if (message.is_object()) {
      const auto it = message.find(name);
      if (it != message.end() && it->is_string()) member = it->get<std::string>();
    }
    members.push_back(std::move(member));
  }
  return members;
}

}  // namespace kp
