// JSON texts from the page or a server, read with a bound on their nesting.
#include "JsonText.h"

namespace kp {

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
