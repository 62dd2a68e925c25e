# The configure request's body and the HTTP front fed raw request bytes. The sources under test
# are compiled into each target so that libFuzzer's coverage instrumentation reaches them; the
# rest comes from the service library.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(service_dir ${CMAKE_SOURCE_DIR}/src/service)

  add_executable(fuzz_configure_body configure_body_fuzz.cpp
    ${service_dir}/configure.cpp ${service_dir}/json.cpp ${service_dir}/json_decode.cpp)
  target_compile_options(fuzz_configure_body PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_configure_body PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_configure_body PRIVATE velmora_service)

  # The front itself comes from its library, under ASan alone: clang 14 fails on its coroutines
  # with UBSan or coverage ("Cannot represent a difference across sections"), so coverage comes
  # from the request parsing and routing it calls.
  target_compile_options(velmora_front PRIVATE -fno-sanitize=undefined)
  add_executable(fuzz_http_front http_front_fuzz.cpp
    ${service_dir}/http.cpp ${service_dir}/local_only.cpp ${service_dir}/routes.cpp)
  target_compile_options(fuzz_http_front PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_http_front PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_http_front PRIVATE velmora_front)
endif()
