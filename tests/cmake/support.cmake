# Helpers shared by the test areas (tests/support): headers, and the
# end-to-end harness, which runs the real program under a private Xvfb and
# D-Bus bus. Tests that use the harness start the printer too, so they take
# KP_IPP_PORT_LOCK.
add_library(kp_test_support INTERFACE)
target_include_directories(kp_test_support INTERFACE ${CMAKE_SOURCE_DIR}/tests/support)

add_library(kp_e2e_harness STATIC ${CMAKE_SOURCE_DIR}/tests/support/AppHarness.cpp)
target_compile_definitions(kp_e2e_harness PRIVATE
  KP_E2E_PROGRAM="$<TARGET_FILE:kolvane-print>"
  KP_E2E_SHARE_DIR="${KOLVANE_SHARE_DIR}")
target_link_libraries(kp_e2e_harness PUBLIC kp_test_support Threads::Threads PRIVATE X11::X11)
# A test linking the harness needs the program and its resources built.
add_dependencies(kp_e2e_harness kolvane-print kolvane_resources)
