// The "clearPrintedFiles" message.
#pragma once

#include <memory>

#include "Platform.h"
#include "ScriptMessageHandler.h"

namespace kp {

// Removes each PDF-named entry of the printed-files folder, whatever the body; an unlistable
// folder is only logged.
class ClearPrintedFilesHandler final : public ScriptMessageHandler {
 public:
  explicit ClearPrintedFilesHandler(const Platform& platform);
  void didReceiveScriptMessage(const ScriptValue& body) override;

 private:
  Platform platform_;
};

}  // namespace kp
