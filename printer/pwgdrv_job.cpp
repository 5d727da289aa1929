// Placeholder job callbacks until the job road is built.
#include "pwgdrv.h"

void pwgdrv_identify(pappl_printer_t *, pappl_identify_actions_t, const char *) {}
bool pwgdrv_print_file(pappl_job_t *, pappl_pr_options_t *, pappl_device_t *) { return false; }
bool pwgdrv_start_job(pappl_job_t *, pappl_pr_options_t *, pappl_device_t *) { return false; }
bool pwgdrv_start_page(pappl_job_t *, pappl_pr_options_t *, pappl_device_t *, unsigned) { return false; }
bool pwgdrv_write_line(pappl_job_t *, pappl_pr_options_t *, pappl_device_t *, unsigned,
                       const unsigned char *) { return false; }
bool pwgdrv_end_page(pappl_job_t *, pappl_pr_options_t *, pappl_device_t *, unsigned) { return false; }
bool pwgdrv_end_job(pappl_job_t *, pappl_pr_options_t *, pappl_device_t *) { return false; }
bool pwgdrv_status(pappl_printer_t *) { return true; }
const char *pwgdrv_test_page(pappl_printer_t *, char *, size_t) { return nullptr; }
