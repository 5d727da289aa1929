# Printer service: the driver grammar, and the service started for real on loopback.

# The service alone, without the desktop shell; tests start it as a child process.
add_executable(kp_printer_runner ${CMAKE_SOURCE_DIR}/tests/integration/printer_runner.cpp)
target_link_libraries(kp_printer_runner PRIVATE kp_printer)

# The driver grammar and the printer classes, against a real (idle) printer system.
add_executable(kp_pwgdrv_setup_test ${CMAKE_SOURCE_DIR}/tests/unit/pwgdrv_setup_test.cpp)
target_link_libraries(kp_pwgdrv_setup_test PRIVATE kp_printer kp_test_support GTest::gtest_main ZLIB::ZLIB)
gtest_discover_tests(kp_pwgdrv_setup_test PROPERTIES TIMEOUT 60)

# The service started for real on loopback and queried with libcups and ipptool.
add_executable(kp_printer_service_test ${CMAKE_SOURCE_DIR}/tests/integration/printer_service_test.cpp)
target_link_libraries(kp_printer_service_test PRIVATE kp_test_support GTest::gtest_main Cups::Cups)
target_compile_definitions(kp_printer_service_test PRIVATE
  KP_PRINTER_RUNNER="$<TARGET_FILE:kp_printer_runner>")
add_dependencies(kp_printer_service_test kp_printer_runner)
gtest_discover_tests(kp_printer_service_test
  PROPERTIES RESOURCE_LOCK ${KP_IPP_PORT_LOCK} TIMEOUT 600)
