// Job-file ownership: one file per job, whichever of the library's runs of the
// job opens or closes a device for it.
#pragma once

#include <functional>
#include <pappl/pappl.h>

// A job's file, shared by the devices open for the job.
typedef struct output_job_s output_job_t;

// Lets the ownership learn each job's number, start time and final state from
// the system's job events. Installs the system's event callback (a system has
// only one).
void job_file_watch_jobs(pappl_system_t *system);

// The job the device being opened on this thread is for, or NULL for a device
// opened outside a job. Sets *writer when it is the device through which a run
// writes the job (output_device_open_job).
output_job_t *job_file_opening(const char *name, const char *device_uri, bool *writer);

struct output_file_s;

// Creates file, named after name (the job's output name), for a device and
// returns its descriptor, or -1 with the device's message reported.
using job_file_create_fn = std::function<int(const char *name, struct output_file_s *file)>;

// Gives a device being opened the job's file: created through create by the
// job's first open (its name fixed at the first attempt), shared while open,
// none at all (*fd -1) once the job's file is done. Returns false when the file
// cannot be created.
bool job_file_open(output_job_t *job, const char *name, const job_file_create_fn &create, int *fd);

// A device open on the job's file closes: brings the file into place, or
// removes it, once the job ended and no device uses it.
void job_file_close(output_job_t *job);

// A write to the job's file failed: the file never comes into place.
void job_file_write_failed(output_job_t *job);

// The program quits: removes the temporary file of every job whose file has
// not come into place, and from now on no job's file is created or placed
// (devices still open write into removed files). Safe on any thread, also
// while jobs still run.
void job_file_discard_unfinished(void);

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
