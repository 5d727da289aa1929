// Counting a text's occurrences in a log or an output.
#pragma once

#include <cstddef>
#include <string>

namespace kp::test {

// How often `needle` occurs in `text`, overlapping occurrences included.
inline size_t CountOf(const std::string &text, const std::string &needle) {
  size_t count = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    count++;
  return count;
}

}  // namespace kp::test
