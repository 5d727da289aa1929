// Script literals for page replies: a text written as JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kp {

// The JSON string literal of `value`, quotation marks included, so that the
// page's script engine reads back the same text: quotation marks, reverse
// solidi and control characters escaped; non-ASCII passed as UTF-8. Bytes
// that are not valid UTF-8 become U+FFFD. Never throws.
std::string jsonStringLiteral(std::string_view value);

// "null" for an absent value, else jsonStringLiteral(*value).
std::string ScriptLiteral(const std::optional<std::string>& value);

}  // namespace kp
