// What a link's text is: whether it forms a URL reference, and its scheme.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kp {

// The scheme of `text` as written (case kept): the text before the first ":"
// when that is a letter followed by letters, digits, "+", "-" or "."; nothing
// otherwise (a bare word, a relative path).
std::optional<std::string> URLScheme(std::string_view text);

// True when `text` forms a URL reference (absolute or relative): it is not
// empty and holds only the characters a URL may carry unescaped (letters,
// digits and - . _ ~ ! $ & ' ( ) * + , ; = : / ? @), "%" only before two
// hexadecimal digits, at most one "#", and "[" "]" only in the authority
// (after "//", before the next "/", "?" or "#"). Blanks, line breaks, other
// control bytes, non-ASCII and " < > \ ^ ` { | } make it no URL.
bool FormsURLReference(std::string_view text);

}  // namespace kp
