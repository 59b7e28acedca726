# Window shell, input and the OpenGL renderer of veltrock_engine (its engine/*.cpp sources and
# engine/tests/*.cpp tests are picked up by the globs of CMakeLists.txt).
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(EPOXY REQUIRED IMPORTED_TARGET epoxy)
find_path(STB_INCLUDE_DIR stb_image_write.h PATH_SUFFIXES stb REQUIRED)

file(GLOB VELTROCK_ENGINE_GL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gl/*.cpp)
target_sources(veltrock_engine PRIVATE ${VELTROCK_ENGINE_GL_SOURCES})
target_include_directories(veltrock_engine PRIVATE ${STB_INCLUDE_DIR})
target_link_libraries(veltrock_engine PUBLIC PkgConfig::SDL2 PkgConfig::EPOXY)

# Helpers for drawing tests (a window with a renderer, screenshots back as pixels, App
# capture), shared with the client's drawing tests.
add_library(veltrock_engine_gpu_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/gpu/gpu_fixture.cpp)
target_include_directories(veltrock_engine_gpu_testing PRIVATE ${STB_INCLUDE_DIR})
target_link_libraries(veltrock_engine_gpu_testing PUBLIC veltrock_engine GTest::gtest)

# Window and renderer tests: run under a private Xvfb display with Mesa's software renderer.
file(GLOB VELTROCK_ENGINE_GPU_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/gpu/*.cpp)
list(REMOVE_ITEM VELTROCK_ENGINE_GPU_TESTS ${CMAKE_CURRENT_LIST_DIR}/tests/gpu/gpu_fixture.cpp)
veltrock_add_test(engine_gpu_tests ONE_PROCESS DISPLAY SOURCES ${VELTROCK_ENGINE_GPU_TESTS}
                  LIBS veltrock_engine_gpu_testing LABELS engine gpu TIMEOUT 300 COST 10
                  ENVIRONMENT VELTROCK_SHOT_DIR=${CMAKE_CURRENT_BINARY_DIR}/shots)
target_include_directories(engine_gpu_tests PRIVATE ${STB_INCLUDE_DIR})
