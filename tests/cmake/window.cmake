# Links, alerts and window messages: unit tests on fakes, GIO's URL opening
# against real desktop entries, and the real program under Xvfb.

add_executable(kp_window_unit_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/links_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/window_handlers_test.cpp)
target_link_libraries(kp_window_unit_tests PRIVATE kp_bridge_window kp_test_fakes kp_test_support GTest::gtest_main)
gtest_discover_tests(kp_window_unit_tests TEST_PREFIX "window." PROPERTIES TIMEOUT 60)

# Real GIO, each case in its own process with its own XDG tree and a private
# session bus.
add_executable(kp_gio_workspace_test ${CMAKE_CURRENT_SOURCE_DIR}/integration/gio_workspace_test.cpp)
target_link_libraries(kp_gio_workspace_test PRIVATE kp_platform_gio PkgConfig::GTK3 GTest::gtest_main)
find_program(KP_DBUS_RUN_SESSION dbus-run-session REQUIRED)
set_target_properties(kp_gio_workspace_test PROPERTIES
  CROSSCOMPILING_EMULATOR "${KP_DBUS_RUN_SESSION};--")
gtest_discover_tests(kp_gio_workspace_test
  TEST_PREFIX "gio."
  PROPERTIES TIMEOUT 60)

# One pixel of the test's X display, for the tests that look at the screen.
add_library(kp_screen_pixel STATIC ${CMAKE_CURRENT_SOURCE_DIR}/e2e/ScreenPixel.cpp)
target_include_directories(kp_screen_pixel PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
target_link_libraries(kp_screen_pixel PRIVATE X11::X11)

# The real program under Xvfb, through the end-to-end harness. Each case
# starts the printer service, hence the port lock.
add_executable(kp_window_e2e_test ${CMAKE_CURRENT_SOURCE_DIR}/e2e/window_e2e_test.cpp)
target_link_libraries(kp_window_e2e_test PRIVATE kp_e2e_harness kp_screen_pixel
  nlohmann_json::nlohmann_json GTest::gtest_main)
gtest_discover_tests(kp_window_e2e_test
  TEST_PREFIX "e2e.window."
  DISCOVERY_MODE PRE_TEST
  PROPERTIES TIMEOUT 180 RESOURCE_LOCK ${KP_IPP_PORT_LOCK})

# A hostile page and a hostile server against the real program.
add_executable(kp_hostile_page_e2e_test ${CMAKE_CURRENT_SOURCE_DIR}/e2e/hostile_page_e2e_test.cpp)
target_link_libraries(kp_hostile_page_e2e_test PRIVATE kp_e2e_harness kp_screen_pixel
  PkgConfig::HTTPLIB GTest::gtest_main)
gtest_discover_tests(kp_hostile_page_e2e_test
  TEST_PREFIX "e2e.hostile."
  DISCOVERY_MODE PRE_TEST
  PROPERTIES TIMEOUT 600 RESOURCE_LOCK ${KP_IPP_PORT_LOCK})

# Only the page's top frame reaches the bridge, bodies past the budget, the
# page's process ending, and alerts: the real program under Xvfb.
add_executable(kp_page_bridge_e2e_test ${CMAKE_CURRENT_SOURCE_DIR}/e2e/page_bridge_e2e_test.cpp)
target_link_libraries(kp_page_bridge_e2e_test PRIVATE kp_e2e_harness
  PkgConfig::HTTPLIB GTest::gtest_main)
gtest_discover_tests(kp_page_bridge_e2e_test
  TEST_PREFIX "e2e.bridge."
  DISCOVERY_MODE PRE_TEST
  PROPERTIES TIMEOUT 600 RESOURCE_LOCK ${KP_IPP_PORT_LOCK})

# How soon the window answers after large bodies and long alerts; prints
# figures, not a test.
#   unshare -n sh -c 'ip link set lo up; ./tests/bin/kp_bridge_body_bench [repetitions]'
add_executable(kp_bridge_body_bench ${CMAKE_SOURCE_DIR}/tests/bench/bridge_body_bench.cpp)
target_link_libraries(kp_bridge_body_bench PRIVATE kp_e2e_harness)
