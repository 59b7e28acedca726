# The HUD update and the player list's chain over an unchanged frame of a 10-player host game
# with the list open, headless.
add_executable(bench_hud ${CMAKE_CURRENT_LIST_DIR}/hud.cpp)
target_link_libraries(bench_hud PRIVATE veltrock_client veltrock_net_testing benchmark::benchmark benchmark::benchmark_main)
