// The printer service: the local IPP printer "Send as Fax (Kolvane)".
#pragma once

#include <functional>
#include <string>

// Runs the printer library's main loop in server mode until the server stops.
// Returns at once with 1 when the system cannot be set up.
int run_printer_service(void);

// Who is told, once, that the printer could not start: with a sentence for
// the user that names the reason. It runs on the service's own thread (the
// caller of run_printer_service), either before run_printer_service returns
// 1 or while the service runs without its printer. Set it before the service
// starts.
void set_printer_start_failure_handler(std::function<void(const std::string &sentence)> handler);
