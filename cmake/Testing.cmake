# Shared helpers for unit tests (GoogleTest, run by CTest).
find_package(GTest REQUIRED)
include(GoogleTest)

# veltrock_add_gtest(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>]
#                    [TIMEOUT <seconds per test>])
function(veltrock_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  set(timeout "")
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Endpoints in tests keep all network traffic on loopback; the version check asks nobody.
  # (One value per property: discovered tests split list values.)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}"
                                  ENVIRONMENT "GXR_NET_LOOPBACK=1"
                                  ENVIRONMENT_MODIFICATION "GXR_VERSION_URL=set:"
                                  ${timeout})
endfunction()

# veltrock_add_xvfb_tests(<target> FILES <sources...> LABELS <labels...> ENVIRONMENT <vars...>)
# One CTest entry per source file of a drawing-test program, each under its own Xvfb display: the
# files run side by side and each stays well inside the display's time limit. A file's suites are
# read from its TEST lines; editing the file configures again, so a new suite is never left out.
function(veltrock_add_xvfb_tests target)
  cmake_parse_arguments(ARG "" "" "FILES;LABELS;ENVIRONMENT" ${ARGN})
  foreach(file ${ARG_FILES})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} lines REGEX "^TEST(_F|_P)?\\([A-Za-z0-9_]+,")
    set(filter "")
    foreach(line ${lines})
      string(REGEX REPLACE "^TEST(_F|_P)?\\(([A-Za-z0-9_]+),.*" "\\2" suite "${line}")
      list(APPEND filter "${suite}.*" "*/${suite}.*")
    endforeach()
    if(NOT filter)
      continue()  # helpers of the tests
    endif()
    list(REMOVE_DUPLICATES filter)
    list(JOIN filter ":" filter)
    get_filename_component(stem ${file} NAME_WE)
    add_test(NAME ${target}.${stem}
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh $<TARGET_FILE:${target}>
                     --gtest_filter=${filter})
    set_tests_properties(${target}.${stem} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 900
                         ENVIRONMENT "VELTROCK_XVFB_TIMEOUT=840;${ARG_ENVIRONMENT}")
  endforeach()
endfunction()
