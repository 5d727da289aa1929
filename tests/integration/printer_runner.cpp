// Starts the printer service alone, for tests that need a running printer.
#include "printer_service.h"

int main() {
  return run_printer_service();
}
