add_executable(bench_p2p ${CMAKE_CURRENT_LIST_DIR}/p2p.cpp ${CMAKE_CURRENT_LIST_DIR}/p2p_lab.cpp)
target_link_libraries(bench_p2p PRIVATE veltrock_p2p veltrock_relay_server benchmark::benchmark
                      benchmark::benchmark_main)
target_compile_definitions(bench_p2p PRIVATE
                           VELTROCK_NETLAB_SCRIPT="${PROJECT_SOURCE_DIR}/tests/netlab/netlab.sh")
