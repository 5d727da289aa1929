# Desktop shell: page assembly and the page guard's rules, the main queue,
# script values from JavaScriptCore, and the real program end to end under Xvfb.

add_executable(kp_shell_unit_test
  ${CMAKE_SOURCE_DIR}/tests/unit/page_assembly_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/unit/page_guard_test.cpp)
target_link_libraries(kp_shell_unit_test PRIVATE kp_shell kp_test_support GTest::gtest_main)
gtest_discover_tests(kp_shell_unit_test PROPERTIES TIMEOUT 60)

# A JavaScriptCore context of its own needs no display; it has its own binary
# because a standalone context in the process keeps web views from loading.
add_executable(kp_shell_jsc_test ${CMAKE_SOURCE_DIR}/tests/unit/webkit_script_value_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/unit/shipped_page_test.cpp)
target_link_libraries(kp_shell_jsc_test PRIVATE kp_platform_gtk GTest::gtest_main)
target_compile_definitions(kp_shell_jsc_test PRIVATE KP_SHIPPED_PAGE="${CMAKE_SOURCE_DIR}/ui/index.html")
gtest_discover_tests(kp_shell_jsc_test PROPERTIES TIMEOUT 60)

# Needs a display: runs under a private Xvfb.
add_executable(kp_shell_gtk_test
  ${CMAKE_SOURCE_DIR}/tests/unit/gtk_main_queue_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/unit/webkit_page_view_test.cpp)
target_link_libraries(kp_shell_gtk_test PRIVATE kp_platform_gtk kp_test_support GTest::gtest)
add_test(NAME kp_shell_gtk_test
  COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/with-xvfb.sh $<TARGET_FILE:kp_shell_gtk_test>)
set_tests_properties(kp_shell_gtk_test PROPERTIES TIMEOUT 120
  ENVIRONMENT "GSETTINGS_BACKEND=memory;NO_AT_BRIDGE=1;GDK_BACKEND=x11;WEBKIT_DISABLE_COMPOSITING_MODE=1;LIBGL_ALWAYS_SOFTWARE=1")

add_executable(kp_shell_e2e_test ${CMAKE_SOURCE_DIR}/tests/e2e/shell_e2e_test.cpp)
target_link_libraries(kp_shell_e2e_test PRIVATE kp_e2e_harness PkgConfig::HTTPLIB
  GTest::gtest_main)
gtest_discover_tests(kp_shell_e2e_test
  PROPERTIES TIMEOUT 240 RESOURCE_LOCK ${KP_IPP_PORT_LOCK}
  DISCOVERY_TIMEOUT 30)

# What converting a hostile message body costs; prints figures, not a test.
#   ./bin/kp_script_value_bench [repetitions]
add_executable(kp_script_value_bench ${CMAKE_SOURCE_DIR}/tests/bench/script_value_bench.cpp)
target_link_libraries(kp_script_value_bench PRIVATE kp_platform_gtk)
