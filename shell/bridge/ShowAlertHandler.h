// The "showAlert" message: a modal warning alert.
#pragma once

#include <memory>

#include "Platform.h"
#include "ScriptMessageHandler.h"

namespace kp {

class ShowAlertHandler final : public ScriptMessageHandler {
 public:
  explicit ShowAlertHandler(const Platform& platform);
  void didReceiveScriptMessage(const ScriptValue& body) override;

 private:
  Platform platform_;
};

}  // namespace kp
