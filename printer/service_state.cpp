// The printer library's state file, loaded before the printer is created.
#include "service_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Where the main loop of PAPPL 1.3.1 keeps it, by the same rule, so that the
// file of earlier runs is the one read.
char gStateFile[1024];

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
    if (mkdir(config, 0777) == 0 || errno == EEXIST)
      snprintf(gStateFile, sizeof(gStateFile), "%s/.config/%s.state", home, base_name);
  }

  if (!gStateFile[0])
    snprintf(gStateFile, sizeof(gStateFile), "%s/%s%d.state", papplGetTempDir(), base_name,
             static_cast<int>(getuid()));
}

bool save_state_cb(pappl_system_t *system, void *data) {
  return papplSystemSaveState(system, static_cast<const char *>(data));
}

}  // namespace

void service_state_load(pappl_system_t *system, const char *base_name) {
  find_state_file(base_name);
  papplSystemSetSaveCallback(system, save_state_cb, gStateFile);
  papplSystemLoadState(system, gStateFile);
}
