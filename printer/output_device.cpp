// Placeholder output device until the job road is built: the library's own
// "file" scheme serves meanwhile.
#include "output_device.h"

void output_device_add_scheme(void) {}
void output_device_watch_jobs(pappl_system_t *) {}
bool output_device_open(pappl_device_t *, const char *, const char *) { return false; }
void output_device_close(pappl_device_t *) {}
ssize_t output_device_write(pappl_device_t *, const void *, size_t) { return -1; }
