// JSON texts from the page or a server, read with a bound on their nesting.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kp {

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

}  // namespace kp
