// The "showAlert" message: title and message from a JSON text, shown modally.
#include "ShowAlertHandler.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "AppLog.h"
#include "JsonText.h"

namespace kp {

namespace {

using nlohmann::json;

constexpr const char* kDefaultTitle = "Kolvane";

// A discarded value marks a text that did not parse; a bare scalar such as 42 or "x" also gives
// nothing, so the caller keeps its defaults.
std::optional<json> ParseJSONContainer(std::string_view text) {
  json value = ParseBoundedJSON(text);
  if (value.is_discarded()) return std::nullopt;
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  return value;
}

// A text is shown without its quotes; any other value is dumped compactly, with bytes that are not
// valid UTF-8 replaced rather than throwing.
std::string ShownText(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

AlertRequest AlertRequestFromJSONText(std::string_view text) {
  AlertRequest request{kDefaultTitle, ""};
  const auto parsed = ParseJSONContainer(text);
  if (!parsed || !parsed->is_object()) return request;  // a list has no keys
  if (auto it = parsed->find("title"); it != parsed->end()) request.title = ShownText(*it);
  if (auto it = parsed->find("message"); it != parsed->end()) request.message = ShownText(*it);
  return request;
}

ShowAlertHandler::ShowAlertHandler(const Platform& platform) : platform_(platform) {}

void ShowAlertHandler::didReceiveScriptMessage(const ScriptValue& body) {
  const auto text = body.text();
  if (!text) return;
  AlertRequest request = AlertRequestFromJSONText(*text);
  AppLog("[showAlert] %@: %@", request.title, request.message);
  // The alert service is copied into the task and the request moved in, so the modal runs on the
  // main queue after this method has returned.
  platform_.mainQueue->async([alerts = platform_.alerts, request = std::move(request)] {
    alerts->runModal(request.title, request.message);
  });
}

}  // namespace kp
