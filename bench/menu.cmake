# The menu's chain of ten systems on an unchanged open lobby page, and the page's rebuild with
# the UI layout after it, headless.
add_executable(bench_menu ${CMAKE_CURRENT_LIST_DIR}/menu.cpp)
target_link_libraries(bench_menu PRIVATE veltrock_client benchmark::benchmark benchmark::benchmark_main)
