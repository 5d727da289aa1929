// The PWG driver: set-up and the job callbacks placed in its driver record.
#pragma once

#include <pappl/pappl.h>

// Set-up (pwgdrv_setup.cpp).
bool pwgdrv_setup(pappl_system_t *system, const char *driver_name, const char *device_uri,
                  const char *device_id, pappl_pr_driver_data_t *driver_data, ipp_t **driver_attrs,
                  void *data);

// Job callbacks (pwgdrv_job.cpp).
void pwgdrv_identify(pappl_printer_t *printer, pappl_identify_actions_t actions, const char *message);
// Sends the job's file to the device unchanged, after failing a PDF that lacks its end marker;
// when no output device comes back, returns the result it was given.
bool pwgdrv_print_file(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device);
// Starts a raster run whose record lives in a thread-local slot, so the page, line and end calls
// for it must come on this same thread.
bool pwgdrv_start_job(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device);
bool pwgdrv_start_page(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device,
                       unsigned page);
bool pwgdrv_write_line(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device,
                       unsigned y, const unsigned char *line);
// Fails a page written short of its header's height; otherwise spends the page's ink on the five
// simulated supplies.
bool pwgdrv_end_page(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device,
                     unsigned page);
bool pwgdrv_end_job(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device);
// Gives a common-class printer with no supplies the five simulated ones; always true.
bool pwgdrv_status(pappl_printer_t *printer);
const char *pwgdrv_test_page(pappl_printer_t *printer, char *buffer, size_t bufsize);
