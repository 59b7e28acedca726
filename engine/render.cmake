# Window shell, input and the OpenGL renderer of veltrock_engine.
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(EPOXY REQUIRED IMPORTED_TARGET epoxy)
find_package(glm REQUIRED)
find_path(STB_INCLUDE_DIR stb_image_write.h PATH_SUFFIXES stb REQUIRED)

target_sources(veltrock_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/color.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_sdl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mesh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mesh_primitives.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frustum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screenshot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gl/gl_objects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gl/shader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer_resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer_passes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer_shaders.cpp)
target_include_directories(veltrock_engine PRIVATE ${STB_INCLUDE_DIR})
target_link_libraries(veltrock_engine PUBLIC PkgConfig::SDL2 PkgConfig::EPOXY glm::glm Threads::Threads)

# Unit tests that need no display.
veltrock_add_gtest(engine_render_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/input_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/mesh_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/image_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/frustum_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/process_test.cpp
  LIBS veltrock_engine LABELS engine)

# Window and renderer tests: run under a private Xvfb display with Mesa's software renderer.
add_executable(engine_gpu_tests ${CMAKE_CURRENT_LIST_DIR}/tests/render_scene_test.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/tests/window_test.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/tests/gpu_fixture.cpp)
target_include_directories(engine_gpu_tests PRIVATE ${STB_INCLUDE_DIR})
target_link_libraries(engine_gpu_tests PRIVATE veltrock_engine GTest::gtest GTest::gtest_main)
add_test(NAME engine_gpu_tests
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh $<TARGET_FILE:engine_gpu_tests>
                 --gtest_output=xml:${CMAKE_CURRENT_BINARY_DIR}/engine_gpu_tests.xml)
set_tests_properties(engine_gpu_tests PROPERTIES LABELS "engine;gpu" TIMEOUT 300
                     ENVIRONMENT "VELTROCK_SHOT_DIR=${CMAKE_CURRENT_BINARY_DIR}/shots")
