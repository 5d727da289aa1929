// The "showAlert" message: a modal warning alert.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Platform.h"
#include "ScriptMessageHandler.h"

namespace kp {

struct AlertRequest {
  std::string title;
  std::string message;
  bool operator==(const AlertRequest&) const = default;
};

// Title and message from the page's JSON text. Only a strict JSON object or
// list parses; a missing key or a text that does not parse gives the defaults
// "Kolvane" and "". A present value that is not text is shown as its compact
// JSON text (42, true, null, {"a":1}).
AlertRequest AlertRequestFromJSONText(std::string_view text);

class ShowAlertHandler final : public ScriptMessageHandler {
 public:
  explicit ShowAlertHandler(const Platform& platform);
  void didReceiveScriptMessage(const ScriptValue& body) override;

 private:
  Platform platform_;
};

}  // namespace kp
