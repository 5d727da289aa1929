// The "log" message: page lines into the application log.
#include "JSLogHandler.h"

#include <string>

#include "AppLog.h"

namespace kp {

JSLogHandler::JSLogHandler(const Platform& platform) : platform_(platform) {}

void JSLogHandler::didReceiveScriptMessage(const ScriptValue& body) {
  std::string line;
  if (auto text = body.text())
    line = *text;  // an empty text included
  else if (body.kind() != ScriptValue::Kind::Undefined)
    line = body.description();
  else
    line = "<non-string JS log>";
  AppLog("[JS] %@", line);
}

}  // namespace kp
