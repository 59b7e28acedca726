# One controls-pump cycle with 0, 1, 3 and 600 ticks due, and the real pump thread's cycle period.
add_executable(bench_controls_pump ${CMAKE_CURRENT_LIST_DIR}/controls_pump.cpp)
target_link_libraries(bench_controls_pump PRIVATE veltrock_client benchmark::benchmark
                      benchmark::benchmark_main)
