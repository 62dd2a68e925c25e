# configure_client_bench: the plain client (the same download and API delivery, no HTTP front)
# that bench/configure weighs the helper's configure request against.
add_executable(configure_client_bench ${CMAKE_CURRENT_SOURCE_DIR}/configure_client.cpp)
target_link_libraries(configure_client_bench PRIVATE velmora_service)
