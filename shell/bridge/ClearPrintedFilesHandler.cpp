// Placeholder until this message is built.
#include "ClearPrintedFilesHandler.h"

namespace kp {

ClearPrintedFilesHandler::ClearPrintedFilesHandler(const Platform& platform) : platform_(platform) {}

void ClearPrintedFilesHandler::didReceiveScriptMessage(const ScriptValue&) {}

}  // namespace kp
