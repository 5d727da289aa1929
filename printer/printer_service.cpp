// The printer service: the main loop and the callbacks that configure the local IPP printer.
#include "printer_service.h"

#include "dnssd_publisher.h"
#include "home_folder.h"
#include "image_filter.h"
#include "ipp_guard.h"
#include "output_device.h"
#include "pwgdrv.h"
#include "raw_listener.h"
#include "job_file.h"
#include "service_startup.h"
#include "service_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#ifndef KOLVANE_SUPPORT_EMAIL
#  define KOLVANE_SUPPORT_EMAIL "support@marsolt.example"
#endif

namespace {

constexpr const char *kPrinterName    = "Send as Fax (Kolvane)";
constexpr const char *kVersion        = "1.0";
constexpr const char *kFooter         = "Kolvane Plexward. Documents are saved to the output folder.";
constexpr const char *kDriverName     = "pwg_common-300dpi-600dpi-srgb_8";
constexpr int         kIppPort        = 8631;
constexpr const char *kDnssdSubtypes  = "_print,_universal";
constexpr const char *kDeviceId       = "MFG:Kolvane;MDL:Plexward;";
constexpr const char *kOrganization   = "Marsolt";

// Multi-queue; no web interface, TLS left on; no raw-socket listener of the
// library's (library workaround: Raw-socket listener on every interface):
// raw_listener serves port 9100 on loopback.
constexpr pappl_soptions_t kSystemOptions = PAPPL_SOPTIONS_MULTI_QUEUE;
constexpr int kRawPort        = 9100;
constexpr int kRawIdleSeconds = 60;
// Library workaround: The system is freed under closing connections.
constexpr useconds_t kClosingClientsGrace = 500000;
// How long a quit waits for the main loop to end (library workaround: A quit
// waits up to a minute).
constexpr auto kStopWait = std::chrono::seconds(3);

// The data string the main loop and the driver registration hand back to us.
char gDataString[] = "kolvane";

// The main loop's argument vector: the base name that names the library's
// options, state and socket files, then the "server" sub-command.
char  gBaseName[]   = "Send as Fax (Kolvane)";
char  gSubcommand[] = "server";
char *gServerArgv[] = {gBaseName, gSubcommand, nullptr};

pappl_pr_driver_t gPrinterDrivers[] = {
  {kDriverName, "Kolvane Plexward", /*device_id*/ nullptr, /*extension*/ nullptr},
};

const pappl_contact_t kPrinterContact = {"Kolvane", KOLVANE_SUPPORT_EMAIL, ""};

char gOutputDirectory[1024];

// The one device a printer may have: the output folder's, once built.
char gDeviceUri[1024];

// The service's life, for the stop at quit; guarded by gLifeMutex.
std::mutex              gLifeMutex;
std::condition_variable gLifeChanged;
bool                    gStarted = false;      // run_printer_service was entered ...
bool                    gEnded   = false;      // ... and is done
pappl_printer_t        *gPrinter = nullptr;    // Ours, until the library deletes it

// Why this start failed, for the user; told once.
std::function<void(const std::string &)> gStartFailureHandler;
std::string gStartFailure;
std::once_flag gStartFailureTold;

void note_start_failure(const char *reason, ...) {
  if (!gStartFailure.empty())
    return;  // the first reason is the one that ended the start
  char text[2048];
  va_list ap;
  va_start(ap, reason);
  vsnprintf(text, sizeof(text), reason, ap);
  va_end(ap);
  gStartFailure = std::string("The printer \xE2\x80\x9C") + kPrinterName + "\xE2\x80\x9D could not start: " + text;
}

void tell_start_failure() {
  if (gStartFailure.empty())
    note_start_failure("its printer system could not be created.");
  std::call_once(gStartFailureTold, [] {
    if (gStartFailureHandler)
      gStartFailureHandler(gStartFailure);
  });
}

pappl_loglevel_t log_level_from(const char *value) {
  if (!value)
    return PAPPL_LOGLEVEL_WARN;
  if (!strcmp(value, "error"))
    return PAPPL_LOGLEVEL_ERROR;
  if (!strcmp(value, "info"))
    return PAPPL_LOGLEVEL_INFO;
  if (!strcmp(value, "debug"))
    return PAPPL_LOGLEVEL_DEBUG;
  return PAPPL_LOGLEVEL_WARN;
}

// "Library/Application Support" always exists in a macOS home folder but not
// in a Linux one; make it so, or the default output folder could never be
// created (only its last component is).
void make_application_support(const char *home) {
  char path[1024];

  snprintf(path, sizeof(path), "%s/Library", home);
  mkdir(path, 0777);
  snprintf(path, sizeof(path), "%s/Library/Application Support", home);
  mkdir(path, 0777);
}

bool printer_status_cb(pappl_printer_t *printer) {
  papplPrinterSetReasons(printer, PAPPL_PREASON_NONE,
                         PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_MEDIA_LOW |
                             PAPPL_PREASON_MEDIA_NEEDED);
  return true;
}

// The library deletes the printer before it frees the system: our listener and
// publisher stop here, while the system they log to still exists. Then a pause
// for connections still closing (library workaround: The system is freed under
// closing connections).
void printer_delete_cb(pappl_printer_t *printer, pappl_pr_driver_data_t *data) {
  (void)data;
  {
    std::lock_guard<std::mutex> lock(gLifeMutex);
    if (gPrinter == printer)
      gPrinter = nullptr;
  }
  raw_listener_stop();
  dnssd_publisher_stop();
  usleep(kClosingClientsGrace);
}

bool printer_driver_cb(pappl_system_t *system, const char *driver_name, const char *device_uri,
                       const char *device_id, pappl_pr_driver_data_t *driver_data,
                       ipp_t **driver_attrs, void *data) {
  (void)data;

  // The state file of an earlier run may bring back printers with other devices.
  if (strcmp(device_uri, gDeviceUri)) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Refusing a printer on device '%s'.", device_uri);
    return false;
  }

