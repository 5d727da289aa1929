# The installed bundle: the desktop entry names the installed program.
add_test(NAME kp_install_desktop_entry
  COMMAND ${CMAKE_COMMAND} -DKP_BUILD_DIR=${CMAKE_BINARY_DIR}
          -DKP_SCRATCH=${CMAKE_CURRENT_BINARY_DIR}/install-test
          -P ${CMAKE_SOURCE_DIR}/tests/packaging/install_test.cmake)
set_tests_properties(kp_install_desktop_entry PROPERTIES TIMEOUT 120)
