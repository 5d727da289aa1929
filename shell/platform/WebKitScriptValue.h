// Converting a JavaScriptCore value into a plain ScriptValue.
#pragma once

#include <jsc/jsc.h>

#include <cstddef>

#include "ScriptValue.h"

namespace kp {

// Arrays and objects deeper than this are cut: the deeper value becomes
// undefined. Cycles cannot occur in a posted message (it is structured-cloned).
inline constexpr int kMaxScriptValueDepth = 64;

// A body is converted whole before any handler sees it, so what one body may
// cost is bounded: every array item and object member counts against
// kMaxScriptValueItems (an array counts its length, holes included), every
// text against kMaxScriptValueTextBytes (UTF-8). A body past either bound is
// not converted at all: it becomes undefined, which no handler takes for a
// message of its own.
inline constexpr std::size_t kMaxScriptValueItems = 10000;
inline constexpr std::size_t kMaxScriptValueTextBytes = 16u << 20;

// Converts once, recursively: undefined, null, boolean, number, string,
// array (by index) and object (its enumerable own properties). A text is read
// with its length, so a NUL stays in it; a text that does not convert to UTF-8
// exactly (a lone surrogate) becomes undefined, as does anything else that is
// no plain value (a function, a symbol). Main thread.
ScriptValue ScriptValueFromJSC(JSCValue* value);

}  // namespace kp
