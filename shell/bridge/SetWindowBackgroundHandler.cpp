// Placeholder until this message is built.
#include "SetWindowBackgroundHandler.h"

namespace kp {

SetWindowBackgroundHandler::SetWindowBackgroundHandler(const Platform& platform) : platform_(platform) {}

void SetWindowBackgroundHandler::didReceiveScriptMessage(const ScriptValue&) {}

}  // namespace kp
