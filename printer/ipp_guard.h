// The rule on IPP clients: only the account that runs the printer (or the
// print system forwarding that account's jobs) prints, queries and cancels
// its own jobs, and nobody changes anything else about the printer or the
// system. The library's control socket stays that account's (the state file
// is kept private by service_state).
#pragma once

#include <pappl/pappl.h>

// Installs the rule on the system. Call right after the system is created,
// before its listeners take clients and before the main loop adds its control
// socket. base_name is the main loop's, which names the socket.
void ipp_guard_install(pappl_system_t *system, const char *base_name);

// Gives the control socket's path back (what holds it goes). Runs at exit,
// and at a quit that ends the process before exit would.
void ipp_guard_release_control_socket(void);
