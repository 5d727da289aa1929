// The output device: the "file" scheme that writes every job as one new file
// in the output folder. Built on the job-file ownership and the output file.
#pragma once

#include "job_file.h"
#include "output_file.h"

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
  output_file_t file;       // A file of the device's own (fd -1 when it shares the job's)
  int          fd;          // The descriptor written, or -1 when the device writes nothing
  output_job_t *job;        // The job's file when the device shares it
  output_job_t *writes;     // The job whose writer opened the device
  bool         failed;      // A write failed: the file stays out of place
} output_file_record_t;

// Opens the device through which the driver writes job: a device of the job's
// own, so that a job never writes through a device that another job closes
// (library workaround: A job's end closes another job's device). Sets *own
// when the result is such a device. Returns the library's device for a job
// whose start was not seen, and NULL when nothing is to be written: another run of the job wrote it (waiting until it is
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

// Pure steps of the device, exposed for tests.

// Percent-encodes a folder path for the resource of the device URI: every
// byte but letters, digits, "/" and the URI's marks that a path may hold as
// they are ("-._~!$&'()*+,;=:@"), so that "?", "#" and "%" in a folder's name
// stay part of the path. Returns false when the result does not fit.
bool output_uri_encode_path(const char *path, char *buffer, size_t bufsize);

// Splits a device resource (path and query, still percent-encoded) at its
// first "?" into the decoded path and extension: "prn" unless the decoded
// query begins with "ext=" and its value holds no "/". Returns false when a
// part is not validly encoded (a "%" without two hex digits, or "%00").
bool output_resource_split(const char *resource, char *path, size_t pathsize, char *ext,
                           size_t extsize);
