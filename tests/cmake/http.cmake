# Uploads and HTTP requests for the page: the libcurl URL session and the
# three handlers, against real HTTP servers on loopback and with fakes.

pkg_check_modules(KP_HTTP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_executable(kp_url_session_test integration/url_session_test.cpp)
target_include_directories(kp_url_session_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/integration)
target_link_libraries(kp_url_session_test PRIVATE kp_platform_curl PkgConfig::KP_HTTP_HTTPLIB GTest::gtest_main)
gtest_discover_tests(kp_url_session_test PROPERTIES TIMEOUT 120 DISCOVERY_TIMEOUT 30
  ENVIRONMENT "no_proxy=*;NO_PROXY=*")
