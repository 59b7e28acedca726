add_executable(bench_replay_parse ${CMAKE_CURRENT_LIST_DIR}/replay_parse.cpp)
target_link_libraries(bench_replay_parse PRIVATE veltrock_client benchmark::benchmark benchmark::benchmark_main)
