// The output device: the "file" scheme that writes every job as one file in
// the output folder, first as "<name>.<ext>.tmp", renamed into place on close.
#include "output_device.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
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
// PAPPL 1.3.1 may start one job on several threads (its scheduler marks a job
// as processing only once the job's thread runs), and the end of any job
// closes whatever device the printer holds at that moment. So the job's file
// belongs to the job, not to a device:
// - it is created once, by the first open for the job; a later run of the job
//   gets a device that writes nothing, and no file is ever created, truncated
//   or renamed for it again;
// - one run writes the job, through a device of its own that no other job
//   closes; the other runs wait until it is done and end with its result, so
//   none of them ends the job (and removes its spooled document) too early;
// - a run may also find the device gone and end the job without printing it;
//   a PDF job is then copied from a second link to its spooled document,
//   taken when the job started;
// - the file comes into place once the job has ended and no device uses it,
//   and only when every byte was written.
struct output_job_s
{
  enum State { kNoFile, kOpen, kPlaced } state;
  int            fd;              // The job's file while kOpen
  char           tmp_path[1024];  // Its temporary path
  int            users;           // Devices open on the file
  int            waiters;         // Runs waiting for the writer
  int            id;              // Job number
  pappl_system_t *system;         // For the information line
  bool           have_time;       // Start time taken at the first open attempt
  bool           time_ok;         // localtime_r gave a result
  struct tm      local_time;      // Local time of the first open attempt
  bool           writer;          // A run writes the job ...
  bool           written;         // ... and is done
  pthread_t      writer_thread;   // The run that writes, unless ...
  bool           rescue;          // ... a copy made after the job ended writes
  bool           ended;           // The job ended, or will never be printed
  bool           failed;          // A write of the job failed
  char           keep[1024];      // Second link to the job's spooled PDF, or empty
};

