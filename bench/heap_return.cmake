add_executable(bench_heap_return ${CMAKE_CURRENT_LIST_DIR}/heap_return.cpp)
target_link_libraries(bench_heap_return PRIVATE veltrock_client benchmark::benchmark benchmark::benchmark_main)
