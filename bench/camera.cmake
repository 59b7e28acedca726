# The camera's cursor grab, mouse look and follow camera in one mountain frame, headless.
add_executable(bench_camera ${CMAKE_CURRENT_LIST_DIR}/camera.cpp)
target_link_libraries(bench_camera PRIVATE veltrock_client benchmark::benchmark benchmark::benchmark_main)
