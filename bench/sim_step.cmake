add_executable(bench_sim_step ${CMAKE_CURRENT_LIST_DIR}/sim_step.cpp)
target_link_libraries(bench_sim_step PRIVATE veltrock_sim veltrock_sim_harness benchmark::benchmark benchmark::benchmark_main)