  if (!pwgdrv_setup(system, driver_name, device_uri, device_id, driver_data, driver_attrs,
                    gDataString))
    return false;

  // PDF is handed to the print-file callback unchanged.
  driver_data->format    = "application/pdf";
  driver_data->status_cb = printer_status_cb;
  driver_data->delete_cb = printer_delete_cb;
  return true;
}

// The printer of our name that the state file brought back, if any.
pappl_printer_t *saved_printer(pappl_system_t *system) {
  pappl_printer_t *found = nullptr;
  papplSystemIteratePrinters(
      system,
      [](pappl_printer_t *printer, void *data) {
        if (!strcmp(papplPrinterGetName(printer), kPrinterName))
          *static_cast<pappl_printer_t **>(data) = printer;
      },
      &found);
  return found;
}

// A job that is still active when the quit gives up waiting.
void note_dropped(pappl_job_t *job, void *data) {
  const char *name = papplJobGetName(job);
  static_cast<std::vector<dropped_print_job> *>(data)->push_back(
      {papplJobGetID(job), name ? name : "",
       ippEnumString("job-state", static_cast<int>(papplJobGetState(job)))});
}

pappl_system_t *printer_system_cb(int num_options, cups_option_t *options, void *data) {
  (void)num_options;
  (void)options;
  (void)data;

  pappl_contact_t contact = kPrinterContact;

  // Log destination: "-" standard error, "syslog", or a file (even an empty name).
  const char *log_file = getenv("KOLVANE_LOG_FILE");
  if (!log_file)
    log_file = "-";

  // A spool folder of this run's own, removed when the main loop returns.
  if (!spool_prepare()) {
    note_start_failure("its temporary folder could not be created (%s).", strerror(errno));
    return nullptr;
  }

  pappl_system_t *system = papplSystemCreate(kSystemOptions, kPrinterName, kIppPort, kDnssdSubtypes,
                                             spool_directory(), log_file,
                                             log_level_from(getenv("KOLVANE_LOG_LEVEL")),
                                             /*auth_service*/ nullptr, /*tls_only*/ false);
  if (!system)
    return nullptr;

  // Our output device must be in place before anything looks at device schemes.
  job_file_watch_jobs(system);
  output_device_add_scheme();
  image_filters_add(system, /*printer_format*/ "application/pdf");
  ipp_guard_install(system, gBaseName);

  if (!add_loopback_listeners(system)) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Failed to add TCP listeners on port %d.", kIppPort);
    note_start_failure("port %d is in use by another program or user.", kIppPort);
    papplSystemDelete(system);
    return nullptr;
  }

  papplSystemSetPrinterDrivers(system, 1, gPrinterDrivers, /*autoadd_cb*/ nullptr,
                               /*create_cb*/ nullptr, printer_driver_cb, gDataString);

  // Output folder: KOLVANE_OUTPUT_DIR, else under the home folder (the
  // window's rule), else relative to the current directory; resolved, and its
  // last component created when missing.
  const char *path = getenv("KOLVANE_OUTPUT_DIR");
  if (!path || !*path) {
    const std::string home = home_folder();
    if (!home.empty()) {
      snprintf(gOutputDirectory, sizeof(gOutputDirectory),
               "%s/Library/Application Support/KolvanePrint", home.c_str());
      make_application_support(home.c_str());
    } else
      papplCopyString(gOutputDirectory, "KolvanePrint", sizeof(gOutputDirectory));
    path = gOutputDirectory;
  }

  // realpath() writes up to PATH_MAX bytes, whatever the path's length.
  char resolved[PATH_MAX];
  bool created = false;
  if (!realpath(path, resolved)) {
    created = mkdir(path, 0777) == 0;
    if (!created && errno != EEXIST) {
      note_start_failure("its output folder \xE2\x80\x9C%s\xE2\x80\x9D cannot be created (%s).", path,
                         strerror(errno));
      papplLog(system, PAPPL_LOGLEVEL_ERROR, "Cannot create output directory '%s': %s", path,
               strerror(errno));
      papplSystemDelete(system);
      return nullptr;
    }

    if (!realpath(path, resolved))
      papplCopyString(resolved, path, 1024);
  }

  if (!make_output_device_uri(system, path, resolved, gDeviceUri, sizeof(gDeviceUri))) {
    note_start_failure("its output folder \xE2\x80\x9C%s\xE2\x80\x9D cannot be used.", path);
    if (created)
      rmdir(path);
    papplSystemDelete(system);
    return nullptr;
  }

  output_device_set_folder(resolved);

  // The state file brings the printer back (its job numbers go on), unless it
  // names another device; settings it holds give way to these.
  service_state_load(system, gBaseName);
  papplSystemSetContact(system, &contact);
  // No DNS-SD of the library's (library workaround: DNS-SD on every interface).
  papplSystemSetDNSSDName(system, /*value*/ nullptr);

  pappl_printer_t *printer = saved_printer(system);
  if (printer && papplPrinterGetState(printer) == IPP_PSTATE_STOPPED)
    papplPrinterResume(printer);  // saved while a device open failed: it comes back paused
  if (!printer)
    printer = papplPrinterCreate(system, /*printer_id*/ 0, kPrinterName, kDriverName, kDeviceId,
                                 gDeviceUri);
  if (printer) {
    {
      std::lock_guard<std::mutex> lock(gLifeMutex);
      gPrinter = printer;
    }
    papplPrinterSetDNSSDName(printer, /*value*/ nullptr);
    papplPrinterSetOrganization(printer, kOrganization);

    // The printer's IPP resource: its web path below "/ipp/print" on a multi-queue system.
    char path[256], resource[300];
    snprintf(resource, sizeof(resource), "/ipp/print%s",
             papplPrinterGetPath(printer, /*subpath*/ nullptr, path, sizeof(path)));
    dnssd_publisher_start(system, printer, resource, kIppPort);
    raw_listener_start(system, resource, kIppPort, kRawPort, kRawIdleSeconds);
  } else {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Failed to create printer '%s'.", kPrinterName);
    // The system goes on without a printer: nothing prints until the next start.
    note_start_failure("the printer could not be created.");
    tell_start_failure();
  }

  service_state_save(system);
  return system;
}

}  // namespace

