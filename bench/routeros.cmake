# routeros_bench: the API codec's encode and streaming decode, and script delivery over loopback.
find_package(benchmark REQUIRED)
add_executable(routeros_bench ${CMAKE_CURRENT_SOURCE_DIR}/routeros_bench.cpp)
target_link_libraries(routeros_bench PRIVATE velmora_routeros velmora_fake_api benchmark::benchmark)
