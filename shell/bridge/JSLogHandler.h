// The "log" message: page lines into the application log.
#pragma once

#include <memory>

#include "Platform.h"
#include "ScriptMessageHandler.h"

namespace kp {

class JSLogHandler final : public ScriptMessageHandler {
 public:
  explicit JSLogHandler(const Platform& platform);
  void didReceiveScriptMessage(const ScriptValue& body) override;

 private:
  Platform platform_;
};

}  // namespace kp
