// The output device: the "file" scheme that writes every job as one file in
// the output folder, first as "<name>.<ext>.tmp", renamed into place on close.
#include "output_device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// What the device knows of the job that is about to open it on a thread.
//
// The library's job-start step records a job-state-changed event and then, on
// the same thread and under the printer's write lock, opens the device with
// only the job's name. The event callback notes the job here, keyed by that
// thread, and the open callback picks it up again by thread and name pointer.
// Nothing here may lock the printer or the job: both are held by the caller.
struct JobStart
{
  const char     *name;       // papplJobGetName() of the job, as handed to the device
  int            id;          // Job number
  pappl_system_t *system;     // For the information line of the open callback
  bool           have_time;   // Start time taken at the first open attempt
  bool           time_ok;     // localtime_r gave a result
  struct tm      local_time;  // Local time of the first open attempt
};

std::mutex                                    g_jobs_mutex;
std::unordered_map<pthread_t, JobStart>       g_jobs;  // One entry per thread

void job_event_cb(pappl_system_t *system, pappl_printer_t *, pappl_job_t *job,
                  pappl_event_t event, void *)
{
  if (!job)
    return;

  // Only lock-free job accessors here: the job-start step holds the job's and
  // the printer's write locks while it records this event.
  if (event & PAPPL_EVENT_JOB_STATE_CHANGED)
  {
    const char *name = papplJobGetName(job);
    int         id   = papplJobGetID(job);
    std::lock_guard<std::mutex> lock(g_jobs_mutex);
    JobStart &entry = g_jobs[pthread_self()];

    if (entry.id != id || entry.name != name || entry.system != system)
      entry = JobStart{name, id, system, false, false, {}};
  }
  else if (event & PAPPL_EVENT_JOB_COMPLETED)
  {
    int id = papplJobGetID(job);
    std::lock_guard<std::mutex> lock(g_jobs_mutex);

    for (auto it = g_jobs.begin(); it != g_jobs.end();)
    {
      if (it->second.id == id && it->second.system == system)
        it = g_jobs.erase(it);
      else
        ++it;
    }
  }
}

// Finds the job that this thread is opening the device for and formats its
// output name into buffer; the start time is taken at the first attempt and
// kept for the retries. Returns false when no job is known for this name.
bool output_name_for_thread(const char *name, char *buffer, size_t bufsize,
                            pappl_system_t **system)
{
  std::lock_guard<std::mutex> lock(g_jobs_mutex);
  auto it = g_jobs.find(pthread_self());

  if (it == g_jobs.end() || it->second.name != name)
    return false;

  JobStart &entry = it->second;

  if (!entry.have_time)
  {
    time_t now = time(nullptr);

    entry.have_time = true;
    entry.time_ok   = localtime_r(&now, &entry.local_time) != nullptr;
  }

  job_output_name(buffer, bufsize, name, entry.id, entry.time_ok ? &entry.local_time : nullptr);
  *system = entry.system;
  return true;
}

// Forgets this thread's job once the device is open: retries are over.
void forget_thread_job(const char *name)
{
  std::lock_guard<std::mutex> lock(g_jobs_mutex);
  auto it = g_jobs.find(pthread_self());

  if (it != g_jobs.end() && it->second.name == name)
    g_jobs.erase(it);
}

bool is_replaced_byte(unsigned char c)
{
  return (c >= 0x01 && c <= 0x1f) || c == '/' || c == 0x7f;
}

}  // namespace

char *job_output_name(char *buffer, size_t bufsize, const char *job_name, int job_id,
                      const struct tm *local_time)
{
  if (!job_name || !*job_name)
    job_name = "untitled";

  if (local_time)
    snprintf(buffer, bufsize, "%.100s_%d_%04d%02d%02d_%02d%02d%02d", job_name, job_id,
             local_time->tm_year + 1900, local_time->tm_mon + 1, local_time->tm_mday,
             local_time->tm_hour, local_time->tm_min, local_time->tm_sec);
  else
    snprintf(buffer, bufsize, "%.100s_%d", job_name, job_id);

  return buffer;
}

void output_resource_split(const char *resource, char *path, size_t pathsize, char *ext,
                           size_t extsize)
{
  const char *query = strchr(resource, '?');
  size_t      len   = query ? (size_t)(query - resource) : strlen(resource);

  if (len >= pathsize)
    len = pathsize - 1;
  memcpy(path, resource, len);
  path[len] = '\0';

  if (query && !strncmp(query + 1, "ext=", 4) && !strchr(query + 5, '/'))
    papplCopyString(ext, query + 5, extsize);
  else
    papplCopyString(ext, "prn", extsize);
}

bool output_temp_path(char *buffer, size_t bufsize, const char *dir, const char *name,
                      const char *ext)
{
  char   stem[1024];  // Name without a trailing ".ext"
  size_t stemlen, extlen = strlen(ext);

  papplCopyString(stem, name ? name : "", sizeof(stem));
  stemlen = strlen(stem);

  if (stemlen > extlen + 1 && stem[stemlen - extlen - 1] == '.' &&
      !strcasecmp(stem + stemlen - extlen, ext))
    stem[stemlen - extlen - 1] = '\0';

  int len = snprintf(buffer, bufsize, "%s/%s.%s.tmp", dir, stem, ext);

  if (len < 0 || (size_t)len >= bufsize)
    return false;

  // The folder itself stays as given; only the file name is made safe.
  for (char *p = buffer + strlen(dir) + 1; *p; p++)
  {
    if (is_replaced_byte((unsigned char)*p))
      *p = '_';
  }

  return true;
}

