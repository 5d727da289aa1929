// Placeholder until this message is built.
#include "ShowAlertHandler.h"

namespace kp {

ShowAlertHandler::ShowAlertHandler(const Platform& platform) : platform_(platform) {}

void ShowAlertHandler::didReceiveScriptMessage(const ScriptValue&) {}

}  // namespace kp
