# MNDP datagram decoder. The decoder's source is compiled into the target so that libFuzzer's
# coverage instrumentation reaches it.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(fuzz_mndp_parse mndp_parse_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/mndp/parse.cpp)
  target_compile_options(fuzz_mndp_parse PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_mndp_parse PRIVATE -fsanitize=fuzzer)
endif()
