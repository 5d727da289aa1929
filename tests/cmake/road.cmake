# The road of a print job end to end: faults of the printer service, the whole
# road through the real program, and load. Every test here starts the service,
# hence the port lock.

# Faults at the printer service alone (kp_printer_runner as a child process).
add_executable(kp_road_faults_test ${CMAKE_SOURCE_DIR}/tests/e2e/road_faults_test.cpp)
target_link_libraries(kp_road_faults_test PRIVATE kp_test_support Cups::Cups Threads::Threads GTest::gtest_main)
target_compile_definitions(kp_road_faults_test PRIVATE
  KP_PRINTER_RUNNER="$<TARGET_FILE:kp_printer_runner>")
add_dependencies(kp_road_faults_test kp_printer_runner)
gtest_discover_tests(kp_road_faults_test
  TEST_PREFIX "road."
  PROPERTIES TIMEOUT 180 RESOURCE_LOCK ${KP_IPP_PORT_LOCK})

# The whole road through the real program under Xvfb (the e2e harness), with
# ipptool, CUPS's lp through a private cupsd, and a loopback fax service.
# Temporary folders (the program's run folder among them) go below the
# build tree, away from whatever cleans the system's temporary folder.
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/road-tmp)
add_executable(kp_road_test ${CMAKE_SOURCE_DIR}/tests/e2e/road_test.cpp)
target_link_libraries(kp_road_test PRIVATE kp_e2e_harness PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Cups::Cups
  Threads::Threads GTest::gtest_main)
target_compile_definitions(kp_road_test PRIVATE
  KP_ROAD_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/e2e/road_data")
gtest_discover_tests(kp_road_test
  TEST_PREFIX "road."
  PROPERTIES TIMEOUT 180 RESOURCE_LOCK ${KP_IPP_PORT_LOCK}
    ENVIRONMENT "TMPDIR=${CMAKE_CURRENT_BINARY_DIR}/road-tmp")

# Benchmark of print-to-page latency and start-up (not a test; run by hand).
add_executable(kp_latency_bench ${CMAKE_SOURCE_DIR}/tests/bench/latency_bench.cpp)
target_link_libraries(kp_latency_bench PRIVATE kp_e2e_harness Cups::Cups Threads::Threads)

# The real program killed with SIGKILL during a job and started again on the
# same folders (the e2e harness's kill and restart).
add_executable(kp_road_restart_test ${CMAKE_SOURCE_DIR}/tests/e2e/road_restart_test.cpp)
target_link_libraries(kp_road_restart_test PRIVATE kp_e2e_harness Cups::Cups Threads::Threads
  GTest::gtest_main)
gtest_discover_tests(kp_road_restart_test
  TEST_PREFIX "road."
  PROPERTIES TIMEOUT 300 RESOURCE_LOCK ${KP_IPP_PORT_LOCK}
    ENVIRONMENT "TMPDIR=${CMAKE_CURRENT_BINARY_DIR}/road-tmp")
