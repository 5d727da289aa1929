// The printer service: the local IPP printer "Send as Fax (Kolvane)".
#pragma once

// Runs the printer library's main loop in server mode until the server stops.
// Returns at once with 1 when the system cannot be set up.
int run_printer_service(void);
