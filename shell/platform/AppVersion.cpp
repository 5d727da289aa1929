// The application version, from the build setting KOLVANE_SHORT_VERSION.
#include "AppVersion.h"

#include <mutex>

#ifndef KOLVANE_SHORT_VERSION
// With no build setting the macro is empty, so LoadAppVersion turns it into "unknown".
#define KOLVANE_SHORT_VERSION ""
#endif

namespace kp {

std::string LoadAppVersion(const char* shortVersion) {
  if (!shortVersion || !*shortVersion) return "unknown";
  return shortVersion;
}

std::string AppVersionString() {
  static std::once_flag once;
  static const std::string* version = nullptr;
  // The string is built once on first call and never deleted, so later calls on any thread read a
  // value that stays valid until exit.
  std::call_once(once, [] { version = new std::string(LoadAppVersion(KOLVANE_SHORT_VERSION)); });
  return *version;
}

}  // namespace kp
