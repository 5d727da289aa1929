// The printer library's state file, loaded before the printer is created.
#include "service_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

// Where the main loop of PAPPL 1.3.1 keeps it, by the same rule, so that the
// file of earlier runs is the one read.
char gStateFile[1024];
char gStateTemp[1100];  // written first, then renamed into place
char gQuitTemp[1100];   // the same for the quit's last word, which no save touches

// Guards the renames; once the quit froze the file, the library's saves no
// longer reach it.
std::mutex gStateMutex;
bool       gFrozen = false;

void find_state_file(const char *base_name) {
  const char *snap_common     = getenv("SNAP_COMMON");
  const char *xdg_config_home = getenv("XDG_CONFIG_HOME");
  const char *home            = getenv("HOME");

  gStateFile[0] = '\0';
  if (snap_common) {
    if (!access(snap_common, X_OK))
      snprintf(gStateFile, sizeof(gStateFile), "%s/%s.state", snap_common, base_name);
  } else if (!getuid()) {
    if (mkdir("/var/lib", 0777) == 0 || errno == EEXIST)
      snprintf(gStateFile, sizeof(gStateFile), "/var/lib/%s.state", base_name);
  } else if (xdg_config_home) {
    if (!access(xdg_config_home, X_OK))
      snprintf(gStateFile, sizeof(gStateFile), "%s/%s.state", xdg_config_home, base_name);
  } else if (home) {
    char config[1024];
    snprintf(config, sizeof(config), "%s/.config", home);
    if (mkdir(config, 0700) == 0 || errno == EEXIST)  // as the library would, but private
      snprintf(gStateFile, sizeof(gStateFile), "%s/.config/%s.state", home, base_name);
  }

  if (!gStateFile[0])
    snprintf(gStateFile, sizeof(gStateFile), "%s/%s%d.state", papplGetTempDir(), base_name,
             static_cast<int>(getuid()));
  snprintf(gStateTemp, sizeof(gStateTemp), "%s.N", gStateFile);
  snprintf(gQuitTemp, sizeof(gQuitTemp), "%s.Q", gStateFile);
}

// A side file, created (or emptied) private to the user, as the state file
// is: the library would create it readable by everyone. -1 when it cannot be.
int open_private_temp(const char *path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 && fchmod(fd, 0600)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Library workaround: State saves truncate in place and are readable by
// everyone. The state goes to the side file and replaces the real one only
// once complete.
bool save_state_cb(pappl_system_t *system, void *data) {
  (void)data;
  const int fd = open_private_temp(gStateTemp);
  if (fd < 0)
    return false;
  close(fd);
  if (!papplSystemSaveState(system, gStateTemp))
    return false;

  std::lock_guard<std::mutex> lock(gStateMutex);
  return !gFrozen && rename(gStateTemp, gStateFile) == 0;
}

}  // namespace

void service_state_load(pappl_system_t *system, const char *base_name) {
  find_state_file(base_name);
  papplSystemSetSaveCallback(system, save_state_cb, nullptr);
  papplSystemLoadState(system, gStateFile);
}

void service_state_save(pappl_system_t *system) {
  save_state_cb(system, nullptr);
}

void service_state_freeze(const char *printer_name, int next_job_id) {
  std::lock_guard<std::mutex> lock(gStateMutex);
  if (gFrozen || !gStateFile[0])
    return;
  gFrozen = true;
  unlink(gStateTemp);  // a save still waiting for a job's lock

  std::ifstream in(gStateFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string state = text.str();

  // "NextJobId <n>" of the printer's section, raised to next_job_id.
  const std::string section = "<Printer ", name = " name=\"" + std::string(printer_name) + "\"";
  size_t at = 0;
  while ((at = state.find(section, at)) != std::string::npos &&
         state.find(name, at) > state.find('\n', at))
    at++;
  if (at == std::string::npos || (at = state.find("\nNextJobId ", at)) == std::string::npos ||
      at > state.find("\n</Printer>", at))
    return;

  const size_t value = at + strlen("\nNextJobId "), end = state.find('\n', value);
  if (atoi(state.substr(value, end - value).c_str()) >= next_job_id)
    return;
  state.replace(value, end - value, std::to_string(next_job_id));

  const int fd = open_private_temp(gQuitTemp);
  if (fd < 0)
    return;
  const bool written = write(fd, state.data(), state.size()) == static_cast<ssize_t>(state.size());
  if (close(fd) || !written || rename(gQuitTemp, gStateFile))
    unlink(gQuitTemp);
}
