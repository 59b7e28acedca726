# Frame time of the renderer: 2,000 meshes with cascaded shadows at 1600 x 900, and full-screen
# passes of the standard and the game's materials.
# Needs a display: scripts/with-xvfb.sh build/bench/bench_render
add_executable(bench_render ${CMAKE_CURRENT_LIST_DIR}/render.cpp)
target_link_libraries(bench_render PRIVATE veltrock_engine veltrock_client benchmark::benchmark)
