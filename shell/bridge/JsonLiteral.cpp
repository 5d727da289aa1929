// Script literals for page replies: a text written as JSON.
#include "JsonLiteral.h"

#include <nlohmann/json.hpp>

namespace kp {

std::string jsonStringLiteral(std::string_view value) {
  // Serialised as a one-element array, then stripped of the brackets.
  const nlohmann::json array = nlohmann::json::array({std::string(value)});
  const std::string text = array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() < 2) return "null";
  return text.substr(1, text.size() - 2);
}

std::string ScriptLiteral(const std::optional<std::string>& value) {
  return value ? jsonStringLiteral(*value) : std::string("null");
}

}  // namespace kp
