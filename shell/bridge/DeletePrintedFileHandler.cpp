// Placeholder until this message is built.
#include "DeletePrintedFileHandler.h"

namespace kp {

DeletePrintedFileHandler::DeletePrintedFileHandler(const Platform& platform) : platform_(platform) {}

void DeletePrintedFileHandler::didReceiveScriptMessage(const ScriptValue&) {}

}  // namespace kp
