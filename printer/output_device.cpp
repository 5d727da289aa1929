// The output device: the "file" scheme that writes every job as one file in
// the output folder, first as "<name>.<ext>.tmp", renamed into place on close.
#include "output_device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

// How a job finds its file.
//
// The library's job-start step records a job-state-changed event and then, on
// the same thread and under the printer's write lock, opens the printer's one
// device with only the job's name. The event callback notes the job for that
// thread; the open callback picks it up by thread and name pointer and names
// the file after the job's number and the time of its first open attempt.
//
// PAPPL 1.3.1 may start a job twice, or start a second job while another one
// holds the printer's device: its scheduler marks a job as processing only
// once the job's thread runs. Such jobs share, and close, each other's device.
// So a job's file is a slot of its own, keyed by the job and shared by every
// device opened for the job; the driver writes the job through a device of its
// own (output_device_open_job), never through the library's shared one, and
// only one thread writes a job. The slot keeps one use in reserve for that
// writer from the moment the job-start step creates the file, so the file
// comes into place only once both the writer and the library are done with
// it, or the job ended without a writer. A job gets one file, ever.
struct output_file_slot_s
{
  int                                 fd;              // The job's file
  char                                tmp_path[1024];  // Renamed when the last user is done
  int                                 users;           // Devices open on it, plus the reserve
  bool                                reserved;        // One use is kept for the job's writer
  std::pair<pappl_system_t *, int>    key;             // Its job
};

