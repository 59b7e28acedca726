add_executable(bench_math ${CMAKE_CURRENT_LIST_DIR}/math.cpp)
target_link_libraries(bench_math PRIVATE veltrock_sim benchmark::benchmark benchmark::benchmark_main)
