# Tests of the printed-file watcher, its file-event stream, and removal of printed files.

add_executable(kp_printed_files_test ${CMAKE_CURRENT_SOURCE_DIR}/unit/printed_files_test.cpp)
target_link_libraries(kp_printed_files_test PRIVATE kp_bridge_files kp_test_fakes kp_test_support GTest::gtest_main)
gtest_discover_tests(kp_printed_files_test TEST_PREFIX "files." PROPERTIES TIMEOUT 60)

add_executable(kp_inotify_stream_test ${CMAKE_CURRENT_SOURCE_DIR}/integration/inotify_stream_test.cpp)
target_link_libraries(kp_inotify_stream_test PRIVATE kp_platform_fsevents kp_test_fakes kp_test_support GTest::gtest_main)
target_include_directories(kp_inotify_stream_test PRIVATE ${CMAKE_SOURCE_DIR}/shell/platform)
gtest_discover_tests(kp_inotify_stream_test TEST_PREFIX "files." PROPERTIES TIMEOUT 120)

add_executable(kp_file_watcher_handler_test ${CMAKE_CURRENT_SOURCE_DIR}/unit/file_watcher_handler_test.cpp)
target_link_libraries(kp_file_watcher_handler_test PRIVATE kp_bridge_files kp_test_fakes kp_test_support GTest::gtest_main)
gtest_discover_tests(kp_file_watcher_handler_test TEST_PREFIX "files." PROPERTIES TIMEOUT 60)

add_executable(kp_file_watcher_integration_test ${CMAKE_CURRENT_SOURCE_DIR}/integration/file_watcher_integration_test.cpp)
target_link_libraries(kp_file_watcher_integration_test PRIVATE kp_bridge_files kp_platform_fsevents kp_test_fakes
  kp_test_support GTest::gtest_main)
target_include_directories(kp_file_watcher_integration_test PRIVATE ${CMAKE_SOURCE_DIR}/shell/platform)
gtest_discover_tests(kp_file_watcher_integration_test TEST_PREFIX "files." PROPERTIES TIMEOUT 120)

# The real program under Xvfb with a real print job; it starts the printer
# service, hence the port lock.
add_executable(kp_printed_files_e2e_test ${CMAKE_CURRENT_SOURCE_DIR}/e2e/printed_files_e2e_test.cpp)
target_link_libraries(kp_printed_files_e2e_test PRIVATE kp_e2e_harness GTest::gtest_main)
gtest_discover_tests(kp_printed_files_e2e_test
  TEST_PREFIX "e2e.files."
  DISCOVERY_MODE PRE_TEST
  PROPERTIES TIMEOUT 240 RESOURCE_LOCK ${KP_IPP_PORT_LOCK})
