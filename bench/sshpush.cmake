# sshpush_bench: joining continued script lines and finding the first failure line on 1 MiB.
find_package(benchmark REQUIRED)
add_executable(sshpush_bench ${CMAKE_CURRENT_SOURCE_DIR}/sshpush_bench.cpp)
target_link_libraries(sshpush_bench PRIVATE velmora_sshpush benchmark::benchmark)