namespace {

using JobKey = std::pair<pappl_system_t *, int>;

struct ThreadJob
{
  const char *name;  // papplJobGetName() of the job, as handed to the device
  JobKey     key;
};

constexpr size_t kRememberedJobs = 1024;  // Ended jobs kept to spot late runs

// Everything below is guarded by g_mutex. Nothing here may lock a printer or a
// job: the library holds both while it records events and opens the device.
std::mutex                         g_mutex;
std::condition_variable            g_written;   // A writer is done
// Never destroyed: it owns its jobs through plain pointers, and exit-time
// destruction would drop them while late library threads may still look.
std::map<JobKey, output_job_t *>  &g_jobs = *new std::map<JobKey, output_job_t *>;
std::map<pthread_t, ThreadJob>     g_threads;   // Job each thread's job-start step works on
std::deque<JobKey>                 g_ended;     // Ended jobs, oldest first
std::string                        g_device_uri;  // The printer's, once a job opened it

// Set while the driver opens the device that writes a job.
thread_local output_job_t          *t_writing = nullptr;

output_job_t *job_for(const JobKey &key, bool add)
{
  auto it = g_jobs.find(key);

  if (it != g_jobs.end())
    return it->second;
  if (!add)
    return nullptr;

  auto *job = new output_job_t{};

  job->state  = output_job_t::kNoFile;
  job->fd     = -1;
  job->system = key.first;
  job->id     = key.second;
  g_jobs[key] = job;
  return job;
}

// Forgets the oldest ended job once enough are kept, when nothing uses it.
void remember_ended(const JobKey &key)
{
  g_ended.push_back(key);
  if (g_ended.size() <= kRememberedJobs)
    return;

  JobKey oldest = g_ended.front();
  auto   it     = g_jobs.find(oldest);

  g_ended.pop_front();
  if (it == g_jobs.end())
    return;

  output_job_t *job = it->second;

  if (job->state != output_job_t::kOpen && job->users == 0 && job->waiters == 0 &&
      (!job->writer || job->written))
  {
    g_jobs.erase(it);
    delete job;
  }
  else
    g_ended.push_back(oldest);  // Still in use; try again later
}

// Drops ".tmp" from a temporary path.
void final_path_of(const char *tmp_path, char *buffer, size_t bufsize)
{
  papplCopyString(buffer, tmp_path, bufsize);
  size_t len = strlen(buffer);

  if (len >= 4)
    buffer[len - 4] = '\0';
}

// Removes the second link to the job's document once no run can need it.
void drop_keep(output_job_t *job)
{
  if (job->keep[0])
  {
    unlink(job->keep);
    job->keep[0] = '\0';
  }
}

// Closes a finished file and brings it into place by one rename, the moment
// the shell's watcher waits for. A file that misses bytes must not look like
// a printed job: it is removed instead.
void place_file(int fd, const char *tmp_path, bool failed)
{
  close(fd);

  if (!tmp_path[0])
    return;

  if (failed)
  {
    unlink(tmp_path);
    return;
  }

  char final_path[1024];

  final_path_of(tmp_path, final_path, sizeof(final_path));
  rename(tmp_path, final_path);
}

// Places the job's file once the job ended, no device uses it and its
// writer, if any, is done.
void place_if_done(output_job_t *job)
{
  if (job->state != output_job_t::kOpen || job->users > 0 || !job->ended ||
      (job->writer && !job->written))
    return;

  place_file(job->fd, job->tmp_path, job->failed);
  drop_keep(job);
  job->state = output_job_t::kPlaced;
  job->fd    = -1;
}

// Prints a PDF job that PAPPL 1.3.1 ended without printing it (its run found
// the printer's device closed by another job): the document is copied from
// its second link, as the driver would have, on a thread of its own.
void rescue_job(output_job_t *job, std::string keep, std::string uri, std::string name)
{
  std::thread([job, keep = std::move(keep), uri = std::move(uri), name = std::move(name)] {
    char           buffer[65536];
    ssize_t        bytes;
    bool           written = true;
    int            fd      = open(keep.c_str(), O_RDONLY | O_CLOEXEC);
    pappl_device_t *output;

    t_writing = job;
    output    = papplDeviceOpen(uri.c_str(), name.c_str(), papplLogDevice, job->system);
    t_writing = nullptr;

    while (output && fd >= 0 && written && (bytes = read(fd, buffer, sizeof(buffer))) != 0)
    {
      if (bytes < 0)
      {
        if (errno == EINTR)
          continue;
        break;
      }
      written = papplDeviceWrite(output, buffer, (size_t)bytes) >= 0;
    }

    if (fd >= 0)
      close(fd);
    unlink(keep.c_str());

    if (output)
      output_device_close_job(output, /*own*/true);
    else
    {
      std::lock_guard<std::mutex> lock(g_mutex);

      job->failed  = true;
      job->written = true;
      g_written.notify_all();
      place_if_done(job);
    }
  }).detach();
}

void job_event_cb(pappl_system_t *system, pappl_printer_t *, pappl_job_t *pjob,
                  pappl_event_t event, void *)
{
  if (!pjob)
    return;

  // Only lock-free job accessors here (in PAPPL 1.3.1 they read the fields
  // directly): the job-start step holds the job's and the printer's write
  // locks while it records this event.
  JobKey                      key{system, papplJobGetID(pjob)};
  std::lock_guard<std::mutex> lock(g_mutex);

  if (event & PAPPL_EVENT_JOB_COMPLETED)
  {
    // Also sent for a job canceled before it started: it never gets a file.
    output_job_t *job  = job_for(key, true);
    auto         entry = g_threads.find(pthread_self());

    bool         first = !job->ended;

    if (first)
      remember_ended(key);
    job->ended = true;

    // A writer that ends the job without closing its device frees the runs
    // that wait for it.
    if (job->writer && !job->written && !job->rescue &&
        pthread_equal(job->writer_thread, pthread_self()))
    {
      job->written = true;
      g_written.notify_all();
    }

    // The job's run ended it as completed without printing it.
    if (first && !job->writer && job->keep[0] && !g_device_uri.empty() &&
        papplJobGetState(pjob) == IPP_JSTATE_COMPLETED && entry != g_threads.end() &&
        entry->second.key == key)
    {
      std::string keep = job->keep;
      const char  *name = papplJobGetName(pjob);

      job->keep[0] = '\0';
      job->writer  = true;
      job->rescue  = true;
      rescue_job(job, std::move(keep), g_device_uri, name ? name : "");
    }
    else if (!job->writer)
      drop_keep(job);

    place_if_done(job);

    if (entry != g_threads.end() && entry->second.key == key)
      g_threads.erase(entry);
  }
  else if ((event & PAPPL_EVENT_JOB_STATE_CHANGED) &&
           papplJobGetState(pjob) == IPP_JSTATE_PROCESSING)
  {
    // The job-start step: the device it opens next is this job's. A PDF job
    // keeps a second link to its document while a run may still need it.
    output_job_t *job      = job_for(key, true);
    const char   *filename = papplJobGetFilename(pjob);
    const char   *format   = papplJobGetFormat(pjob);

    g_threads[pthread_self()] = ThreadJob{papplJobGetName(pjob), key};

    if (!job->ended && !job->writer && !job->keep[0] && filename && format &&
        !strcmp(format, "application/pdf"))
    {
      snprintf(job->keep, sizeof(job->keep), "%s.keep", filename);
      if (link(filename, job->keep))
        job->keep[0] = '\0';
    }
  }
}

// The job this thread's job-start step opens the device for, when its name is
// the one handed over.
output_job_t *thread_job(const char *name)
{
  auto it = g_threads.find(pthread_self());

  if (it == g_threads.end() || it->second.name != name)
    return nullptr;

  return job_for(it->second.key, false);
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

static std::string g_output_folder;

void output_device_set_folder(const char *folder)
{
  g_output_folder = folder ? folder : "";
}

void output_device_watch_jobs(pappl_system_t *system)
{
  papplSystemSetEventCallback(system, job_event_cb, /*event_data*/nullptr);
}

// Opens the job's file in the folder path for a device: the file made by the
// job's first open, shared by every later one while it is open; none at all
// once the job ended. Returns false with the device's message reported.
static bool open_job_file(pappl_device_t *device, output_file_record_t *record,
                          output_job_t *job, const char *path, const char *ext,
                          const char *name)
{
  char           output_name[256], tmp_path[1024], final_path[1024] = "";
  pappl_system_t *system = nullptr;
  int            fd;

  {
    std::lock_guard<std::mutex> lock(g_mutex);

    if (job->state == output_job_t::kOpen)
    {
      job->users++;
      record->job = job;
      record->fd  = job->fd;
      return true;
    }

    // A run of a job whose file is done, or that ended without one, makes
    // nothing: its device writes nothing. Only the job's writer may still
    // make the file of an ended job.
    if (job->state == output_job_t::kPlaced || (job->ended && t_writing != job))
      return true;

    // The first attempt fixes the name; retries keep it.
    if (!job->have_time)
    {
      time_t now = time(nullptr);

      job->have_time = true;
      job->time_ok   = localtime_r(&now, &job->local_time) != nullptr;
    }

    job_output_name(output_name, sizeof(output_name), name, job->id,
                    job->time_ok ? &job->local_time : nullptr);

    if (!output_temp_path(tmp_path, sizeof(tmp_path), path, output_name, ext))
    {
      papplDeviceError(device, "Unable to create '%s/%s': %s", path, output_name,
                       strerror(ENAMETOOLONG));
      return false;
    }

    if ((fd = open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC, 0666)) < 0)
    {
      papplDeviceError(device, "Unable to create '%s': %s", tmp_path, strerror(errno));
      return false;
    }

    job->state = output_job_t::kOpen;
    job->fd    = fd;
    job->users = 1;
    papplCopyString(job->tmp_path, tmp_path, sizeof(job->tmp_path));
    record->job = job;
    record->fd  = fd;
    system      = job->system;
    final_path_of(tmp_path, final_path, sizeof(final_path));
  }

  // The library's log formatter knows no "%.*s": ".tmp" is cut beforehand.
  if (system)
    papplLog(system, PAPPL_LOGLEVEL_INFO, "Saving print job to \"%s\".", final_path);

  return true;
}

bool output_device_open(pappl_device_t *device, const char *device_uri, const char *name)
{
  output_file_record_t *record;
  char                 scheme[32], userpass[32], host[256], resource[1024], path[1024],
                       ext[256];
  int                  port;
  output_job_t         *job;
  struct stat          info;

  if ((record = (output_file_record_t *)calloc(1, sizeof(output_file_record_t))) == nullptr)
  {
    papplDeviceError(device, "Unable to allocate memory for file: %s", strerror(errno));
    return false;
  }

  record->fd          = -1;
  record->tmp_path[0] = '\0';
  record->writes      = t_writing;

  {
    std::lock_guard<std::mutex> lock(g_mutex);

    job = t_writing ? t_writing : thread_job(name);
    if (job)
      g_device_uri = device_uri;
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
  else if (S_ISDIR(info.st_mode) && job)
  {
    if (!open_job_file(device, record, job, path, ext, name))
    {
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
  }
  else
  {
    papplDeviceError(device, "Unable to open '%s': %s", path, strerror(EINVAL));
    free(record);
    return false;
  }

  papplDeviceSetData(device, record);
  return true;
}

pappl_device_t *output_device_open_job(pappl_job_t *pjob, pappl_device_t *device, bool *own,
                                       bool *result, int *document)
{
  pappl_printer_t *printer = papplJobGetPrinter(pjob);
  JobKey          key{papplPrinterGetSystem(printer), papplJobGetID(pjob)};
  output_job_t    *job;

  *own    = false;
  *result = true;
  if (document)
    *document = -1;

  {
    std::unique_lock<std::mutex> lock(g_mutex);

    // Without the job's start event the library's device is all there is.
    if ((job = job_for(key, false)) == nullptr)
      return device;

    // Another run writes the job: end with its result once it is done.
    if (job->writer)
    {
      job->waiters++;
      g_written.wait(lock, [job] { return job->written; });
      job->waiters--;
      *result = !job->failed;
      return nullptr;
    }

    // The job already ended: nothing is left to write.
    if (job->ended)
    {
      *result = !job->failed;
      return nullptr;
    }

    job->writer        = true;
    job->writer_thread = pthread_self();

    // The writer reads the document through the link taken when the job
    // started: a run that ends the job meanwhile removes the job's own name.
    if (document && job->keep[0])
      *document = open(job->keep, O_RDONLY | O_CLOEXEC);
  }

  t_writing = job;
  pappl_device_t *output = papplDeviceOpen(papplPrinterGetDeviceURI(printer),
                                           papplJobGetName(pjob), papplLogDevice, key.first);
  t_writing = nullptr;

  if (!output)
  {
    std::lock_guard<std::mutex> lock(g_mutex);

    job->failed  = true;
    job->written = true;
    drop_keep(job);
    g_written.notify_all();
    place_if_done(job);
    *result = false;
    if (document && *document >= 0)
    {
      close(*document);
      *document = -1;
    }
    return nullptr;
  }

  *own = true;
  return output;
}

bool output_device_close_job(pappl_device_t *output, bool own)
{
  if (!output)
    return true;

  // What the library still buffers is written now, so that a failure shows.
  papplDeviceFlush(output);

  auto         *record = (output_file_record_t *)papplDeviceGetData(output);
  bool         ok      = !(record && record->failed);
  output_job_t *job    = record ? record->writes : nullptr;

  if (!own)
    return ok;

  papplDeviceClose(output);

  if (job)
  {
    std::lock_guard<std::mutex> lock(g_mutex);

    ok           = ok && !job->failed;
    job->written = true;
    drop_keep(job);
    g_written.notify_all();
    place_if_done(job);
  }

  return ok;
}

void output_device_close(pappl_device_t *device)
{
  output_file_record_t *record = (output_file_record_t *)papplDeviceGetData(device);

  if (!record)
    return;

  papplDeviceSetData(device, nullptr);

  if (output_job_t *job = record->job)
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto                        entry = g_threads.find(pthread_self());

    job->users--;

    // The job-start step closing its device before any run wrote the job
    // (the system stops): the job will not print here; its file, empty, comes
    // into place.
    if (!job->writer && !job->ended && entry != g_threads.end() &&
        job_for(entry->second.key, false) == job)
    {
      job->ended = true;
      remember_ended(entry->second.key);
    }

    place_if_done(job);
  }
  else if (record->fd >= 0)
    place_file(record->fd, record->tmp_path, record->failed);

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

      // The file misses bytes from here on: it never comes into place.
      if (!record->failed)
        papplDeviceError(device, "Unable to write print data: %s", strerror(errno));
      record->failed = true;
      if (record->job)
      {
        std::lock_guard<std::mutex> lock(g_mutex);

        record->job->failed = true;
      }
      return -1;
    }

    ptr  += count;
    left -= (size_t)count;
  }

  return (ssize_t)bytes;
}
