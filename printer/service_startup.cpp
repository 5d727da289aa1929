// Start-up steps of the printer service: loopback listeners, the output
// folder's device URI and the spool folder's life.
#include "service_startup.h"

#include "output_device.h"
#include "peer_account.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

constexpr const char *kSpoolPrefix = "kolvane-print-";

char gSpoolDirectory[1024];
pid_t gSpoolOwner;  // the process that made it (a forked child never removes it)

// The process number in a spool folder's name ("kolvane-print-<pid>-XXXXXX"),
// or 0 when the name is not one.
pid_t spool_owner_pid(const char *name) {
  if (strncmp(name, kSpoolPrefix, strlen(kSpoolPrefix)))
    return 0;

  pid_t pid = 0;
  const char *p = name + strlen(kSpoolPrefix);
  for (; *p >= '0' && *p <= '9'; p++) {
    if (pid > 99999999)
      return 0;
    pid = pid * 10 + (*p - '0');
  }
  return *p == '-' && strlen(p) == 7 ? pid : 0;
}

// Leftovers of runs that ended without removing their folder: only folders of
// this user whose process no longer runs (or is this very process, a reused
// number).
void remove_ended_spools(const char *tempdir) {
  DIR *dir = opendir(tempdir);
  if (!dir)
    return;

  while (struct dirent *entry = readdir(dir)) {
    const pid_t pid = spool_owner_pid(entry->d_name);
    if (!pid || (pid != getpid() && (kill(pid, 0) == 0 || errno != ESRCH)))
      continue;

    const std::filesystem::path path = std::filesystem::path(tempdir) / entry->d_name;
    struct stat info;
    if (lstat(path.c_str(), &info) || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
      continue;

    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  closedir(dir);
}

// An IPv6 loopback address that a socket can be bound to (a machine, or a
// network namespace, may have none).
bool has_ipv6_loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr   = in6addr_loopback;
  const bool present = bind(fd, reinterpret_cast<sockaddr *>(&loopback), sizeof(loopback)) == 0 ||
                       errno != EADDRNOTAVAIL;
  close(fd);
  return present;
}

}  // namespace

bool add_loopback_listeners(pappl_system_t *system) {
  const int port = papplSystemGetHostPort(system);
  const bool v6 = has_ipv6_loopback();

  // "localhost" last, so that it is the host name the system keeps for its
  // URIs; it binds 127.0.0.1. Each address must end up ours: a client that
  // picks the other one must never reach another program.
  if (v6)
    papplSystemAddListeners(system, "[::1]");
  papplSystemAddListeners(system, "localhost");
  for (const char *address : {"127.0.0.1", "::1"}) {
    if ((*address == ':' && !v6) || holds_tcp_listener(address, port))
      continue;
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Address %s%s%s port %d is in use by another program or user.",
             *address == ':' ? "[" : "", address, *address == ':' ? "]" : "", port);
    return false;
  }
  return true;
}

bool make_output_device_uri(pappl_system_t *system, const char *path, const char *resolved,
                            char *uri, size_t urisize) {
  const char *reason = nullptr;
  struct stat info;
  char encoded[1024];  // the folder as the URI's path: "?", "#" and "%" of its name encoded

  if (stat(resolved, &info))
    reason = strerror(errno);
  else if (!S_ISDIR(info.st_mode))
    reason = strerror(ENOTDIR);
  else if (strlen(resolved) >= 1024 || !output_uri_encode_path(resolved, encoded, sizeof(encoded)) ||
           httpAssembleURIf(HTTP_URI_CODING_NONE, uri, static_cast<int>(urisize), "file",
                            /*username*/ nullptr, /*host*/ nullptr, /*port*/ 0, "%s?ext=pdf",
                            encoded) < HTTP_URI_STATUS_OK)
    reason = strerror(ENAMETOOLONG);

  if (!reason)
    return true;

  papplLog(system, PAPPL_LOGLEVEL_ERROR, "Cannot create output directory '%s': %s", path, reason);
  return false;
}

const char *spool_directory(void) {
  return gSpoolDirectory;
}

bool spool_prepare(void) {
  remove_ended_spools(papplGetTempDir());

  // A name nobody can take first (the temporary folder may be shared), made
  // with mode 0700.
  snprintf(gSpoolDirectory, sizeof(gSpoolDirectory), "%s/%s%d-XXXXXX", papplGetTempDir(),
           kSpoolPrefix, static_cast<int>(getpid()));
  if (!mkdtemp(gSpoolDirectory)) {
    gSpoolDirectory[0] = '\0';
    return false;
  }

  // The process may end before the main loop returns (nothing waits for the
  // printer to stop at termination): the folder goes at exit all the same.
  gSpoolOwner = getpid();
  static const bool at_exit = atexit(spool_remove) == 0;
  (void)at_exit;
  return true;
}

void spool_remove(void) {
  if (!gSpoolDirectory[0] || getpid() != gSpoolOwner)
    return;

  // Library workaround: The system is freed under closing connections. The
  // folder (flat: spool files and their links) goes with system calls and a
  // static buffer only.
  const int dir = open(gSpoolDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) static char entries[8192];
    bool removed = true;

    // Removing entries while reading may skip some: read again until a pass removes none.
    while (removed) {
      removed = false;
      lseek(dir, 0, SEEK_SET);
      for (long bytes; (bytes = syscall(SYS_getdents64, dir, entries, sizeof(entries))) > 0;) {
        for (long offset = 0; offset < bytes;) {
          const auto *entry = reinterpret_cast<const struct dirent64 *>(entries + offset);
          offset += entry->d_reclen;
          if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, "..") &&
              !unlinkat(dir, entry->d_name, 0))
            removed = true;
        }
      }
    }
    close(dir);
  }
  rmdir(gSpoolDirectory);
}