namespace {

using JobKey = std::pair<pappl_system_t *, int>;

struct JobStart
{
  const char     *name;       // papplJobGetName() of the job, as handed to the device
  int            id;          // Job number
  pappl_system_t *system;     // For the information line and the slot key
  bool           have_time;   // Start time taken at the first open attempt
  bool           time_ok;     // localtime_r gave a result
  struct tm      local_time;  // Local time of the first open attempt
};

constexpr size_t kRememberedJobs = 1024;  // Jobs remembered to spot late twins

// Everything below is guarded by g_mutex. Nothing here may lock a printer or a
// job: the library holds both while it records events and opens the device.
std::mutex                               g_mutex;
std::map<pthread_t, JobStart>            g_threads;    // Job each thread works on
std::map<JobKey, output_file_slot_s *>   g_slots;      // Open file of each job
std::map<JobKey, pthread_t>              g_writers;    // Thread that writes each job
std::deque<JobKey>                       g_made;       // Jobs that got their file
std::deque<JobKey>                       g_finished;   // Jobs that finished

// Set on a thread while the driver opens its own device for a job.
thread_local bool                        t_writer_open = false;
thread_local output_file_slot_s          *t_reserve = nullptr;  // Reserve handed to the writer
thread_local bool                        t_nothing = false;     // Nothing to write for the job

bool remembered(const std::deque<JobKey> &list, const JobKey &key)
{
  for (const auto &k : list)
    if (k == key)
      return true;
  return false;
}

void remember(std::deque<JobKey> &list, const JobKey &key)
{
  if (remembered(list, key))
    return;
  list.push_back(key);
  if (list.size() > kRememberedJobs)
    list.pop_front();
}

// Drops one use of a slot; returns the slot when that was its last use, for
// finish_slot() once g_mutex is released.
output_file_slot_s *drop_use(output_file_slot_s *slot)
{
  if (--slot->users > 0)
    return nullptr;

  g_slots.erase(slot->key);
  return slot;
}

// Gives the job's file its final name: the moment the shell's watcher waits for.
void finish_slot(output_file_slot_s *slot)
{
  if (!slot)
    return;

  close(slot->fd);

  if (slot->tmp_path[0])
  {
    char   final_path[1024];
    size_t len = strlen(slot->tmp_path) - 4;

    memcpy(final_path, slot->tmp_path, len);
    final_path[len] = '\0';
    rename(slot->tmp_path, final_path);
  }

  free(slot);
}

void job_event_cb(pappl_system_t *system, pappl_printer_t *, pappl_job_t *job,
                  pappl_event_t event, void *)
{
  if (!job)
    return;

  // Only lock-free job accessors here: the job-start step holds the job's and
  // the printer's write locks while it records this event.
  const char         *name = papplJobGetName(job);
  int                id    = papplJobGetID(job);
  output_file_slot_s *done = nullptr;

  {
    std::lock_guard<std::mutex> lock(g_mutex);

    if (event & PAPPL_EVENT_JOB_COMPLETED)
    {
      // Also sent when a processing job is canceled: devices still open keep
      // the file, but no writer may start any more.
      JobKey key{system, id};

      for (auto it = g_threads.begin(); it != g_threads.end();)
      {
        if (it->second.id == id && it->second.system == system)
          it = g_threads.erase(it);
        else
          ++it;
      }

      g_writers.erase(key);
      remember(g_finished, key);

      auto slot = g_slots.find(key);

      if (slot != g_slots.end() && slot->second->reserved)
      {
        slot->second->reserved = false;
        done = drop_use(slot->second);
      }
    }
    else if (event & PAPPL_EVENT_JOB_STATE_CHANGED)
    {
      JobStart &entry = g_threads[pthread_self()];

      if (entry.id != id || entry.name != name || entry.system != system)
        entry = JobStart{name, id, system, false, false, {}};
    }
  }

  finish_slot(done);
}

// The job this thread opens the device for, when its name is the one handed
// over; takes the start time at the first attempt and keeps it for retries.
JobStart *thread_job(const char *name)
{
  auto it = g_threads.find(pthread_self());

  if (it == g_threads.end() || it->second.name != name)
    return nullptr;

  JobStart &entry = it->second;

  if (!entry.have_time)
  {
    time_t now = time(nullptr);

    entry.have_time = true;
    entry.time_ok   = localtime_r(&now, &entry.local_time) != nullptr;
  }

  return &entry;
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
  JobKey               key{nullptr, 0};
  bool                 is_job = false, writer = t_writer_open;
  struct stat          info;

  if ((record = (output_file_record_t *)calloc(1, sizeof(output_file_record_t))) == nullptr)
  {
    papplDeviceError(device, "Unable to allocate memory for file: %s", strerror(errno));
    return false;
  }

  record->fd          = -1;
  record->tmp_path[0] = '\0';

  // A job whose file exists shares it; a job that had its file, or finished,
  // gets no second one.
  {
    std::lock_guard<std::mutex> lock(g_mutex);

    if (JobStart *job = thread_job(name))
    {
      is_job = true;
      system = job->system;
      key    = JobKey{job->system, job->id};
      job_output_name(output_name, sizeof(output_name), name, job->id,
                      job->time_ok ? &job->local_time : nullptr);
      name = output_name;

      auto it = g_slots.find(key);

      if (it != g_slots.end())
      {
        if (!writer || t_reserve != it->second)
          it->second->users++;  // The writer owns the reserve it was handed
        record->slot = it->second;
        record->fd   = it->second->fd;
        papplDeviceSetData(device, record);
        return true;
      }
      else if (remembered(g_made, key) || remembered(g_finished, key))
      {
        if (writer)
        {
          t_nothing = true;
          free(record);
          return false;
        }

        papplDeviceSetData(device, record);  // Nothing is ever written to it
        return true;
      }
    }
  }

  if (httpSeparateURI(HTTP_URI_CODING_ALL, device_uri, scheme, sizeof(scheme), userpass,
                      sizeof(userpass), host, sizeof(host), &port, resource,
                      sizeof(resource)) < HTTP_URI_STATUS_OK)
  {
    papplDeviceError(device, "Unable to open '%s': %s", device_uri, strerror(EINVAL));
    free(record);
    return false;
  }

  output_resource_split(resource, path, sizeof(path), ext, sizeof(ext));

  bool exists = !stat(path, &info);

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

  // A job's file becomes its slot. Made by the job-start step, it keeps a use
  // in reserve for the job's writer; made by the writer, it needs none.
  if (is_job)
  {
    auto *slot = (output_file_slot_s *)calloc(1, sizeof(output_file_slot_s));

    if (!slot)
    {
      papplDeviceError(device, "Unable to allocate memory for file: %s", strerror(errno));
      close(record->fd);
      if (record->tmp_path[0])
        unlink(record->tmp_path);
      free(record);
      return false;
    }

    slot->fd       = record->fd;
    slot->reserved = !writer;
    slot->users    = writer ? 1 : 2;
    slot->key      = key;
    papplCopyString(slot->tmp_path, record->tmp_path, sizeof(slot->tmp_path));

    std::lock_guard<std::mutex> lock(g_mutex);
    auto [it, added] = g_slots.emplace(key, slot);

    if (!added)
    {
      // A twin thread made the job's file meanwhile: use that one.
      close(slot->fd);
      if (strcmp(slot->tmp_path, it->second->tmp_path))
        unlink(slot->tmp_path);
      free(slot);
      slot = it->second;
      slot->users++;
    }

    remember(g_made, key);
    record->slot = slot;
    record->fd   = slot->fd;
  }

  papplDeviceSetData(device, record);
  return true;
}

pappl_device_t *output_device_open_job(pappl_job_t *job, pappl_device_t *device, bool *own)
{
  pappl_printer_t *printer = papplJobGetPrinter(job);
  const char      *name    = papplJobGetName(job);
  pappl_system_t  *system;

  *own = false;

  // Claim the job: one thread writes it, and takes over the slot's reserve.
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    JobStart *entry = thread_job(name);

    // Without the job's start event the library's device is all there is.
    if (!entry)
      return device;

    system = entry->system;

    JobKey key{entry->system, entry->id};
    auto   writer = g_writers.find(key);

    if (remembered(g_finished, key) || (writer != g_writers.end() && writer->second != pthread_self()))
      return nullptr;

    g_writers[key] = pthread_self();
    t_reserve      = nullptr;

    auto slot = g_slots.find(key);

    if (slot != g_slots.end() && slot->second->reserved)
    {
      slot->second->reserved = false;
      t_reserve              = slot->second;
    }
  }

  t_writer_open = true;
  t_nothing     = false;

  pappl_device_t *own_device =
      papplDeviceOpen(papplPrinterGetDeviceURI(printer), name, papplLogDevice, system);

  t_writer_open = false;
  t_reserve     = nullptr;
  *own          = !t_nothing;

  return own_device;
}

void output_device_close(pappl_device_t *device)
{
  output_file_record_t *record = (output_file_record_t *)papplDeviceGetData(device);

  if (!record)
    return;

  papplDeviceSetData(device, nullptr);

  if (record->slot)
  {
    output_file_slot_s *done;

    {
      std::lock_guard<std::mutex> lock(g_mutex);
      output_file_slot_s *slot = record->slot;

      // The job's own thread closing the library's device before any writer
      // came (stopped system, unreadable document): no writer will come.
      auto thread = g_threads.find(pthread_self());

      if (slot->reserved && thread != g_threads.end() &&
          JobKey{thread->second.system, thread->second.id} == slot->key &&
          g_writers.find(slot->key) == g_writers.end())
      {
        slot->reserved = false;
        slot->users--;
      }

      done = drop_use(slot);
    }

    finish_slot(done);
  }
  else if (record->fd >= 0)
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
