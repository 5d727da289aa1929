// Script literals for page replies: a text written as JSON.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kp {

// The JSON string literal of `value`, quotation marks included, so that the
// page's script engine reads back the same text: quotation marks, reverse
// solidi and control characters escaped; non-ASCII passed as UTF-8. Bytes
// that are not valid UTF-8 become U+FFFD. Never throws.
std::string jsonStringLiteral(std::string_view value);

// Values nested deeper than this count as not JSON, so that no recursive step
// over a parsed value (the JSON writer is one) can exhaust a thread's stack.
inline constexpr int kMaxJSONDepth = 512;

// Strict JSON text from the page or a server (no comments, nothing but white
// space after the value), read with the depth limit: a discarded value when
// the text is not JSON or nests deeper than kMaxJSONDepth. Never throws.
nlohmann::json ParseBoundedJSON(std::string_view text);

// The members `names` of a JSON text whose top level is an object, in the
// order asked; nothing for a member that is missing or not a text, and for
// every member when the text is not such an object. Never throws.
std::vector<std::optional<std::string>> JSONObjectTextMembers(std::string_view text,
                                                             const std::vector<const char*>& names);

// "null" for an absent value, else jsonStringLiteral(*value).
std::string ScriptLiteral(const std::optional<std::string>& value);

// `head`, then the script literal (ScriptLiteral) of each value joined by
// ", ", then `tail`: a page reply's call. Built in one buffer of the exact
// size, so a large answer is written once, straight into its place.
std::string ScriptCall(std::string_view head, std::initializer_list<std::optional<std::string_view>> values,
                       std::string_view tail);

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUTF8(std::string_view s);

}  // namespace kp
