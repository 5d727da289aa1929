// Raw-socket printing on the loopback addresses only (library workaround:
// Raw-socket listener on every interface).
#pragma once

#include <pappl/pappl.h>

// Listens on 127.0.0.1 and [::1] at raw_port and hands the bytes of each
// connection to the printer at resource as one job, named "Untitled" and sent
// as the printer's native format (application/pdf): a PDF stays a PDF, other
// bytes reach the output as sent. Connections are served at the same time; a
// connection quiet for idle_seconds ends, and what it sent until then is its
// job (nothing at all makes no job). Only connections of this process's
// account are served: another account's are closed unread (logged once per
// account). Jobs go to the printer over IPP at 127.0.0.1:ipp_port, so they
// pass the same checks as any other job.
//
// Threads: one accepting thread and one per connection, all the listener's
// own. Returns false (and logs) when neither address can be bound.
bool raw_listener_start(pappl_system_t *system, const char *resource, int ipp_port, int raw_port,
                        int idle_seconds);

// Stops accepting, ends every connection (their bytes are dropped) and joins
// the threads. Safe to call when it never started.
void raw_listener_stop(void);
