// The output device: every job written as one new file in the output folder.
#pragma once

#include "job_file.h"

#include <pappl/pappl.h>
#include <time.h>

// Registers the "file" device scheme. Call before anything opens, lists or
// checks a device, that is before the printer is created.
void output_device_add_scheme(void);

// The one folder that jobs are written into: the output folder the service
// configured (resolved). Call before the printer is created; until then the
// device opens nothing.
void output_device_set_folder(const char *folder);

bool output_device_open(pappl_device_t *device, const char *device_uri, const char *name);
void output_device_close(pappl_device_t *device);
ssize_t output_device_write(pappl_device_t *device, const void *buffer, size_t bytes);

// The device's record, attached to an open device as its data.
typedef struct output_file_record_s
{
  int          fd;              // The open file, or -1 when the device writes nothing
  char         tmp_path[1024];  // Temporary path of a file of the device's own, else empty
  output_job_t *job;            // The job's file when the device shares it
  output_job_t *writes;         // The job whose writer opened the device
  bool         failed;          // A write failed: the file stays out of place
} output_file_record_t;

// Closes a finished file and, when keep, brings it into place by one rename
// (dropping ".tmp" from tmp_path); otherwise removes it.
void output_file_finish(int fd, const char *tmp_path, bool keep);

// Copies tmp_path without its ".tmp" into buffer.
void output_final_path(const char *tmp_path, char *buffer, size_t bufsize);

// Pure steps of the device, exposed for tests.

// Formats a job's output name "%s_%d_%04d%02d%02d_%02d%02d%02d" ("%s_%d" when
// local_time is NULL) from the job name cut at the last whole UTF-8 character
// within 100 bytes (a byte that is not UTF-8 counts as one); an absent or empty
// job name is "untitled". Returns buffer.
char *job_output_name(char *buffer, size_t bufsize, const char *job_name, int job_id,
                      const struct tm *local_time);

// Splits a device resource (path and query) into the path and the extension:
// "prn" unless the query begins with "ext=" and its value holds no "/".
void output_resource_split(const char *resource, char *path, size_t pathsize, char *ext,
                           size_t extsize);

// Builds the temporary path "%s/%s.%s.tmp" of a file in the folder dir: a name
// that already ends in "." plus ext (any letter case) loses that ending, and
// after the folder's "/" every byte 0x01-0x1F, "/" and 0x7F, and every byte
// that is not part of a valid UTF-8 character, becomes "_". Returns false when
// the path does not fit.
bool output_temp_path(char *buffer, size_t bufsize, const char *dir, const char *name,
                      const char *ext);
