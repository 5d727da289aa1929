// Converting a JavaScriptCore value into a plain ScriptValue.
#pragma once

#include <jsc/jsc.h>

#include "ScriptValue.h"

namespace kp {

// Arrays and objects deeper than this are cut: the deeper value becomes
// undefined. Cycles cannot occur in a posted message (it is structured-cloned).
inline constexpr int kMaxScriptValueDepth = 64;

// Converts once, recursively: undefined, null, boolean, number, string,
// array (by index) and object (its enumerable own properties). Anything else
// (a function, a symbol) becomes undefined. Main thread.
ScriptValue ScriptValueFromJSC(JSCValue* value);

}  // namespace kp
