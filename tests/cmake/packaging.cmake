# The installed bundle: the desktop entry names the installed program, and
# links reach it.
add_test(NAME kp_install_desktop_entry
  COMMAND ${CMAKE_COMMAND} -DKP_BUILD_DIR=${CMAKE_BINARY_DIR}
          -P ${CMAKE_SOURCE_DIR}/tests/packaging/install_test.cmake)
set_tests_properties(kp_install_desktop_entry PROPERTIES TIMEOUT 120)
