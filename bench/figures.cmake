# The figures: one frame of posing 16 climbers on ropes by a wall, 8 of them drawing strands.
add_executable(bench_figures ${CMAKE_CURRENT_LIST_DIR}/figures.cpp)
target_link_libraries(bench_figures PRIVATE veltrock_client benchmark::benchmark benchmark::benchmark_main)
