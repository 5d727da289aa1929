// A temporary folder of a test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kp::test {

// A fresh folder "<tag>-XXXXXX" under `base`, else $TMPDIR (or /tmp),
// removed with everything in it. path() is empty when none could be made.
class TempDir {
 public:
  explicit TempDir(const char* tag, const char* base = nullptr) {
    if (!base || !*base) base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!keep_ && !path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Leaves the folder in place, e.g. for a look after a failed test.
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace kp::test
