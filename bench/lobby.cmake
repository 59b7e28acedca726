# The lobby's two heavy frames, headless: a joiner taking a one-hour input log at once, and a
# 10-name host lobby's ping round.
add_executable(bench_lobby ${CMAKE_CURRENT_LIST_DIR}/lobby.cpp)
target_link_libraries(bench_lobby PRIVATE veltrock_client benchmark::benchmark benchmark::benchmark_main)
