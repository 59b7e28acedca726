add_executable(bench_mountain ${CMAKE_CURRENT_LIST_DIR}/mountain.cpp)
target_link_libraries(bench_mountain PRIVATE veltrock_sim benchmark::benchmark benchmark::benchmark_main)
