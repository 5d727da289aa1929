// Job-file ownership: one file per job, whichever of the library's runs of the
// job opens or closes a device for it. Built on the output file; the device
// scheme is built on it.
#pragma once

#include "output_file.h"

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
// writes the job (job_file_open_writer).
output_job_t *job_file_opening(const char *name, const char *device_uri, bool *writer);

// Creates file, named after name (the job's output name), for a device and
// returns its descriptor, or -1 with the device's message reported.
using job_file_create_fn = std::function<int(const char *name, output_file_t *file)>;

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

// A run of job is about to write it. Returns the job's record when this run
// is the job's writer: the caller opens its device with job_file_open_writer.
// Otherwise returns NULL with *seen false for a job whose start was not seen
// (the library's device is all there is), or with *seen true when nothing is
// to be written: another run wrote it (after waiting until it is done) or the
// job already ended; *result then tells whether the job's file is good. When
// document is given, the writer gets in it a descriptor of the job's spooled
// PDF that the caller reads and closes, or -1 when the caller must open the
// job's file itself.
output_job_t *job_file_claim_writer(pappl_job_t *job, bool *seen, bool *result, int *document);

// Opens the writer's device of its own (no other job closes it) on the
// printer's device URI. NULL when it cannot be opened: the writer is then done
// and the job failed.
pappl_device_t *job_file_open_writer(output_job_t *job, const char *device_uri, const char *name);

// The writer closed its device: the runs that wait for it go on, and the file
// comes into place once the job ended. Returns false when the job failed.
bool job_file_writer_done(output_job_t *job);
