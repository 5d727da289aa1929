// Process entry: for now the printer service in the foreground.
#include "printer_service.h"

int main() { return run_printer_service(); }
