// The rule on IPP clients: they print, query and cancel their own jobs, and
// change nothing else about the printer or the system.
#pragma once

#include <pappl/pappl.h>

// Installs the rule on the system. Call right after the system is created,
// before its listeners take clients. base_name is the main loop's, which
// names its control socket.
void ipp_guard_install(pappl_system_t *system, const char *base_name);
