// Placeholder until this message is built.
#include "JSLogHandler.h"

namespace kp {

JSLogHandler::JSLogHandler(const Platform& platform) : platform_(platform) {}

void JSLogHandler::didReceiveScriptMessage(const ScriptValue&) {}

}  // namespace kp
