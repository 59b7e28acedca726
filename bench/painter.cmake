# The texture painter: mip chains, a height sign and the two noises over a 512 x 512 texture.
add_executable(bench_painter ${CMAKE_CURRENT_LIST_DIR}/painter.cpp)
target_link_libraries(bench_painter PRIVATE veltrock_client benchmark::benchmark
                                            benchmark::benchmark_main)
