// Temporary output folders and sparse files for the HTTP handler tests (and
// the log capture they use).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "files_test_support.h"
#include "log_capture.h"

namespace kp::test {

// A temporary HOME holding the output folder "out" (named by
// KOLVANE_OUTPUT_DIR, with a sub-folder "sub") and a folder "outside" beside it.
class TempOutputFolder {
 public:
  TempOutputFolder() {
    std::string tmpl = "/tmp/kp-http-XXXXXX";
    root = mkdtemp(tmpl.data());
    out = root + "/out";
    outside = root + "/outside";
    std::filesystem::create_directories(out + "/sub");
    std::filesystem::create_directories(outside);
    setenv("KOLVANE_OUTPUT_DIR", out.c_str(), 1);
    setenv("HOME", root.c_str(), 1);
  }
  ~TempOutputFolder() {
    unsetenv("KOLVANE_OUTPUT_DIR");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  TempOutputFolder(const TempOutputFolder&) = delete;
  TempOutputFolder& operator=(const TempOutputFolder&) = delete;

  std::string root, out, outside;
};

// A file of `length` zero bytes that takes no disk space.
inline bool MakeSparseFile(const std::string& path, std::uint64_t length) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ftruncate(fd, static_cast<off_t>(length)) == 0;
  close(fd);
  return ok;
}

}  // namespace kp::test
