// The output device: every job written as one file in the output folder.
#pragma once

#include <pappl/pappl.h>

// Registers the "file" device scheme. Call before anything opens, lists or
// checks a device, that is before the printer is created.
void output_device_add_scheme(void);

// Lets the output device learn each job's number and start time from the
// system's job events. Call right after the system is created.
void output_device_watch_jobs(pappl_system_t *system);

bool output_device_open(pappl_device_t *device, const char *device_uri, const char *name);
void output_device_close(pappl_device_t *device);
ssize_t output_device_write(pappl_device_t *device, const void *buffer, size_t bytes);
