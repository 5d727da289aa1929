// Bounds on texts that come from the page before they are shown or logged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kp {

// At most `maxCharacters` characters of `text`, cut at a character boundary
// of its UTF-8 and followed by "…" when anything was left out; the text
// unchanged otherwise. A byte that is no UTF-8 character counts as one.
std::string BoundedText(std::string_view text, std::size_t maxCharacters);

// What a script exception's message may say in a log line: its kind and,
// when the message carries one, its place, as "TypeError at line 1, column
// 42". Nothing else of the message is kept, since the engine quotes the
// failing call with its arguments (a reply's whole text). A message without
// a recognisable kind gives "exception".
std::string ScriptExceptionSummary(std::string_view message);

}  // namespace kp
