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
