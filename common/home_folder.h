// The home folder, one rule for the printer service and the window: HOME when
// set and not empty, else the user database. Needs no library of either side.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// The current user's home folder, worked out afresh; "" when neither knows.
inline std::string home_folder() {
  if (const char *home = std::getenv("HOME"); home && *home)
    return home;

  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd *found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return {};
}
