// Placeholder until this message is built.
#include "ResizeWindowHandler.h"

namespace kp {

ResizeWindowHandler::ResizeWindowHandler(const Platform& platform) : platform_(platform) {}

void ResizeWindowHandler::didReceiveScriptMessage(const ScriptValue&) {}

}  // namespace kp
