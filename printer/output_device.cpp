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
#include <string>
#include <thread>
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
  bool                                announced;       // The information line was logged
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
  char           keep[1024];  // Second link to the job's spooled PDF, or empty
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
std::string                              g_device_uri; // The printer's, once a job opened it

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

void take_start_time(JobStart &entry)
{
  if (!entry.have_time)
  {
    time_t now = time(nullptr);

    entry.have_time = true;
    entry.time_ok   = localtime_r(&now, &entry.local_time) != nullptr;
  }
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

void forget_keeps(const JobKey &key)
{
  for (auto &[thread, entry] : g_threads)
  {
    if (entry.keep[0] && JobKey{entry.system, entry.id} == key)
    {
      unlink(entry.keep);
      entry.keep[0] = '\0';
    }
  }
}

// Prints a PDF job that PAPPL 1.3.1 finished without printing: its job-start
// step lost the device to an overlapping job. The document is copied as the
// driver would have; the slot's reserve is released afterwards.
void rescue_job(output_file_slot_s *slot, std::string keep)
{
  std::thread([slot, keep = std::move(keep)] {
    char    buffer[65536];
    ssize_t bytes;
    int     fd = open(keep.c_str(), O_RDONLY | O_CLOEXEC);

    if (fd >= 0)
    {
      while ((bytes = read(fd, buffer, sizeof(buffer))) > 0)
      {
        for (ssize_t done = 0, count; done < bytes; done += count)
        {
          if ((count = write(slot->fd, buffer + done, (size_t)(bytes - done))) < 0)
          {
            if (errno != EINTR && errno != EAGAIN)
              break;
            count = 0;
          }
        }
      }
      close(fd);
    }
    unlink(keep.c_str());

    output_file_slot_s *done;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      done = drop_use(slot);
    }
    finish_slot(done);
  }).detach();
}

// Creates a job's file early, when its processing starts, so that the job has
// it even when PAPPL 1.3.1 hands the job another job's device. Quiet on
// failure: the job-start step's own open then reports and retries.
void create_slot_early(JobStart &entry)
{
  char scheme[32], userpass[32], host[256], resource[1024], path[1024], ext[256],
       name[256], tmp_path[1024];
  int  port, fd;
  struct stat info;
  JobKey key{entry.system, entry.id};

  if (g_device_uri.empty() || g_slots.count(key) || remembered(g_made, key) ||
      remembered(g_finished, key))
    return;

  if (httpSeparateURI(HTTP_URI_CODING_ALL, g_device_uri.c_str(), scheme, sizeof(scheme),
                      userpass, sizeof(userpass), host, sizeof(host), &port, resource,
                      sizeof(resource)) < HTTP_URI_STATUS_OK)
    return;

  output_resource_split(resource, path, sizeof(path), ext, sizeof(ext));
  if (stat(path, &info) || !S_ISDIR(info.st_mode))
    return;

  take_start_time(entry);
  job_output_name(name, sizeof(name), entry.name, entry.id,
                  entry.time_ok ? &entry.local_time : nullptr);

  if (!output_temp_path(tmp_path, sizeof(tmp_path), path, name, ext) ||
      (fd = open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC, 0666)) < 0)
    return;

  auto *slot = (output_file_slot_s *)calloc(1, sizeof(output_file_slot_s));

  if (!slot)
  {
    close(fd);
    unlink(tmp_path);
    return;
  }

  slot->fd       = fd;
  slot->users    = 1;
  slot->reserved = true;
  slot->key      = key;
  papplCopyString(slot->tmp_path, tmp_path, sizeof(slot->tmp_path));
  g_slots[key] = slot;
  remember(g_made, key);
}

