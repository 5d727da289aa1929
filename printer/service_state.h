// The printer library's state file, kept by the service itself (library
// workarounds: The state file is loaded too late; State saves truncate in
// place and are readable by everyone). It names every job and its owner, so
// every save of it is private to the account.
#pragma once

#include <pappl/pappl.h>

// Loads the state file from where the main loop keeps it (so the saved
// printer comes back through the driver callback, with its next job number)
// and saves every later change there; the main loop then leaves the state
// alone. Call once the drivers and the output device are in place, before the
// printer is looked up or created.
void service_state_load(pappl_system_t *system, const char *base_name);

// Saves the state now, as this start set it up: the library saves only what
// changes once it runs. Call before the system runs.
void service_state_save(pappl_system_t *system);

// The program quits while the library may still run and save (library
// workaround: A quit waits up to a minute): from now on
// the state file stays as it is, but for the printer's next job number, which
// is raised to next_job_id when it is lower, so that no number of this run is
// given again.
void service_state_freeze(const char *printer_name, int next_job_id);
