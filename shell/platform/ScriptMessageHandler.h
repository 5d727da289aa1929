// The one entry every script-message handler offers the web view.
#pragma once

#include "ScriptValue.h"

namespace kp {

// Called on the main thread with the message's body, once per posted message.
// Handlers never throw and never block on the network or the disk for long.
class ScriptMessageHandler {
 public:
  virtual ~ScriptMessageHandler() = default;
  virtual void didReceiveScriptMessage(const ScriptValue& body) = 0;
};

}  // namespace kp