int run_printer_service(void) {
  {
    std::lock_guard<std::mutex> lock(gLifeMutex);
    gStarted = true;
  }
  const int status = papplMainloop(2, gServerArgv, kVersion, kFooter, 1, gPrinterDrivers,
                                   /*autoadd_cb*/ nullptr, printer_driver_cb, /*subcmd_name*/ nullptr,
                                   /*subcmd_cb*/ nullptr, printer_system_cb, /*usage_cb*/ nullptr,
                                   gDataString);
  if (status != 0)
    tell_start_failure();
  raw_listener_stop();
  dnssd_publisher_stop();
  spool_remove();  // documents of jobs that never ended go too
  {
    std::lock_guard<std::mutex> lock(gLifeMutex);
    gEnded   = true;
    gPrinter = nullptr;
  }
  gLifeChanged.notify_all();
  return status;
}

std::vector<dropped_print_job> stop_printer_service(void) {
  std::vector<dropped_print_job> dropped;
  std::unique_lock<std::mutex>   lock(gLifeMutex);
  if (!gStarted)
    return dropped;

  papplMainloopShutdown();
  if (!gLifeChanged.wait_for(lock, kStopWait, [] { return gEnded; }) && gPrinter) {
    papplPrinterIterateActiveJobs(gPrinter, note_dropped, &dropped, /*first*/ 1, /*limit*/ 0);
    service_state_freeze(kPrinterName, papplPrinterGetNextJobID(gPrinter));
  }
  lock.unlock();

  // What the run leaves, whether the library stopped or still runs.
  job_file_discard_unfinished();
  spool_remove();
  ipp_guard_release_control_socket();
  return dropped;
}

void set_printer_start_failure_handler(std::function<void(const std::string &sentence)> handler) {
  gStartFailureHandler = std::move(handler);
}
