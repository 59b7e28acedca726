# The mountain view's build on the generated mountain, step by step on one core and pooled
# (terrain, trees, rocks, landmarks), and with a display a terrain-only frame and the whole
# mountain at the spawn: first upload, memory, client CPU, draws, shadow draws, triangles.
#   scripts/with-xvfb.sh build/bench/bench_mountain_view
add_executable(bench_mountain_view ${CMAKE_CURRENT_LIST_DIR}/mountain_view.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/mountain_view_standing.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/mountain_view_app.cpp)
target_link_libraries(bench_mountain_view PRIVATE veltrock_client benchmark::benchmark
                                                  benchmark::benchmark_main)
