// Script literals for page replies: a text written as JSON.
#pragma once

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

// The members `names` of a JSON text whose top level is an object, in the
// order asked; nothing for a member that is missing or not a text, and for
// every member when the text is not such an object. Never throws.
std::vector<std::optional<std::string>> JSONObjectTextMembers(std::string_view text,
                                                             const std::vector<const char*>& names);

// "null" for an absent value, else jsonStringLiteral(*value).
std::string ScriptLiteral(const std::optional<std::string>& value);

}  // namespace kp
