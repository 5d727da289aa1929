# Job road of the printer: driver job callbacks, the output device, and jobs
# printed through the real service on loopback.

add_executable(kp_printer_job_unit_test
  ${CMAKE_SOURCE_DIR}/tests/unit/pwgdrv_job_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/unit/pwgdrv_printer_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/unit/output_device_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/unit/image_filter_test.cpp)
target_link_libraries(kp_printer_job_unit_test PRIVATE kp_printer kp_test_support GTest::gtest_main
  PNG::PNG JPEG::JPEG)
gtest_discover_tests(kp_printer_job_unit_test
  PROPERTIES TIMEOUT 60 ENVIRONMENT "TMPDIR=${CMAKE_CURRENT_BINARY_DIR}")

# Jobs through the real service (kp_printer_runner, a child process per test)
# and libcups on loopback; the service's port is fixed, hence the lock.
add_executable(kp_print_job_test ${CMAKE_SOURCE_DIR}/tests/integration/print_job_test.cpp)
target_link_libraries(kp_print_job_test PRIVATE kp_test_support Cups::Cups Threads::Threads GTest::gtest_main)
target_compile_definitions(kp_print_job_test PRIVATE
  KP_PRINTER_RUNNER="$<TARGET_FILE:kp_printer_runner>"
  KP_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/integration/data")
add_dependencies(kp_print_job_test kp_printer_runner)
gtest_discover_tests(kp_print_job_test
  PROPERTIES TIMEOUT 180 RESOURCE_LOCK ${KP_IPP_PORT_LOCK})

# Damaged and cut-off documents and image jobs side by side, through the real
# service on loopback.
add_executable(kp_damaged_job_test ${CMAKE_SOURCE_DIR}/tests/integration/damaged_job_test.cpp)
target_link_libraries(kp_damaged_job_test PRIVATE kp_test_support Cups::Cups Threads::Threads GTest::gtest_main
  PNG::PNG JPEG::JPEG)
target_compile_definitions(kp_damaged_job_test PRIVATE
  KP_PRINTER_RUNNER="$<TARGET_FILE:kp_printer_runner>")
add_dependencies(kp_damaged_job_test kp_printer_runner)
gtest_discover_tests(kp_damaged_job_test
  PROPERTIES TIMEOUT 300 RESOURCE_LOCK ${KP_IPP_PORT_LOCK})
