// Tests of the application version: the "unknown" rule and the value read once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "AppVersion.h"

namespace kp {
namespace {

// Each row passes one raw value to LoadAppVersion: null and "" must both give "unknown", and any
// other value must come back byte for byte, so spaces and quotes are neither trimmed nor escaped.
TEST(AppVersion, UnknownForMissingOrEmptyElseUnchanged) {
  struct Case {
    const char* name;
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      {"missing", nullptr, "unknown"},
      {"empty", "", "unknown"},
      {"plain", "1.0.0", "1.0.0"},
      {"not trimmed", " 2.1 ", " 2.1 "},
      {"quote kept", "1'2", "1'2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadAppVersion(c.value), c.expected);
  }
}

TEST(AppVersion, ReadOnceSameOnEveryThread) {
  const std::string expected = LoadAppVersion(KP_TEST_SHORT_VERSION);
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  // Eight threads read the version at once, and each must see the string built from
  // KP_TEST_SHORT_VERSION, so a read racing the first load shows up as a mismatch.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = AppVersionString(); });
  for (auto& t : threads) t.join();
  for (const auto& v : seen) EXPECT_EQ(v, expected);
  EXPECT_FALSE(AppVersionString().empty());
}

}  // namespace
}  // namespace kp
