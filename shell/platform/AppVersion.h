// The application version: the build's short version string.
#pragma once

#include <string>

namespace kp {

// The application version, read once; never empty ("unknown" when the build
// gave none). Any thread.
std::string AppVersionString();

// The version rule: "unknown" for no value or an empty one, else the value
// unchanged. AppVersionString applies it once to the build's version.
std::string LoadAppVersion(const char* shortVersion);

}  // namespace kp