void output_device_add_scheme(void)
{
  papplDeviceAddScheme("file", PAPPL_DEVTYPE_FILE, /*list_cb*/nullptr, output_device_open,
                       output_device_close, /*read_cb*/nullptr, output_device_write,
                       /*status_cb*/nullptr, /*id_cb*/nullptr);
}

void output_device_watch_jobs(pappl_system_t *system)
{
  papplSystemSetEventCallback(system, job_event_cb, /*event_data*/nullptr);
}

bool output_device_open(pappl_device_t *device, const char *device_uri, const char *name)
{
  output_file_record_t *record;
  char                 scheme[32], userpass[32], host[256], resource[1024], path[1024],
                       ext[256], output_name[256];
  int                  port;
  pappl_system_t       *system = nullptr;  // Where the information line goes
  const char           *job_name = name;   // Pointer the job-start step handed over
  struct stat          info;
  bool                 exists, is_job;

  // The job-start step hands over only the job's name; the job's number and
  // start time come from its state-changed event on this same thread.
  if ((is_job = output_name_for_thread(job_name, output_name, sizeof(output_name), &system)))
    name = output_name;

  if ((record = (output_file_record_t *)calloc(1, sizeof(output_file_record_t))) == nullptr)
  {
    papplDeviceError(device, "Unable to allocate memory for file: %s", strerror(errno));
    return false;
  }

  record->fd          = -1;
  record->tmp_path[0] = '\0';

  if (httpSeparateURI(HTTP_URI_CODING_ALL, device_uri, scheme, sizeof(scheme), userpass,
                      sizeof(userpass), host, sizeof(host), &port, resource,
                      sizeof(resource)) < HTTP_URI_STATUS_OK)
  {
    papplDeviceError(device, "Unable to open '%s': %s", device_uri, strerror(EINVAL));
    free(record);
    return false;
  }

  output_resource_split(resource, path, sizeof(path), ext, sizeof(ext));

  exists = !stat(path, &info);

  if (!exists || S_ISREG(info.st_mode) || S_ISCHR(info.st_mode))
  {
    // A file or a device: append to it, never truncate or rename it.
    if (exists && S_ISCHR(info.st_mode))
      record->fd = open(path, O_WRONLY | O_EXCL);
    else
      record->fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0666);

    if (record->fd < 0)
    {
      papplDeviceError(device, "Unable to open '%s': %s", path, strerror(errno));
      free(record);
      return false;
    }
  }
  else if (S_ISDIR(info.st_mode))
  {
    if (!output_temp_path(record->tmp_path, sizeof(record->tmp_path), path, name, ext))
    {
      papplDeviceError(device, "Unable to create '%s/%s': %s", path, name ? name : "",
                       strerror(ENAMETOOLONG));
      free(record);
      return false;
    }

    if ((record->fd = open(record->tmp_path, O_WRONLY | O_CREAT | O_TRUNC, 0666)) < 0)
    {
      papplDeviceError(device, "Unable to create '%s': %s", record->tmp_path, strerror(errno));
      free(record);
      return false;
    }

    // The library's log formatter knows no "%.*s": cut ".tmp" beforehand.
    if (system)
    {
      char final_path[1024];

      papplCopyString(final_path, record->tmp_path, strlen(record->tmp_path) - 3);
      papplLog(system, PAPPL_LOGLEVEL_INFO, "Saving print job to \"%s\".", final_path);
    }
  }
  else
  {
    papplDeviceError(device, "Unable to open '%s': %s", path, strerror(EINVAL));
    free(record);
    return false;
  }

  if (is_job)
    forget_thread_job(job_name);
  papplDeviceSetData(device, record);
  return true;
}

void output_device_close(pappl_device_t *device)
{
  output_file_record_t *record = (output_file_record_t *)papplDeviceGetData(device);

  if (!record)
    return;

  papplDeviceSetData(device, nullptr);

  if (record->fd >= 0)
  {
    close(record->fd);

    // Coming into place by one rename is what the shell's watcher waits for.
    if (record->tmp_path[0])
    {
      char   final_path[1024];
      size_t len = strlen(record->tmp_path) - 4;

      memcpy(final_path, record->tmp_path, len);
      final_path[len] = '\0';
      rename(record->tmp_path, final_path);
    }
  }

  free(record);
}

ssize_t output_device_write(pappl_device_t *device, const void *buffer, size_t bytes)
{
  output_file_record_t *record = (output_file_record_t *)papplDeviceGetData(device);
  const char           *ptr    = (const char *)buffer;
  size_t               left    = bytes;

  if (!record || record->fd < 0)
    return -1;

  while (left > 0)
  {
    ssize_t count = write(record->fd, ptr, left);

    if (count < 0)
    {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return -1;
    }

    ptr  += count;
    left -= (size_t)count;
  }

  return (ssize_t)bytes;
}
