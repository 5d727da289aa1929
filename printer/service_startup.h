// Start-up steps of the printer service that keep its addresses, its output
// folder and its spooled documents to this user.
#pragma once

#include <pappl/pappl.h>

#include <cstddef>

// Binds the IPP port on 127.0.0.1 and, where the machine has IPv6 loopback,
// on ::1 (library workaround: "localhost" gets one address family), leaving
// "localhost" as the system's host name. True only when every such address
// is this process's; otherwise logs the address that is not.
bool add_loopback_listeners(pappl_system_t *system);

// Builds the printer's device URI for the resolved output folder into uri
// (urisize bytes). Logs why and returns false when the folder is not a folder
// or the URI cannot be built; path is the folder as configured, for the message.
bool make_output_device_uri(pappl_system_t *system, const char *path, const char *resolved,
                            char *uri, size_t urisize);

// Removes what ended runs of this user left in their spool folders (never the
// folder of a process still running), then creates this run's folder,
// "$TMPDIR/kolvane-print-<pid>-XXXXXX", private to the user. Returns false
// with errno set when it cannot be created.
bool spool_prepare(void);

// This run's spool folder once spool_prepare succeeded, else "".
const char *spool_directory(void);

// Removes this run's spool folder and everything in it; also runs at exit.
void spool_remove(void);
