# The toon module's three post-update systems (fog syncs and the no-shadow marker), headless.
add_executable(bench_toon ${CMAKE_CURRENT_LIST_DIR}/toon.cpp)
target_link_libraries(bench_toon PRIVATE veltrock_client benchmark::benchmark benchmark::benchmark_main)
