# ExtractSetupURL on arbitrary text. The link finder's source is compiled into the target so that
# libFuzzer's coverage instrumentation reaches it.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(fuzz_setup_link setup_link_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/service/setup_link.cpp
                                 ${CMAKE_SOURCE_DIR}/src/service/http.cpp)
  target_include_directories(fuzz_setup_link PRIVATE ${CMAKE_BINARY_DIR}/src/service)
  target_compile_options(fuzz_setup_link PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_setup_link PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_setup_link PRIVATE PkgConfig::RE2 Boost::url)
endif()
