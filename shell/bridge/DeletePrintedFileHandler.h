// The "deletePrintedFile" message.
#pragma once

#include <memory>

#include "Platform.h"
#include "ScriptMessageHandler.h"

namespace kp {

// Removes the one printed file named by a non-empty text body; other bodies are ignored and
// outcomes only logged.
class DeletePrintedFileHandler final : public ScriptMessageHandler {
 public:
  explicit DeletePrintedFileHandler(const Platform& platform);
  void didReceiveScriptMessage(const ScriptValue& body) override;

 private:
  Platform platform_;
};

}  // namespace kp
