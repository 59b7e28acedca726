# The UI layer of veltrock_engine: flex layout, text (stb_truetype), stacking, picking, drawing.
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
target_link_libraries(veltrock_engine PUBLIC PkgConfig::STB)

file(GLOB VELTROCK_ENGINE_UI_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/ui/*.cpp)
veltrock_add_test(engine_ui_tests SOURCES ${VELTROCK_ENGINE_UI_TESTS}
                  LIBS veltrock_engine veltrock_fonts LABELS engine ui)

# Drawing through the renderer in a window: under a private Xvfb display with Mesa's software GL.
veltrock_add_test(engine_ui_gpu_tests ONE_PROCESS DISPLAY
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ui/gpu/ui_gpu_test.cpp
                  LIBS veltrock_engine veltrock_fonts LABELS engine ui gpu TIMEOUT 300
                  ENVIRONMENT VELTROCK_SHOT_DIR=${CMAKE_CURRENT_BINARY_DIR}/shots)
