# Foliage cells on the generated mountain without a GPU: single cells by site, still and walking
# frames, a far jump and the first fill on one core and pooled.
#   build/bench/bench_foliage
add_executable(bench_foliage ${CMAKE_CURRENT_LIST_DIR}/foliage.cpp)
target_link_libraries(bench_foliage PRIVATE veltrock_client benchmark::benchmark
                                            benchmark::benchmark_main)
