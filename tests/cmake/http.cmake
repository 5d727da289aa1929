# Uploads and HTTP requests for the page: the libcurl URL session and the
# three handlers, against real HTTP servers on loopback and with fakes.

add_executable(kp_url_session_test integration/url_session_test.cpp)
# ZLIB: compressed answers from the loopback servers.
target_link_libraries(kp_url_session_test PRIVATE kp_platform_curl kp_test_support PkgConfig::HTTPLIB ZLIB::ZLIB
  GTest::gtest_main)
gtest_discover_tests(kp_url_session_test PROPERTIES TIMEOUT 120 DISCOVERY_TIMEOUT 30
  ENVIRONMENT "no_proxy=*;NO_PROXY=*")

add_executable(kp_http_handlers_test unit/http_handlers_test.cpp)
target_link_libraries(kp_http_handlers_test PRIVATE kp_bridge_http kp_test_fakes kp_test_support
  nlohmann_json::nlohmann_json GTest::gtest_main)
gtest_discover_tests(kp_http_handlers_test PROPERTIES TIMEOUT 120 DISCOVERY_TIMEOUT 30)

# The three handlers over the real session, against a loopback server. One
# case uploads a 150 MiB (sparse) file: about 300 MiB of memory for a moment.
add_executable(kp_http_bridge_test integration/upload_test.cpp integration/http_messages_test.cpp)
target_link_libraries(kp_http_bridge_test PRIVATE kp_bridge_http kp_platform_curl kp_test_fakes kp_test_support
  PkgConfig::HTTPLIB ZLIB::ZLIB nlohmann_json::nlohmann_json GTest::gtest_main)
gtest_discover_tests(kp_http_bridge_test PROPERTIES TIMEOUT 180 DISCOVERY_TIMEOUT 30
  ENVIRONMENT "no_proxy=*;NO_PROXY=*")

# A bounded random-input run over the three message parsers.
add_executable(kp_http_fuzz_test unit/http_fuzz_test.cpp)
target_include_directories(kp_http_fuzz_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
target_link_libraries(kp_http_fuzz_test PRIVATE kp_bridge_http kp_test_fakes kp_test_support
  nlohmann_json::nlohmann_json GTest::gtest_main)
gtest_discover_tests(kp_http_fuzz_test PROPERTIES TIMEOUT 300 DISCOVERY_TIMEOUT 30)

# The same step under libFuzzer, when the compiler is Clang:
#   cmake -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
#         -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined ...
#   cmake --build . --target kp_http_messages_fuzzer
#   ./tests/bin/kp_http_messages_fuzzer -max_total_time=60
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(kp_http_messages_fuzzer fuzz/http_messages_fuzzer.cpp)
  target_include_directories(kp_http_messages_fuzzer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  target_compile_options(kp_http_messages_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(kp_http_messages_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(kp_http_messages_fuzzer PRIVATE kp_bridge_http kp_test_fakes)
  set_target_properties(kp_http_messages_fuzzer PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()

# Benchmark, not a test: upload time and peak memory beside `curl -F`.
#   ./tests/bin/kp_upload_bench [repetitions]
add_executable(kp_upload_bench bench/upload_bench.cpp)
target_link_libraries(kp_upload_bench PRIVATE kp_bridge_http kp_platform_curl kp_test_support PkgConfig::HTTPLIB
  ZLIB::ZLIB nlohmann_json::nlohmann_json)

# Benchmark, not a test: gzip "httpGet" answers, reply time and peak memory.
#   ./tests/bin/kp_http_answer_bench [repetitions] [decoded MiB ...]
add_executable(kp_http_answer_bench bench/http_answer_bench.cpp)
target_link_libraries(kp_http_answer_bench PRIVATE kp_bridge_http kp_platform_curl kp_test_support
  PkgConfig::HTTPLIB ZLIB::ZLIB nlohmann_json::nlohmann_json)

# The real program under Xvfb (it starts the printer too, hence the lock).
add_executable(kp_http_bridge_e2e_test e2e/http_bridge_e2e_test.cpp)
target_link_libraries(kp_http_bridge_e2e_test PRIVATE kp_e2e_harness PkgConfig::HTTPLIB
  nlohmann_json::nlohmann_json GTest::gtest_main)
gtest_discover_tests(kp_http_bridge_e2e_test PROPERTIES TIMEOUT 240 RESOURCE_LOCK ${KP_IPP_PORT_LOCK}
  DISCOVERY_TIMEOUT 30)
