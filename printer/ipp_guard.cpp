// The rule on IPP clients, applied through the library's authorization hook,
// and the library's own files kept to this account.
#include "ipp_guard.h"

#include "peer_account.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *kOtherAccountMessage = "This printer belongs to another user of this computer.";
// The print system's own accounts, which hand on the jobs of its users.
constexpr const char *kPrintSystemAccount = "lp";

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

// The local account behind the request: this account, the print system
// handing on a job of this account's user, or anyone else.
enum class Sender { kOwner, kOwnersForward, kOther };

struct Accounts {
  uid_t       owner;
  std::string login;     // the owner's login name
  uid_t       print_system = static_cast<uid_t>(-1);
};

const Accounts &accounts() {
  static const Accounts known = [] {
    Accounts a{owner_uid(), owner_login()};
    struct passwd entry, *found = nullptr;
    char buffer[4096];
    if (!getpwnam_r(kPrintSystemAccount, &entry, buffer, sizeof(buffer), &found) && found)
      a.print_system = found->pw_uid;
    return a;
  }();
  return known;
}

Sender sender_of(pappl_client_t *client) {
  const Accounts &a = accounts();
  const uid_t uid = peer_account(httpGetFd(papplClientGetHTTP(client)));
  if (uid == a.owner)
    return Sender::kOwner;

  // Root and "lp" forward for every user of the print system: only a job of
  // this account's user (by the name it claims) may come through them.
  if (uid == 0 || uid == a.print_system) {
    const char *claimed = ippGetString(
        ippFindAttribute(papplClientGetRequest(client), "requesting-user-name", IPP_TAG_NAME), 0, nullptr);
    if (claimed && !a.login.empty() && a.login == claimed)
      return Sender::kOwnersForward;
  }
  return Sender::kOther;
}

// Answers the request with an IPP error that says why, then cuts the client
// off, so that the library's own answer reaches nobody (library workaround: A
// refused client gets a bare HTTP error). Returns the status for the library.
http_status_t refuse_other_account(pappl_client_t *client) {
  papplLogClient(client, PAPPL_LOGLEVEL_INFO, "%s from another account refused.",
                 ippOpString(papplClientGetOperation(client)));

  http_t *http = papplClientGetHTTP(client);
  char buffer[8192];
  if (httpGetState(http) == HTTP_STATE_POST_RECV) {
    while (httpRead2(http, buffer, sizeof(buffer)) > 0)
      ;  // the document, unread, would reset the connection before the answer arrives
  }
  papplClientRespondIPP(client, IPP_STATUS_ERROR_FORBIDDEN, "%s", kOtherAccountMessage);
  httpSetKeepAlive(http, HTTP_KEEPALIVE_OFF);
  if (papplClientRespond(client, HTTP_STATUS_OK, /*content_coding*/ nullptr, "application/ipp", 0,
                         ippLength(papplClientGetResponse(client))))
    httpFlushWrite(http);

  // What the library writes from here on goes nowhere, and it reads an end.
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup3(null, httpGetFd(http), O_CLOEXEC);
    close(null);
  }
  return HTTP_STATUS_FORBIDDEN;
}

// With a callback set, the library asks it about every TCP client (loopback
// included) before nearly every operation but a few queries (Get-Printer-
// Attributes, Get-Printers, Get-System-Attributes); clients of the control
// socket are never asked. Everything it asks about prints, or reads or
// changes jobs or subscriptions: another account gets none of it.
http_status_t guard_auth_cb(pappl_client_t *client, const char *group, gid_t group_id, void *data) {
  (void)group;
  (void)group_id;
  (void)data;

  if (sender_of(client) == Sender::kOther)
    return refuse_other_account(client);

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

// The main loop's control socket (library workaround: The main loop's control
// socket is everyone's): nothing of the program uses it, and a private folder
// holds its path before the main loop gets there; the library cannot put a
// socket in a folder's place (it logs so) and runs without one.
char gControlSocket[1024];

void hold_control_socket_path(pappl_system_t *system) {
  struct stat info;
  if (!lstat(gControlSocket, &info) && S_ISSOCK(info.st_mode) && info.st_uid == geteuid())
    unlink(gControlSocket);  // an earlier run's socket
  if (mkdir(gControlSocket, 0700) && errno != EEXIST) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to hold '%s': %s", gControlSocket, strerror(errno));
    return;
  }
  // Whatever else stands there (another account's) keeps the library's socket out too.
  if (!lstat(gControlSocket, &info) && S_ISDIR(info.st_mode) && info.st_uid == geteuid())
    chmod(gControlSocket, 0700);
  static const bool at_exit = atexit(ipp_guard_release_control_socket) == 0;
  (void)at_exit;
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
  hold_control_socket_path(system);
}

void ipp_guard_release_control_socket(void) {
  rmdir(gControlSocket);
}