void job_event_cb(pappl_system_t *system, pappl_printer_t *, pappl_job_t *job,
                  pappl_event_t event, void *)
{
  if (!job)
    return;

  // Only lock-free job accessors here (in PAPPL 1.3.1 they read the fields
  // directly): the job-start step holds the job's and the printer's write
  // locks while it records this event.
  const char         *name = papplJobGetName(job);
  int                id    = papplJobGetID(job);
  JobKey             key{system, id};
  output_file_slot_s *done = nullptr, *rescue = nullptr;
  std::string        keep;

  {
    std::lock_guard<std::mutex> lock(g_mutex);

    if (event & PAPPL_EVENT_JOB_COMPLETED)
    {
      // Also sent when a processing job is canceled: devices still open keep
      // the file, but no writer may start any more.
      auto slot = g_slots.find(key);
      auto self = g_threads.find(pthread_self());

      if (slot != g_slots.end() && slot->second->reserved &&
          self != g_threads.end() && JobKey{self->second.system, self->second.id} == key &&
          self->second.keep[0] && !g_writers.count(key) && !papplJobIsCanceled(job))
      {
        // The reserve passes to the rescue, which drops it when done.
        rescue                 = slot->second;
        rescue->reserved       = false;
        keep                   = self->second.keep;
        self->second.keep[0]   = '\0';
      }
      else if (slot != g_slots.end() && slot->second->reserved)
      {
        slot->second->reserved = false;
        done = drop_use(slot->second);
      }

      // Threads keep their entry, so that a late twin of the job finds it
      // finished; the thread's next job replaces it.
      forget_keeps(key);
      g_writers.erase(key);
      remember(g_finished, key);
    }
    else if (event & PAPPL_EVENT_JOB_STATE_CHANGED)
    {
      JobStart &entry = g_threads[pthread_self()];

      if (entry.id != id || entry.name != name || entry.system != system)
      {
        if (entry.keep[0])
          unlink(entry.keep);
        entry = JobStart{name, id, system, false, false, {}, {}};
      }

      // The job-start step: keep the spooled PDF and make the file now.
      if (papplJobGetState(job) == IPP_JSTATE_PROCESSING && !g_writers.count(key))
      {
        const char *filename = papplJobGetFilename(job);
        const char *format   = papplJobGetFormat(job);

        if (!entry.keep[0] && filename && format && !strcmp(format, "application/pdf"))
        {
          snprintf(entry.keep, sizeof(entry.keep), "%s.keep", filename);
          if (link(filename, entry.keep))
            entry.keep[0] = '\0';
        }

        create_slot_early(entry);
      }
    }
  }

  finish_slot(done);
  if (rescue)
    rescue_job(rescue, std::move(keep));
}

// The job this thread opens the device for, when its name is the one handed
// over; takes the start time at the first attempt and keeps it for retries.
JobStart *thread_job(const char *name)
{
  auto it = g_threads.find(pthread_self());

  if (it == g_threads.end() || it->second.name != name)
    return nullptr;

  take_start_time(it->second);
  return &it->second;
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
    std::unique_lock<std::mutex> lock(g_mutex);

    if (JobStart *job = thread_job(name))
    {
      is_job = true;
      system = job->system;
      key    = JobKey{job->system, job->id};
      job_output_name(output_name, sizeof(output_name), name, job->id,
                      job->time_ok ? &job->local_time : nullptr);
      name = output_name;
      if (!writer)
        g_device_uri = device_uri;

      auto it = g_slots.find(key);

      if (it != g_slots.end())
      {
        output_file_slot_s *slot = it->second;
        char               final_path[1024] = "";

        if (!writer || t_reserve != slot)
          slot->users++;  // The writer owns the reserve it was handed
        record->slot = slot;
        record->fd   = slot->fd;
        papplDeviceSetData(device, record);

        // A file made early is announced by the job-start step's open.
        if (!slot->announced && slot->tmp_path[0])
        {
          slot->announced = true;
          papplCopyString(final_path, slot->tmp_path, strlen(slot->tmp_path) - 3);
        }
        lock.unlock();

        if (final_path[0])
          papplLog(system, PAPPL_LOGLEVEL_INFO, "Saving print job to \"%s\".", final_path);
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

    slot->fd        = record->fd;
    slot->reserved  = !writer;
    slot->users     = writer ? 1 : 2;
    slot->announced = true;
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

pappl_device_t *output_device_open_job(pappl_job_t *job, pappl_device_t *device, bool *own,
                                       int *document)
{
  pappl_printer_t *printer = papplJobGetPrinter(job);
  const char      *name    = papplJobGetName(job);
  pappl_system_t  *system;

  *own = false;
  if (document)
    *document = -1;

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

    // The writer reads the document through the link made when the job
    // started: a twin that finishes first frees the job's own file name.
    if (document && entry->keep[0])
      *document = open(entry->keep, O_RDONLY | O_CLOEXEC);
    forget_keeps(key);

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
