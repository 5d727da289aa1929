// The printer service: the local IPP printer "Send as Fax (Kolvane)".
#pragma once

#include <functional>
#include <string>
#include <vector>

// Runs the printer library's main loop in server mode until the server stops.
// Returns at once with 1 when the system cannot be set up.
int run_printer_service(void);

// A job that a stop dropped: its number, name and IPP job state keyword.
struct dropped_print_job {
  int         id;
  std::string name;
  std::string state;
};

// Ends the service at quit, on any thread but the service's own. Asks the main
// loop to stop and waits a few seconds at most for it; jobs still active then
// (held, pending, being received or printed) are dropped and returned. Then
// removes what this run leaves: the temporary file of every job cut short,
// the spool folder and the control socket. The process is to end right after,
// since the library may still run. Does nothing when the service never started.
std::vector<dropped_print_job> stop_printer_service(void);

// Who is told, once, that the printer could not start: with a sentence for
// the user that names the reason. It runs on the service's own thread (the
// caller of run_printer_service), either before run_printer_service returns
// 1 or while the service runs without its printer. Set it before the service
// starts.
void set_printer_start_failure_handler(std::function<void(const std::string &sentence)> handler);
