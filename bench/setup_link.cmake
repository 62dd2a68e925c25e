# setup_link_bench: finding the setup link in long pasted text full of near misses.
find_package(benchmark REQUIRED)
add_executable(setup_link_bench ${CMAKE_CURRENT_SOURCE_DIR}/setup_link_bench.cpp)
target_link_libraries(setup_link_bench PRIVATE velmora_service benchmark::benchmark)
