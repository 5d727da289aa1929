// libFuzzer entry over the three HTTP message handlers (built with Clang only).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "http_messages_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An output folder with one small file, so uploads reach the request.
  static std::string root = std::filesystem::temp_directory_path() / ("kp-http-fuzz-" + std::to_string(getpid()));
  std::filesystem::create_directories(root + "/out");
  std::ofstream(root + "/out/a.pdf") << "%PDF-1.4\n";
  setenv("KOLVANE_OUTPUT_DIR", (root + "/out").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  // A reply that breaks the page's contract is a finding, as a crash is.
  if (const auto fault = kp::test::ReplyFault(kp::test::RunHttpMessagesOnce(data, size))) {
    std::fprintf(stderr, "reply fault: %s\n", fault->c_str());
    std::abort();
  }
  return 0;
}
