# The UI layer of veltrock_engine: flex layout, text (stb_truetype), stacking, picking, drawing.
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
target_link_libraries(veltrock_engine PUBLIC PkgConfig::STB)

file(GLOB VELTROCK_ENGINE_UI_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/ui/*.cpp)
veltrock_add_gtest(engine_ui_tests SOURCES ${VELTROCK_ENGINE_UI_TESTS}
                   LIBS veltrock_engine veltrock_fonts LABELS engine ui)
