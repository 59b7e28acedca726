# Shared helpers for unit tests (GoogleTest, run by CTest).
find_package(GTest REQUIRED)
include(GoogleTest)

# Scheduling. CTest's resource allocation counts CPU in "cpu" slots, four to a core
# (scripts/ctest.sh writes the resource file): a test that computes holds a whole core, one that
# mostly waits on the network, timers or other processes holds less, so that on a small machine
# waiting tests run beside working ones. Without a resource file (plain `ctest -j N`) the slots
# are not counted. COST, an estimate of seconds, starts the long tests first on a fresh tree.
set(VELTROCK_TEST_CORE 4)
set(VELTROCK_TEST_WAITING 1)

# veltrock_schedule_test(<test> CPU <slots> [COST <seconds>])
function(veltrock_schedule_test test)
  cmake_parse_arguments(ARG "" "CPU;COST" "" ${ARGN})
  set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS "cpu:${ARG_CPU}")
  if(ARG_COST)
    set_tests_properties(${test} PROPERTIES COST ${ARG_COST})
  endif()
endfunction()

# veltrock_add_gtest(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>]
#                    [TIMEOUT <seconds per test>] [CPU <slots per test>] [COST <seconds per test>])
function(veltrock_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT;CPU;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  set(timeout "")
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(NOT ARG_CPU)
    set(ARG_CPU ${VELTROCK_TEST_CORE})
  endif()
  set(cost "")
  if(ARG_COST)
    set(cost COST ${ARG_COST})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Endpoints in tests keep all network traffic on loopback; the version check asks nobody.
  # (One value per property: discovered tests split list values.)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}"
                                  ENVIRONMENT "GXR_NET_LOOPBACK=1"
                                  ENVIRONMENT_MODIFICATION "GXR_VERSION_URL=set:"
                                  RESOURCE_GROUPS "cpu:${ARG_CPU}"
                                  ${timeout} ${cost})
endfunction()

# Drawing tests rasterise on their own thread only (Mesa's llvmpipe starts one per core by default),
# so that each holds the one core it is scheduled with; the pixels do not depend on it.
set(VELTROCK_GPU_TEST_ENVIRONMENT "LP_NUM_THREADS=0")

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
    set(environment VELTROCK_XVFB_TIMEOUT=840 ${VELTROCK_GPU_TEST_ENVIRONMENT} ${ARG_ENVIRONMENT})
    set_tests_properties(${target}.${stem} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 900
                         ENVIRONMENT "${environment}")
    veltrock_schedule_test(${target}.${stem} CPU ${VELTROCK_TEST_CORE} COST 30)
  endforeach()
endfunction()
