# The mountain view's near meshes by camera reach, without a GPU: the build up to the meshes at
# the spawn on one core and pooled (with the mesh memory in upload form), and a walk through the
# forest (game-thread CPU of the streaming per frame).
#   build/bench/bench_mesh_streaming
add_executable(bench_mesh_streaming ${CMAKE_CURRENT_LIST_DIR}/mesh_streaming.cpp)
target_link_libraries(bench_mesh_streaming PRIVATE veltrock_client benchmark::benchmark
                                                   benchmark::benchmark_main)
