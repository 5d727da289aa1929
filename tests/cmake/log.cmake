# Tests of the application log and version, plain script values, the UTF-8
# rules, the queues, the "log" message and the crash reporter.

add_executable(kp_applog_test unit/applog_test.cpp)
target_link_libraries(kp_applog_test PRIVATE kp_log kp_test_support GTest::gtest_main)
gtest_discover_tests(kp_applog_test PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 30)

add_executable(kp_app_version_test unit/app_version_test.cpp)
target_link_libraries(kp_app_version_test PRIVATE kp_version GTest::gtest_main)
# The test knows which version the build gave, to check the "unknown" rule.
target_compile_definitions(kp_app_version_test PRIVATE KP_TEST_SHORT_VERSION="${KOLVANE_SHORT_VERSION}")
gtest_discover_tests(kp_app_version_test PROPERTIES TIMEOUT 30 DISCOVERY_TIMEOUT 30)

add_executable(kp_script_value_test unit/script_value_test.cpp)
target_link_libraries(kp_script_value_test PRIVATE kp_platform_core GTest::gtest_main)
gtest_discover_tests(kp_script_value_test PROPERTIES TIMEOUT 30 DISCOVERY_TIMEOUT 30)

add_executable(kp_utf8_test unit/utf8_test.cpp)
target_link_libraries(kp_utf8_test PRIVATE kp_platform_core GTest::gtest_main)
gtest_discover_tests(kp_utf8_test PROPERTIES TIMEOUT 30 DISCOVERY_TIMEOUT 30)

add_executable(kp_text_limits_test unit/text_limits_test.cpp)
target_link_libraries(kp_text_limits_test PRIVATE kp_platform_core GTest::gtest_main)
gtest_discover_tests(kp_text_limits_test PROPERTIES TIMEOUT 30 DISCOVERY_TIMEOUT 30)

add_executable(kp_js_log_handler_test unit/js_log_handler_test.cpp)
target_link_libraries(kp_js_log_handler_test PRIVATE kp_bridge_log kp_test_fakes GTest::gtest_main)
gtest_discover_tests(kp_js_log_handler_test PROPERTIES TIMEOUT 30 DISCOVERY_TIMEOUT 30)

add_executable(kp_queues_test unit/queues_test.cpp)
target_link_libraries(kp_queues_test PRIVATE kp_platform_core GTest::gtest_main)
gtest_discover_tests(kp_queues_test PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 30)

# The crash reporter: a helper program that starts the reporter and crashes
# (or posts pending reports), and a real HTTP server on loopback.
add_executable(kp_crash_reporter_child integration/crash_reporter_child.cpp)
target_link_libraries(kp_crash_reporter_child PRIVATE kp_crash PkgConfig::WEBKIT)
add_executable(kp_crash_reporter_test integration/crash_reporter_test.cpp)
target_link_libraries(kp_crash_reporter_test PRIVATE kp_crash kp_test_support PkgConfig::HTTPLIB
  nlohmann_json::nlohmann_json GTest::gtest_main)
target_compile_definitions(kp_crash_reporter_test PRIVATE
  KP_CRASH_CHILD="$<TARGET_FILE:kp_crash_reporter_child>")
add_dependencies(kp_crash_reporter_test kp_crash_reporter_child)
gtest_discover_tests(kp_crash_reporter_test PROPERTIES TIMEOUT 120 DISCOVERY_TIMEOUT 30
  ENVIRONMENT "no_proxy=*;NO_PROXY=*")
