// A whole file as text, for the checks of a test.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace kp::test {

// The bytes of the file at `path`; "" when it cannot be read.
inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace kp::test
