// Placeholder until this message is built.
#include "HttpGetHandler.h"

namespace kp {

HttpGetHandler::HttpGetHandler(const Platform& platform) : platform_(platform) {}

void HttpGetHandler::didReceiveScriptMessage(const ScriptValue&) {}

}  // namespace kp
