// The rule on IPP clients, applied through the library's authorization hook.
#include "ipp_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Operations that only read, print, or act on the requester's own job or
// subscription. Every other operation the library asks about (creating,
// deleting, pausing, disabling, shutting down or setting up a printer or the
// system, cancelling everyone's jobs) is refused.
enum class Access { kAnyone, kJobOwner, kNobody };

Access access_for(ipp_op_t op) {
  switch (op) {
    case IPP_OP_PRINT_JOB:
    case IPP_OP_VALIDATE_JOB:
    case IPP_OP_CREATE_JOB:
    case IPP_OP_GET_JOB_ATTRIBUTES:
    case IPP_OP_GET_JOBS:
    case IPP_OP_GET_PRINTER_ATTRIBUTES:
    case IPP_OP_GET_PRINTERS:
    case IPP_OP_GET_SYSTEM_ATTRIBUTES:
    case IPP_OP_GET_DOCUMENTS:
    case IPP_OP_GET_DOCUMENT_ATTRIBUTES:
    case IPP_OP_VALIDATE_DOCUMENT:
    case IPP_OP_IDENTIFY_PRINTER:
    case IPP_OP_CUPS_GET_DEFAULT:
    case IPP_OP_CUPS_GET_PRINTERS:
    case IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS:
    case IPP_OP_CREATE_JOB_SUBSCRIPTIONS:
    case IPP_OP_CREATE_SYSTEM_SUBSCRIPTIONS:
    case IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES:
    case IPP_OP_GET_SUBSCRIPTIONS:
    case IPP_OP_GET_NOTIFICATIONS:
    case IPP_OP_RENEW_SUBSCRIPTION:
    case IPP_OP_CANCEL_SUBSCRIPTION:
      return Access::kAnyone;
    case IPP_OP_SEND_DOCUMENT:
    case IPP_OP_CLOSE_JOB:
    case IPP_OP_CANCEL_JOB:
    case IPP_OP_CANCEL_DOCUMENT:
    case IPP_OP_HOLD_JOB:
    case IPP_OP_RELEASE_JOB:
      return Access::kJobOwner;
    default:
      return Access::kNobody;
  }
}

// A job belongs to the name it was submitted under: the library's own notion
// of a job's owner when no client authenticates.
bool is_job_owner(pappl_client_t *client) {
  pappl_job_t *job = papplClientGetJob(client);
  if (!job)
    return true;  // no job named: the library answers "not found" itself

  const char *owner = papplJobGetUsername(job);
  const char *requester = ippGetString(
      ippFindAttribute(papplClientGetRequest(client), "requesting-user-name", IPP_TAG_NAME), 0, nullptr);
  return owner && requester && !strcmp(owner, requester);
}

// With a callback set, the library asks it about every TCP client (loopback
// included) before nearly every operation but a few queries; clients of the
// control socket are never asked.
http_status_t guard_auth_cb(pappl_client_t *client, const char *group, gid_t group_id, void *data) {
  (void)group;
  (void)group_id;
  (void)data;

  switch (access_for(papplClientGetOperation(client))) {
    case Access::kAnyone:
      return HTTP_STATUS_CONTINUE;
    case Access::kJobOwner:
      if (is_job_owner(client))
        return HTTP_STATUS_CONTINUE;
      break;
    case Access::kNobody:
      break;
  }

  papplLogClient(client, PAPPL_LOGLEVEL_INFO, "%s refused.", ippOpString(papplClientGetOperation(client)));
  return HTTP_STATUS_FORBIDDEN;
}

// The main loop's control socket: the library answers everything that comes
// through it without asking, and makes it anyone's (mode 0777).
char gControlSocket[1024];

// Runs once the system runs, after the main loop has added its control
// socket: from then on only this user may connect to it.
bool restrict_control_socket_cb(pappl_system_t *system, void *data) {
  (void)data;
  if (chmod(gControlSocket, 0600) && errno != ENOENT)
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to restrict '%s': %s", gControlSocket, strerror(errno));
  return false;  // once
}

}  // namespace

void ipp_guard_install(pappl_system_t *system, const char *base_name) {
  papplSystemSetAuthCallback(system, /*auth_scheme*/ nullptr, guard_auth_cb, /*auth_cbdata*/ nullptr);

  // Where the library puts the socket: by user in the temporary folder, in
  // /run for root.
  if (const uid_t uid = getuid())
    snprintf(gControlSocket, sizeof(gControlSocket), "%s/%s%d.sock", papplGetTempDir(), base_name,
             static_cast<int>(uid));
  else
    snprintf(gControlSocket, sizeof(gControlSocket), "/run/%s.sock", base_name);
  papplSystemAddTimerCallback(system, time(nullptr), /*interval*/ 0, restrict_control_socket_cb,
                              /*cb_data*/ nullptr);
}
