// Placeholder until this message is built.
#include "StartFileWatcherHandler.h"

namespace kp {

StartFileWatcherHandler::StartFileWatcherHandler(const Platform& platform) : platform_(platform) {}

void StartFileWatcherHandler::didReceiveScriptMessage(const ScriptValue&) {}

}  // namespace kp
