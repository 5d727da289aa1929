// Placeholder until this message is built.
#include "OpenBrowserHandler.h"

namespace kp {

OpenBrowserHandler::OpenBrowserHandler(const Platform& platform) : platform_(platform) {}

void OpenBrowserHandler::didReceiveScriptMessage(const ScriptValue&) {}

}  // namespace kp
