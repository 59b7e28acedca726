# The world view: one playground build in a headless frame, and its per-frame systems over
# 1,000 item views.
add_executable(bench_world_view ${CMAKE_CURRENT_LIST_DIR}/world_view.cpp)
target_link_libraries(bench_world_view PRIVATE veltrock_client benchmark::benchmark benchmark::benchmark_main)
