// The UTF-8 rules: strict validation, the lenient step decoder and UTF-16
// lengths, read off one table of byte sequences.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "Utf8.h"

namespace kp {
namespace {

using Steps = std::vector<std::pair<std::uint32_t, std::size_t>>;  // code point, bytes

// Every step of the lenient decoder from the first byte to the last.
Steps DecodeAll(const std::string& s) {
  Steps steps;
  for (std::size_t pos = 0; pos < s.size();) {
    const UTF8Step step = DecodeUTF8At(s, pos);
    steps.emplace_back(static_cast<std::uint32_t>(step.codePoint), step.length);
    if (step.length == 0) break;  // would never end
    pos += step.length;
  }
  return steps;
}

std::string Show(const Steps& steps) {
  std::string out;
  for (const auto& [cp, len] : steps) {
    char item[32];
    std::snprintf(item, sizeof item, " U+%04X/%zu", cp, len);
    out += item;
  }
  return out.empty() ? " (none)" : out;
}

constexpr std::uint32_t kBad = 0xFFFD;

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;             // strict: IsValidUTF8
  std::size_t utf16;      // UTF16Length
  std::size_t announced;  // UTF8SequenceLength of the first byte; 0: no byte
  Steps steps;            // the lenient decoder, step by step
};

TEST(Utf8, StrictLenientAndUTF16RulesPerSequence) {
  const Utf8Case cases[] = {
      // Well-formed text.
      {"empty", "", true, 0, 0, {}},
      {"ASCII", "#0a", true, 3, 1, {{'#', 1}, {'0', 1}, {'a', 1}}},
      {"NUL byte", std::string("a\0b", 3), true, 3, 1, {{'a', 1}, {0, 1}, {'b', 1}}},
      {"lowest two-byte", "\xC2\x80", true, 1, 2, {{0x80, 2}}},
      {"highest two-byte", "\xDF\xBF", true, 1, 2, {{0x7FF, 2}}},
      {"lowest three-byte", "\xE0\xA0\x80", true, 1, 3, {{0x800, 3}}},
      {"euro sign", "\xE2\x82\xAC", true, 1, 3, {{0x20AC, 3}}},
      {"last before the surrogates", "\xED\x9F\xBF", true, 1, 3, {{0xD7FF, 3}}},
      {"first after the surrogates", "\xEE\x80\x80", true, 1, 3, {{0xE000, 3}}},
      {"U+FFFF", "\xEF\xBF\xBF", true, 1, 3, {{0xFFFF, 3}}},
      {"lowest four-byte: a surrogate pair", "\xF0\x90\x80\x80", true, 2, 4, {{0x10000, 4}}},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, 2, 4, {{0x10FFFF, 4}}},
      {"mixed", "#\xC3\xA9\xF0\x9F\x8E\xA8", true, 4, 1, {{'#', 1}, {0xE9, 2}, {0x1F3A8, 4}}},

      // Refused by the strict rule; the lenient decoder takes overlong forms,
      // surrogates and values above U+10FFFF as their bits say.
      {"overlong two-byte (C0)", "\xC0\xAF", false, 1, 2, {{'/', 2}}},
      {"overlong two-byte (C1)", "\xC1\xBF", false, 1, 2, {{0x7F, 2}}},
      {"overlong three-byte", "\xE0\x80\xAF", false, 1, 3, {{'/', 3}}},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false, 2, 4, {{'/', 4}}},
      {"high surrogate", "\xED\xA0\x80", false, 1, 3, {{0xD800, 3}}},
      {"low surrogate", "\xED\xBF\xBF", false, 1, 3, {{0xDFFF, 3}}},
      {"just above U+10FFFF", "\xF4\x90\x80\x80", false, 2, 4, {{0x110000, 4}}},
      {"lead F5", "\xF5\x80\x80\x80", false, 2, 4, {{0x140000, 4}}},
      {"lead F7, all bits set", "\xF7\xBF\xBF\xBF", false, 2, 4, {{0x1FFFFF, 4}}},

      // Broken sequences: U+FFFD for one byte, then the next byte afresh.
      {"lone continuation byte", "\x80", false, 0, 1, {{kBad, 1}}},
      {"continuation bytes only", "\x80\xBF", false, 0, 1, {{kBad, 1}, {kBad, 1}}},
      {"lead F8 starts no sequence", "\xF8\x88\x80\x80\x80", false, 2, 1,
       {{kBad, 1}, {kBad, 1}, {kBad, 1}, {kBad, 1}, {kBad, 1}}},
      {"byte FF counts two UTF-16 units", "\xFF", false, 2, 1, {{kBad, 1}}},
      {"truncated two-byte at the end", "\xC3", false, 1, 2, {{kBad, 1}}},
      {"truncated four-byte at the end", "\xF0\x9F\x98", false, 2, 4, {{kBad, 1}, {kBad, 1}, {kBad, 1}}},
      {"two-byte cut by ASCII", "\xC3(", false, 2, 2, {{kBad, 1}, {'(', 1}}},
      {"three-byte cut by ASCII", "\xE2\x82" "A", false, 2, 3, {{kBad, 1}, {kBad, 1}, {'A', 1}}},
      {"broken lead, then a whole character", "\xC3\xC3\xA9", false, 2, 2, {{kBad, 1}, {0xE9, 2}}},
      {"valid text, broken tail", "ok\xE2\x82", false, 3, 1, {{'o', 1}, {'k', 1}, {kBad, 1}, {kBad, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUTF8(c.bytes), c.valid);
    EXPECT_EQ(UTF16Length(c.bytes), c.utf16);
    if (c.announced) {
      EXPECT_EQ(UTF8SequenceLength(static_cast<unsigned char>(c.bytes[0])), c.announced);
    }
    const Steps steps = DecodeAll(c.bytes);
    EXPECT_EQ(steps, c.steps) << "decoded:" << Show(steps) << "\nexpected:" << Show(c.steps);
  }
}

}  // namespace
}  // namespace kp
