# The printer as a desktop user and a LAN peer meet it, in namespaces of the
# test's own (root only; skipped otherwise).
pkg_check_modules(GTK3_UNIX_PRINT REQUIRED IMPORTED_TARGET gtk+-unix-print-3.0)
add_executable(kp_gtk_print_dialog ${CMAKE_SOURCE_DIR}/tests/integration/gtk_print_dialog.cpp)
target_link_libraries(kp_gtk_print_dialog PRIVATE PkgConfig::GTK3_UNIX_PRINT)

add_test(NAME kp_dnssd_namespace_test
  COMMAND ${CMAKE_SOURCE_DIR}/tests/integration/dnssd_namespace_test.sh
          $<TARGET_FILE:kp_printer_runner> $<TARGET_FILE:kp_gtk_print_dialog>)
set_tests_properties(kp_dnssd_namespace_test PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
