// Placeholder until this message is built.
#include "UploadPrintedFileHandler.h"

namespace kp {

UploadPrintedFileHandler::UploadPrintedFileHandler(const Platform& platform) : platform_(platform) {}

void UploadPrintedFileHandler::didReceiveScriptMessage(const ScriptValue&) {}

}  // namespace kp
