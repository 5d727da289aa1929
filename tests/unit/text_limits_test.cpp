// Texts from the page cut for display, and script exceptions reduced to kind and place.
#include <gtest/gtest.h>

#include <string>

#include "TextLimits.h"

namespace kp {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(BoundedTextTest, CutsAtACharacterBoundaryWithAnEllipsis) {
  struct Case {
    const char* name;
    std::string text;
    size_t max;
    std::string shown;
  } cases[] = {
      {"short text unchanged", "abc", 5, "abc"},
      {"exactly the bound", "abcde", 5, "abcde"},
      {"one over", "abcdef", 5, "abcde" + kEllipsis},
      {"empty", "", 0, ""},
      {"two-byte characters count once", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9" + kEllipsis},
      {"four-byte character kept whole", "a\xF0\x9F\x93\xA0" "b", 2, "a\xF0\x9F\x93\xA0" + kEllipsis},
      {"three-byte character not split", "ab\xE2\x82\xAC", 2, "ab" + kEllipsis},
      {"stray continuation bytes count each", std::string(10, '\x80'), 3, std::string(3, '\x80') + kEllipsis},
      {"invalid byte counts once", "\xFF\xFF\xFF", 2, "\xFF\xFF" + kEllipsis},
      {"NUL is a character", std::string("a\0b", 3), 2, std::string("a\0", 2) + kEllipsis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BoundedText(c.text, c.max), c.shown);
  }
  // A huge text costs only its bound.
  EXPECT_EQ(BoundedText(std::string(10u << 20, 'x'), 10000).size(), 10000 + kEllipsis.size());
}

TEST(ScriptExceptionSummaryTest, KeepsKindAndPlaceOnly) {
  struct Case {
    const char* name;
    std::string message;
    std::string summary;
  } cases[] = {
      {"kind and place", "file:///ui/index.html:1:41: TypeError: window.kolvane._onTokenResponse is not a function. "
                         "(In 'window.kolvane._onTokenResponse(\"SECRET\", null)', 'window.kolvane._onTokenResponse' is undefined)",
       "TypeError at line 1, column 41"},
      {"no source before the place", ":12:3: ReferenceError: Can't find variable: SECRET", "ReferenceError at line 12, column 3"},
      {"without a place", "ReferenceError: Can't find variable: SECRET", "ReferenceError"},
      {"thrown text", "SECRET", "exception"},
      {"thrown text with a colon and blank", "SECRET token", "exception"},
      {"a place-like text inside the message is no place", "Error: SECRET:1:2: x", "Error"},
      {"empty", "", "exception"},
      {"kind too long", std::string(100, 'E') + ": x", "exception"},
      {"numbers too long", "a:1234567890123:1: Error: x", "exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScriptExceptionSummary(c.message), c.summary);
  }
}

}  // namespace
}  // namespace kp
