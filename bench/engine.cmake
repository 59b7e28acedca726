add_executable(bench_engine ${CMAKE_CURRENT_LIST_DIR}/engine.cpp)
target_link_libraries(bench_engine PRIVATE veltrock_engine benchmark::benchmark benchmark::benchmark_main)
