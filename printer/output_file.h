// The output file: one printed file, written under a temporary name in the
// folder it was created in and brought into place by one rename that never
// replaces an entry. Knows nothing of jobs or devices.
#pragma once

#include <pappl/pappl.h>
#include <stddef.h>
#include <time.h>

// A printed file being written: "<name>.<ext>.tmp" in the folder it was
// created in, held open by descriptor so that it is placed there even when
// the folder moves meanwhile.
typedef struct output_file_s
{
  int    fd;              // The open file, or -1
  int    dir;             // The folder it was created in, or -1
  char   tmp_path[1024];  // Its temporary path when created, else empty
  size_t leaf;            // Offset of the file's name in tmp_path
  size_t ext_len;         // Bytes of the extension that ends the final name
} output_file_t;

// An output file that holds nothing.
void output_file_init(output_file_t *file);

// Creates the temporary file for name in the folder dir (whose path is
// folder), never through an entry that is already there: a ".tmp" of the same
// name (left by a run that was killed) is removed first. Returns false with
// errno set, and tmp_path empty when the path does not fit.
bool output_file_create(output_file_t *file, int dir, const char *folder, const char *name,
                        const char *ext);

// Closes a finished file and, when keep, brings it into place by one rename
// in its folder, under the first of "<name>.<ext>", "<name>-2.<ext>", ...
// that is free: an entry that is there is never replaced. Otherwise removes
// it. Lines about the placement go to system's log when given.
void output_file_finish(output_file_t *file, bool keep, pappl_system_t *system);

// Removes the file's temporary name; the file stays open and is never placed.
void output_file_discard(output_file_t *file);

// Copies the file's temporary path without its ".tmp" into buffer.
void output_final_path(const output_file_t *file, char *buffer, size_t bufsize);

// Places the file tmp (in the folder dir) under the first free name of
// final, final with "-2", "-3", ... before its last ext_len bytes and their
// "."; never replaces an entry. Returns false with errno set; copies the name
// taken into placed.
bool output_file_place(int dir, const char *tmp, const char *final, size_t ext_len, char *placed,
                       size_t placedsize);

// Pure steps, exposed for tests.

// Formats a job's output name "%s_%d_%04d%02d%02d_%02d%02d%02d" ("%s_%d" when
// local_time is NULL) from the job name cut at the last whole UTF-8 character
// within 100 bytes (a byte that is not UTF-8 counts as one); an absent or empty
// job name is "untitled". Returns buffer.
char *job_output_name(char *buffer, size_t bufsize, const char *job_name, int job_id,
                      const struct tm *local_time);

// Builds the temporary path "%s/%s.%s.tmp" of a file in the folder dir: a name
// that already ends in "." plus ext (any letter case) loses that ending, and
// after the folder's "/" every byte 0x01-0x1F, "/" and 0x7F, and every byte
// that is not part of a valid UTF-8 character, becomes "_". Returns false when
// the path does not fit.
bool output_temp_path(char *buffer, size_t bufsize, const char *dir, const char *name,
                      const char *ext);
