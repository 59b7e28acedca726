# The UI layer of veltrock_engine: flex layout, text (stb_truetype), stacking, picking, drawing.
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
target_link_libraries(veltrock_engine PUBLIC PkgConfig::STB)

file(GLOB VELTROCK_ENGINE_UI_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/ui/*.cpp)
veltrock_add_gtest(engine_ui_tests SOURCES ${VELTROCK_ENGINE_UI_TESTS}
                   LIBS veltrock_engine veltrock_fonts LABELS engine ui)

# Drawing through the renderer in a window: under a private Xvfb display with Mesa's software GL.
add_executable(engine_ui_gpu_tests ${CMAKE_CURRENT_LIST_DIR}/tests/ui/gpu/ui_gpu_test.cpp)
target_link_libraries(engine_ui_gpu_tests PRIVATE veltrock_engine veltrock_fonts GTest::gtest
                                                  GTest::gtest_main)
add_test(NAME engine_ui_gpu_tests
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh $<TARGET_FILE:engine_ui_gpu_tests>)
set_tests_properties(engine_ui_gpu_tests PROPERTIES LABELS "engine;ui;gpu" TIMEOUT 300
                     ENVIRONMENT "VELTROCK_SHOT_DIR=${CMAKE_CURRENT_BINARY_DIR}/shots;${VELTROCK_GPU_TEST_ENVIRONMENT}")
veltrock_schedule_test(engine_ui_gpu_tests CPU ${VELTROCK_TEST_CORE})
