add_executable(bench_join ${CMAKE_CURRENT_LIST_DIR}/join.cpp)
target_link_libraries(bench_join PRIVATE veltrock_client benchmark::benchmark benchmark::benchmark_main)
