# Job road of the printer: driver job callbacks, the output device, and jobs
# printed through the real service on loopback.

add_executable(kp_printer_job_unit_test
  ${CMAKE_SOURCE_DIR}/tests/unit/pwgdrv_job_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/unit/output_device_test.cpp)
target_link_libraries(kp_printer_job_unit_test PRIVATE kp_printer GTest::gtest_main)
gtest_discover_tests(kp_printer_job_unit_test
  PROPERTIES TIMEOUT 60 ENVIRONMENT "TMPDIR=${CMAKE_CURRENT_BINARY_DIR}")
