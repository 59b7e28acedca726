add_executable(bench_terrain ${CMAKE_CURRENT_LIST_DIR}/terrain.cpp)
target_link_libraries(bench_terrain PRIVATE veltrock_sim benchmark::benchmark benchmark::benchmark_main)
