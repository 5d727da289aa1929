// Placeholder until this message is built.
#include "PostTokenHandler.h"

namespace kp {

PostTokenHandler::PostTokenHandler(const Platform& platform) : platform_(platform) {}

void PostTokenHandler::didReceiveScriptMessage(const ScriptValue&) {}

}  // namespace kp
