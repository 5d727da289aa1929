// Placeholder; filled in by its own change.
#include "printer_service.h"
int run_printer_service(void) { return 1; }
