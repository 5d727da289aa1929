# The road of a print job end to end: faults of the printer service, the whole
# road through the real program, and load. Every test here starts the service,
# hence the port lock.

# Faults at the printer service alone (kp_printer_runner as a child process).
add_executable(kp_road_faults_test ${CMAKE_SOURCE_DIR}/tests/e2e/road_faults_test.cpp)
target_link_libraries(kp_road_faults_test PRIVATE Cups::Cups Threads::Threads GTest::gtest_main)
target_compile_definitions(kp_road_faults_test PRIVATE
  KP_PRINTER_RUNNER="$<TARGET_FILE:kp_printer_runner>")
add_dependencies(kp_road_faults_test kp_printer_runner)
gtest_discover_tests(kp_road_faults_test
  TEST_PREFIX "road."
  PROPERTIES TIMEOUT 180 RESOURCE_LOCK ${KP_IPP_PORT_LOCK})
