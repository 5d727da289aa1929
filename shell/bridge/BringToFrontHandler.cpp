// Placeholder until this message is built.
#include "BringToFrontHandler.h"

namespace kp {

BringToFrontHandler::BringToFrontHandler(const Platform& platform) : platform_(platform) {}

void BringToFrontHandler::didReceiveScriptMessage(const ScriptValue&) {}

}  // namespace kp
