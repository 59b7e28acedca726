# The rope view: one 121-node rope's two tubes, and a pass over eight such ropes.
add_executable(bench_rope_view ${CMAKE_CURRENT_LIST_DIR}/rope_view.cpp)
target_link_libraries(bench_rope_view PRIVATE veltrock_client benchmark::benchmark benchmark::benchmark_main)
