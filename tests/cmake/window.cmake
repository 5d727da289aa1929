# Links, alerts and window messages: unit tests on fakes, GIO's URL opening
# against real desktop entries, and the real program under Xvfb.

add_executable(kp_window_unit_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/links_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/window_handlers_test.cpp)
target_link_libraries(kp_window_unit_tests PRIVATE kp_bridge_window kp_test_fakes GTest::gtest_main)
gtest_discover_tests(kp_window_unit_tests PROPERTIES TIMEOUT 60)
