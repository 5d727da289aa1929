// Job-file ownership: which file a device opened for a job writes, and when
// that file comes into place.
//
// The library's job-start step records a job-state-changed event and then, on
// the same thread and under the printer's write lock, opens the printer's one
// device with only the job's name. The event callback notes the job for that
// thread; the open picks it up by thread and name pointer and names the file
// after the job's number and the time of its first open attempt.
//
// Library workarounds: One job runs on several threads; A job's end closes
// another job's device; A job completes without running. A file per device
// would then be created, truncated or renamed by runs that share it, or closed
// under the run that writes it. So the job's file belongs to the job, not to a
// device:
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
//   and only when the job completed and every byte was written; any other
//   ending removes it. It is placed in the folder it was created in, under a
//   name that nothing else holds (output_file.cpp);
// - when the program quits, every file not yet in place is removed, and no
//   file is made or placed after.
//
// A job's record goes through the stages of output_job_s::Stage; its file is
// open while file.fd >= 0, whatever the stage.
#include "job_file.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

struct output_job_s
{
  // Where the job stands, in the order the stages come.
  enum Stage
  {
    kStarted,       // Its start was seen; no run writes it yet
    kWriting,       // A run writes it
    kWritten,       // Its writer is done; the job has not ended yet
    kEndedWriting,  // The job ended while its writer still writes
    kRescuing,      // It ended unprinted; a copy from its second link writes it
    kEnded,         // It ended and nobody writes it: the file waits for its devices
    kDone,          // Its file came into place or was removed, or it never had one
  } stage;
  output_file_t  file;            // The job's file, open while file.fd >= 0
  int            users;           // Devices open on the file
  int            waiters;         // Runs waiting for the writer
  int            id;              // Job number
  pappl_system_t *system;         // For the information line
  time_t         first_try;       // Time of the first open attempt, 0 before it
  pthread_t      writer_thread;   // The run that writes (kWriting, kEndedWriting)
  bool           failed;          // Verdict: the job did not complete, or a write failed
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
// The tables are never destroyed: they own jobs through plain pointers, late
// library threads may still look at exit, and the heap may be damaged by then
// (library workaround: The system is freed under closing connections), so
// exit frees nothing of theirs.
std::map<JobKey, output_job_t *>  &g_jobs = *new std::map<JobKey, output_job_t *>;
std::map<pthread_t, ThreadJob>    &g_threads = *new std::map<pthread_t, ThreadJob>;  // Job each thread's job-start step works on
std::deque<JobKey>                &g_ended = *new std::deque<JobKey>;  // Ended jobs, oldest first
std::string                       &g_device_uri = *new std::string;  // The printer's, once a job opened it

// Set once the program quits: no job's file is made or placed any more.
bool                               g_discarded = false;

bool has_ended(const output_job_t *job)
{
  return job->stage >= output_job_t::kEndedWriting;
}

bool is_writing(const output_job_t *job)
{
  return job->stage == output_job_t::kWriting || job->stage == output_job_t::kEndedWriting ||
         job->stage == output_job_t::kRescuing;
}

output_job_t *job_for(const JobKey &key, bool add)
{
  auto it = g_jobs.find(key);

  if (it != g_jobs.end())
    return it->second;
  if (!add)
    return nullptr;

  auto *job = new output_job_t{};

  job->stage  = output_job_t::kStarted;
  output_file_init(&job->file);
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

  if (job->stage == output_job_t::kDone && job->waiters == 0)
  {
    g_jobs.erase(it);
    delete job;
  }
  else
    g_ended.push_back(oldest);  // Still in use; try again later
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

// The job ended (its final state is known).
void end_job(output_job_t *job)
{
  if (job->stage == output_job_t::kStarted || job->stage == output_job_t::kWritten)
    job->stage = output_job_t::kEnded;
  else if (job->stage == output_job_t::kWriting)
    job->stage = output_job_t::kEndedWriting;
}

// The job's writer is done: the runs that wait for it go on.
void writer_finished(output_job_t *job)
{
  if (job->stage == output_job_t::kWriting)
    job->stage = output_job_t::kWritten;
  else if (is_writing(job))
    job->stage = output_job_t::kEnded;
  g_written.notify_all();
}

// Places the job's file once the job ended, nobody writes it and no device
// uses it.
void place_if_done(output_job_t *job)
{
  if (job->stage != output_job_t::kEnded || job->users > 0)
    return;

  output_file_finish(&job->file, /*keep*/!job->failed, job->system);
  drop_keep(job);
  job->stage = output_job_t::kDone;
}

// Set while a run opens the device that writes a job.
thread_local output_job_t *t_writing = nullptr;

// Prints a PDF job that the library ended without printing it (library
// workaround: A job completes without running): the document is copied from
// its second link, as the driver would have, on a thread of its own.
void rescue_job(output_job_t *job, std::string keep, std::string uri, std::string name)
{
  std::thread([job, keep = std::move(keep), uri = std::move(uri), name = std::move(name)] {
    char           buffer[65536];
    ssize_t        bytes;
    bool           written = true;
    int            fd      = open(keep.c_str(), O_RDONLY | O_CLOEXEC);
    pappl_device_t *output = job_file_open_writer(job, uri.c_str(), name.c_str());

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
    {
      papplDeviceFlush(output);
      papplDeviceClose(output);
      job_file_writer_done(job);
    }
  }).detach();
}

// How a job ends, as PAPPL 1.3.1 tells it: its job-finish step sets the final
// state (canceled, aborted, or completed when the run left it processing),
// then records a job-completed event under the job's and the printer's write
// locks, on the job's own thread, and only after releasing them closes the
// device of a "file:" printer. A job-start step that gives up because the
// system stops sets the job back to pending and closes its device before its
// job-finish step runs. A job canceled before it started sends the event from
// the canceling thread. So when the event comes, the job's state is final, and
// only a completed job may bring its file into place.
void job_event_cb(pappl_system_t *system, pappl_printer_t *, pappl_job_t *pjob,
                  pappl_event_t event, void *)
{
  if (!pjob)
    return;

  // Only lock-free job accessors here (in PAPPL 1.3.1 they read the fields
  // directly): the library holds the job's and the printer's write locks
  // while it records this event.
  JobKey                      key{system, papplJobGetID(pjob)};
  std::lock_guard<std::mutex> lock(g_mutex);

  if (event & PAPPL_EVENT_JOB_COMPLETED)
  {
    // Also sent for a job canceled before it started: it never gets a file.
    output_job_t *job       = job_for(key, true);
    auto         entry      = g_threads.find(pthread_self());
    bool         first      = !has_ended(job);
    bool         completed  = papplJobGetState(pjob) == IPP_JSTATE_COMPLETED;

    if (first)
      remember_ended(key);
    if (!completed)
      job->failed = true;

    // A writer that ends the job without closing its device frees the runs
    // that wait for it.
    if ((job->stage == output_job_t::kWriting || job->stage == output_job_t::kEndedWriting) &&
        pthread_equal(job->writer_thread, pthread_self()))
      writer_finished(job);

    // The job's run ended it as completed without printing it.
    if (first && completed && job->stage == output_job_t::kStarted && job->keep[0] &&
        !g_device_uri.empty() && entry != g_threads.end() && entry->second.key == key)
    {
      std::string keep = job->keep;
      const char  *name = papplJobGetName(pjob);

      job->keep[0] = '\0';
      job->stage   = output_job_t::kRescuing;
      rescue_job(job, std::move(keep), g_device_uri, name ? name : "");
    }
    else
    {
      if (job->stage == output_job_t::kStarted)
        drop_keep(job);
      end_job(job);
    }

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

    if (job->stage == output_job_t::kStarted && !job->keep[0] && filename && format &&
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

}  // namespace

void job_file_watch_jobs(pappl_system_t *system)
{
  papplSystemSetEventCallback(system, job_event_cb, /*event_data*/nullptr);
}

output_job_t *job_file_opening(const char *name, const char *device_uri, bool *writer)
{
  std::lock_guard<std::mutex> lock(g_mutex);
  output_job_t                *job = t_writing ? t_writing : thread_job(name);

  *writer = t_writing != nullptr;
  if (job)
    g_device_uri = device_uri;
  return job;
}

bool job_file_open(output_job_t *job, const char *name, const job_file_create_fn &create, int *fd)
{
  char           output_name[256], final_path[1024] = "";
  pappl_system_t *system = nullptr;

  *fd = -1;

  {
    std::lock_guard<std::mutex> lock(g_mutex);

    if (job->file.fd >= 0)
    {
      job->users++;
      *fd = job->file.fd;
      return true;
    }

    // A run of a job whose file is done, or that ended without one, makes
    // nothing: its device writes nothing. Only the job's writer may still
    // make the file of an ended job, and nobody once the program quits.
    if (job->stage == output_job_t::kDone || (has_ended(job) && t_writing != job) || g_discarded)
      return true;

    // The first attempt fixes the name; retries keep it.
    if (!job->first_try)
      job->first_try = time(nullptr);

    struct tm local_time;
    bool      time_ok = localtime_r(&job->first_try, &local_time) != nullptr;

    job_output_name(output_name, sizeof(output_name), name, job->id,
                    time_ok ? &local_time : nullptr);

    if (create(output_name, &job->file) < 0)
      return false;

    job->users = 1;
    *fd        = job->file.fd;
    system     = job->system;
    output_final_path(&job->file, final_path, sizeof(final_path));
  }

  // ".tmp" is cut beforehand (library workaround: The log formatter knows no
  // "%.*s").
  if (system)
    papplLog(system, PAPPL_LOGLEVEL_INFO, "Saving print job to \"%s\".", final_path);

  return true;
}

void job_file_close(output_job_t *job)
{
  std::lock_guard<std::mutex> lock(g_mutex);
  auto                        entry = g_threads.find(pthread_self());

  job->users--;

  // The job-start step closing its device before any run wrote the job (the
  // system stops and the job goes back to pending): the job did not print
  // here, so its file, empty, is removed.
  if (job->stage == output_job_t::kStarted && entry != g_threads.end() &&
      job_for(entry->second.key, false) == job)
  {
    job->stage  = output_job_t::kEnded;
    job->failed = true;
    remember_ended(entry->second.key);
  }

  place_if_done(job);
}

void job_file_write_failed(output_job_t *job)
{
  std::lock_guard<std::mutex> lock(g_mutex);

  job->failed = true;
}

void job_file_discard_unfinished(void)
{
  std::lock_guard<std::mutex> lock(g_mutex);

  g_discarded = true;
  for (auto &entry : g_jobs)
  {
    output_job_t *job = entry.second;

    // The descriptor stays open for devices that still write; the name goes
    // now, and the failed job is never placed.
    output_file_discard(&job->file);
    job->failed = true;
    drop_keep(job);
  }
}

output_job_t *job_file_claim_writer(pappl_job_t *pjob, bool *seen, bool *result, int *document)
{
  JobKey                       key{papplPrinterGetSystem(papplJobGetPrinter(pjob)), papplJobGetID(pjob)};
  std::unique_lock<std::mutex> lock(g_mutex);
  output_job_t                 *job = job_for(key, false);

  *seen   = job != nullptr;
  *result = true;
  if (document)
    *document = -1;

  // Without the job's start event the library's device is all there is.
  if (!job)
    return nullptr;

  // Another run writes the job, or wrote it: end with its result once it is
  // done.
  if (job->stage == output_job_t::kWritten || is_writing(job))
  {
    job->waiters++;
    g_written.wait(lock, [job] { return !is_writing(job); });
    job->waiters--;
    *result = !job->failed;
    return nullptr;
  }

  // The job already ended: nothing is left to write.
  if (has_ended(job))
  {
    *result = !job->failed;
    return nullptr;
  }

  job->stage         = output_job_t::kWriting;
  job->writer_thread = pthread_self();

  // The writer reads the document through the link taken when the job
  // started: a run that ends the job meanwhile removes the job's own name.
  if (document && job->keep[0])
    *document = open(job->keep, O_RDONLY | O_CLOEXEC);

  return job;
}

pappl_device_t *job_file_open_writer(output_job_t *job, const char *device_uri, const char *name)
{
  t_writing = job;
  pappl_device_t *output = papplDeviceOpen(device_uri, name, papplLogDevice, job->system);
  t_writing = nullptr;

  if (!output)
  {
    std::lock_guard<std::mutex> lock(g_mutex);

    job->failed = true;
    writer_finished(job);
    drop_keep(job);
    place_if_done(job);
  }

  return output;
}

bool job_file_writer_done(output_job_t *job)
{
  std::lock_guard<std::mutex> lock(g_mutex);
  bool                        ok = !job->failed;

  writer_finished(job);
  drop_keep(job);
  place_if_done(job);
  return ok;
}
