add_executable(bench_client_frame ${CMAKE_CURRENT_LIST_DIR}/client_frame.cpp)
target_link_libraries(bench_client_frame PRIVATE veltrock_client benchmark::benchmark benchmark::benchmark_main)
