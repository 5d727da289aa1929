// The output device: every job written as one file in the output folder.
#pragma once

#include <pappl/pappl.h>
#include <time.h>

// Registers the "file" device scheme. Call before anything opens, lists or
// checks a device, that is before the printer is created.
void output_device_add_scheme(void);

// Lets the output device learn each job's number and start time from the
// system's job events. Call right after the system is created. Installs the
// system's event callback (a system has only one).
void output_device_watch_jobs(pappl_system_t *system);

// The one folder that jobs are written into: the output folder the service
// configured (resolved). Call before the printer is created.
void output_device_set_folder(const char *folder);

bool output_device_open(pappl_device_t *device, const char *device_uri, const char *name);
void output_device_close(pappl_device_t *device);
ssize_t output_device_write(pappl_device_t *device, const void *buffer, size_t bytes);

// Opens the device through which the driver writes job: a device of the job's
// own, so that a job never writes through a device that PAPPL 1.3.1 lets
// another job close. Sets *own when the result is such a device. Returns the
// library's device for a job whose start was not seen, and NULL when nothing
// is to be written: another run of the job wrote it (waiting until it is
// done), the job already ended, or the device cannot be opened; *result then
// tells what the driver's callback returns. When document is given, it
// receives a descriptor of the job's spooled PDF that the caller reads and
// closes, or -1 when the caller must open the job's file itself.
pappl_device_t *output_device_open_job(pappl_job_t *job, pappl_device_t *device, bool *own,
                                       bool *result, int *document);

// Ends the driver's writing of a job on the device output_device_open_job
// gave: writes out what the library still buffers and, for a device of the
// job's own, closes it. Returns false when any of the job's bytes could not be
// written (the job must fail; its file never comes into place).
bool output_device_close_job(pappl_device_t *output, bool own);

// A job's file, shared by the devices open for the job.
typedef struct output_job_s output_job_t;

// The device's record, attached to an open device as its data.
typedef struct output_file_record_s
{
  int          fd;              // Open file or character device
  char         tmp_path[1024];  // Temporary path of a file in a folder, empty otherwise
  output_job_t *job;            // The job's file when the device is a job's
  output_job_t *writes;         // The job whose writer opened the device
  bool         failed;          // A write failed: a file in a folder stays out of place
} output_file_record_t;

// Pure steps of the device, exposed for tests.

// Formats a job's output name "%.100s_%d_%04d%02d%02d_%02d%02d%02d" ("%.100s_%d"
// when local_time is NULL); an absent or empty job name is "untitled".
// Returns buffer.
char *job_output_name(char *buffer, size_t bufsize, const char *job_name, int job_id,
                      const struct tm *local_time);

// Splits a device resource (path and query) into the path and the extension:
// "prn" unless the query begins with "ext=" and its value holds no "/".
void output_resource_split(const char *resource, char *path, size_t pathsize, char *ext,
                           size_t extsize);

// Builds the temporary path "%s/%s.%s.tmp" of a file in the folder dir: a name
// that already ends in "." plus ext (any letter case) loses that ending, and
// every byte 0x01-0x1F, "/" and 0x7F after the folder's "/" becomes "_".
// Returns false when the path does not fit.
bool output_temp_path(char *buffer, size_t bufsize, const char *dir, const char *name,
                      const char *ext);
