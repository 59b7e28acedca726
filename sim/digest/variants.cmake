# The digest program built twice more, once each as part of the build: unoptimised, and by
# clang. The digest tests only run the three programs and compare their output.
set(VELTROCK_DIGEST_COMPARE ${PROJECT_SOURCE_DIR}/scripts/digest-compare.sh)

# -O0: the simulation's sources compiled again into the program (the option comes after the
# build type's -O2 and wins).
add_executable(veltrock-digest-o0 ${VELTROCK_SIM_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/tests/harness.cpp
                                  ${VELTROCK_DIGEST_SOURCES})
target_include_directories(veltrock-digest-o0 PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(veltrock-digest-o0 PRIVATE -O0 ${VELTROCK_SIM_FP_OPTIONS})
target_link_libraries(veltrock-digest-o0 PRIVATE veltrock_slots PkgConfig::BULLET ${SLEEF_LIB})
veltrock_batch_sources(veltrock-digest-o0)
veltrock_add_test(digest_o0_matches_o2
                  COMMAND ${VELTROCK_DIGEST_COMPARE} -O2 $<TARGET_FILE:veltrock-digest>
                          -O0 $<TARGET_FILE:veltrock-digest-o0>
                  LABELS sim digest TIMEOUT 1800 COST 35)

# clang: this source tree configured again with clang for the simulation library and the digest
# program only, in build/digest-clang, and brought up to date by every build that changed what it
# reads.
find_program(VELTROCK_CLANGXX NAMES clang++ clang++-14)
find_program(VELTROCK_CLANG NAMES clang clang-14)
set(clang_digest ${PROJECT_BINARY_DIR}/digest-clang/sim/veltrock-digest)
if(VELTROCK_CLANGXX AND VELTROCK_CLANG)
  veltrock_launcher_args(launchers)
  ExternalProject_Add(veltrock-digest-clang
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${PROJECT_BINARY_DIR}/digest-clang
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DVELTROCK_SIM_ONLY=ON
               -DCMAKE_CXX_COMPILER=${VELTROCK_CLANGXX} -DCMAKE_C_COMPILER=${VELTROCK_CLANG}
               -DVELTROCK_UNITY=${VELTROCK_UNITY} ${launchers}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target veltrock-digest
    BUILD_BYPRODUCTS ${clang_digest}
    INSTALL_COMMAND "")
  veltrock_sub_build_reads(veltrock-digest-clang CMakeLists.txt cmake slots sim)
else()
  message(WARNING "clang is not installed: digest_clang_matches_gcc will fail")
endif()
veltrock_add_test(digest_clang_matches_gcc
                  COMMAND ${VELTROCK_DIGEST_COMPARE} gcc $<TARGET_FILE:veltrock-digest>
                          clang ${clang_digest}
                  LABELS sim digest TIMEOUT 1800 COST 5)
