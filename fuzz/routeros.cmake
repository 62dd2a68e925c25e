# API codec and streaming sentence reader. Their sources are compiled into the target so that
# libFuzzer's coverage instrumentation reaches them.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(fuzz_routeros_codec routeros_codec_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/src/routeros/codec.cpp ${CMAKE_SOURCE_DIR}/src/routeros/sentence_reader.cpp)
  target_compile_options(fuzz_routeros_codec PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_routeros_codec PRIVATE -fsanitize=fuzzer)
endif()
