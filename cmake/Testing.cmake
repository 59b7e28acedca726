# How tests and benchmarks are registered: veltrock_add_test for every test (a GoogleTest program
# in process or under a display, or a script), veltrock_add_bench for every benchmark program.
find_package(GTest REQUIRED)
include(GoogleTest)

# Scheduling. CTest's resource allocation counts CPU in "cpu" slots, four to a core
# (scripts/ctest.sh writes the resource file): a test that computes holds a whole core, one that
# mostly waits on the network, timers or other processes holds less, so that on a small machine
# waiting tests run beside working ones. Without a resource file (plain `ctest -j N`) the slots
# are not counted. COST, an estimate of seconds, starts the long tests first on a fresh tree.
set(VELTROCK_TEST_CORE 4)
set(VELTROCK_TEST_WAITING 1)

# Drawing tests rasterise on their own thread only (Mesa's llvmpipe starts one per core by default),
# so that each holds the one core it is scheduled with; the pixels do not depend on it.
set(VELTROCK_GPU_TEST_ENVIRONMENT "LP_NUM_THREADS=0")
# What a drawing test leaves of its time limit to the display's start and stop.
set(VELTROCK_DISPLAY_MARGIN 60)
# A build whose code runs several times slower (scripts/tsan.sh) stretches every entry's TIMEOUT
# by this whole factor, as it stretches the tests' own hang bounds (tests/hang_bound.h) with the
# same factor in VELTROCK_HANG_SCALE.
set(VELTROCK_HANG_SCALE 1 CACHE STRING "Factor on the tests' time limits (slow builds)")
if(NOT VELTROCK_HANG_SCALE MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "VELTROCK_HANG_SCALE must be a whole number from 1, "
                      "not '${VELTROCK_HANG_SCALE}'")
endif()

# veltrock_schedule_test(<test> CPU <slots> [COST <seconds>])
function(veltrock_schedule_test test)
  cmake_parse_arguments(ARG "" "CPU;COST" "" ${ARGN})
  set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS "cpu:${ARG_CPU}")
  if(ARG_COST)
    set_tests_properties(${test} PROPERTIES COST ${ARG_COST})
  endif()
endfunction()

# veltrock_add_test(<name>
#     [SOURCES <files...> [LIBS <libs...>] [PROGRAM <target>]]  a GoogleTest program, built here
#   | [PROGRAM <target>]                                        one built elsewhere
#   | [COMMAND <command...>]                                    a script
#     [ONE_PROCESS [ARGS <arguments...>] | PER_FILE [FILES <sources...>]] [DISPLAY]
#     [LABELS <labels...>] [TIMEOUT <seconds>] [CPU <slots>] [COST <seconds>]
#     [ENVIRONMENT <VAR=value...>] [RESOURCE_LOCK <name>] [SKIP_RETURN_CODE <code>])
# A program (PROGRAM, else <name>) gives one CTest entry per test case; ONE_PROCESS one entry
# <name> for the whole program, PER_FILE one entry <program>.<stem> per source file (FILES, else
# SOURCES) that holds tests (its suites are read from its TEST lines, so editing it configures
# again). Programs run
# with the network kept on loopback and no version check; DISPLAY runs them under a private Xvfb
# display (scripts/with-xvfb.sh). A COMMAND is one entry <name> with only the given environment.
# CPU is in slots (default a whole core); TIMEOUT (times VELTROCK_HANG_SCALE) and COST are per
# entry.
function(veltrock_add_test name)
  cmake_parse_arguments(ARG "ONE_PROCESS;PER_FILE;DISPLAY"
                        "PROGRAM;TIMEOUT;CPU;COST;RESOURCE_LOCK;SKIP_RETURN_CODE"
                        "SOURCES;FILES;LIBS;LABELS;ENVIRONMENT;COMMAND;ARGS" ${ARGN})
  if(NOT ARG_CPU)
    set(ARG_CPU ${VELTROCK_TEST_CORE})
  endif()
  if(ARG_DISPLAY AND NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_TIMEOUT)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${VELTROCK_HANG_SCALE}")
  endif()
  if(ARG_COMMAND)
    add_test(NAME ${name} COMMAND ${ARG_COMMAND})
    veltrock_test_properties(${name})
    return()
  endif()
  if(NOT ARG_PROGRAM)
    set(ARG_PROGRAM ${name})
  endif()
  if(ARG_SOURCES)
    add_executable(${ARG_PROGRAM} ${ARG_SOURCES})
    veltrock_batch_sources(${ARG_PROGRAM} TESTS)
    target_link_libraries(${ARG_PROGRAM} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock
                                                 GTest::gtest_main)
  endif()
  # Endpoints in tests keep all network traffic on loopback; the version check asks nobody.
  list(PREPEND ARG_ENVIRONMENT "GXR_NET_LOOPBACK=1" "GXR_VERSION_URL=")
  list(REMOVE_DUPLICATES ARG_ENVIRONMENT)
  set(launcher "")
  if(ARG_DISPLAY)
    math(EXPR run_limit "${ARG_TIMEOUT} - ${VELTROCK_DISPLAY_MARGIN}")
    # The display's defaults, each unless the caller sets that variable itself.
    foreach(entry "VELTROCK_XVFB_TIMEOUT=${run_limit}" ${VELTROCK_GPU_TEST_ENVIRONMENT})
      string(REGEX REPLACE "=.*" "" variable "${entry}")
      if(NOT ARG_ENVIRONMENT MATCHES "(^|;)${variable}=")
        list(PREPEND ARG_ENVIRONMENT "${entry}")
      endif()
    endforeach()
    set(launcher ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh)
  endif()
  if(ARG_PER_FILE)
    if(NOT ARG_FILES)
      set(ARG_FILES ${ARG_SOURCES})
    endif()
    veltrock_add_file_tests(${ARG_PROGRAM} "${launcher}" ${ARG_FILES})
  elseif(ARG_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${launcher} $<TARGET_FILE:${ARG_PROGRAM}> ${ARG_ARGS})
    veltrock_test_properties(${name})
  else()
    veltrock_discover_cases(${ARG_PROGRAM})
  endif()
endfunction()

# The properties of one entry from the caller's parsed ARG_ values.
macro(veltrock_test_properties test)
  set_tests_properties(${test} PROPERTIES LABELS "${ARG_LABELS}")
  foreach(property TIMEOUT RESOURCE_LOCK SKIP_RETURN_CODE ENVIRONMENT)
    if(ARG_${property})
      set_tests_properties(${test} PROPERTIES ${property} "${ARG_${property}}")
    endif()
  endforeach()
  veltrock_schedule_test(${test} CPU ${ARG_CPU} COST ${ARG_COST})
endmacro()

# One entry per test case, listed by the program before the run. (Discovered tests split list
# values, so each property takes one value; the empty version address is set by modification.)
macro(veltrock_discover_cases program)
  set(extra "")
  foreach(property TIMEOUT COST)
    if(ARG_${property})
      list(APPEND extra ${property} ${ARG_${property}})
    endif()
  endforeach()
  list(FILTER ARG_ENVIRONMENT EXCLUDE REGEX "^GXR_VERSION_URL=$")
  list(LENGTH ARG_ENVIRONMENT variables)
  if(ARG_DISPLAY OR ARG_RESOURCE_LOCK OR ARG_SKIP_RETURN_CODE OR variables GREATER 1)
    message(FATAL_ERROR "${program}: one entry per test case takes no display, lock, skip code "
                        "or environment of its own; use ONE_PROCESS or PER_FILE")
  endif()
  gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}"
                                  ENVIRONMENT "${ARG_ENVIRONMENT}"
                                  ENVIRONMENT_MODIFICATION "GXR_VERSION_URL=set:"
                                  RESOURCE_GROUPS "cpu:${ARG_CPU}"
                                  ${extra})
endmacro()

# One entry <program>.<stem> per file, each running the suites of that file only.
macro(veltrock_add_file_tests program launcher)
  foreach(file ${ARGN})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*TEST(_F|_P)?\\([A-Za-z0-9_]+,")
    set(filter "")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*TEST(_F|_P)?\\(([A-Za-z0-9_]+),.*" "\\2" suite "${line}")
      list(APPEND filter "${suite}.*" "*/${suite}.*")
    endforeach()
    if(NOT filter)
      continue()  # helpers of the tests
    endif()
    list(REMOVE_DUPLICATES filter)
    list(JOIN filter ":" filter)
    get_filename_component(stem ${file} NAME_WE)
    add_test(NAME ${program}.${stem}
             COMMAND ${launcher} $<TARGET_FILE:${program}> --gtest_filter=${filter})
    veltrock_test_properties(${program}.${stem})
  endforeach()
endmacro()

# veltrock_add_bench(<name> SOURCES <files...> LIBS <libs...> [OWN_MAIN] [DISPLAY]
#                    [DEFINITIONS <definitions...>] [TIMEOUT <seconds>] [COST <seconds>])
# A Google Benchmark program bench_<name> in build/bench/, built with everything else; OWN_MAIN
# when its sources hold main. One entry bench_<name> (label bench) runs each of its cases once,
# briefly (VELTROCK_BENCH_ARGS), so that a benchmark that hangs, crashes or reports an error
# fails the suite; its figures mean nothing there. DISPLAY runs it under a private display.
set(VELTROCK_BENCH_ARGS --benchmark_min_time=0.001)
function(veltrock_add_bench name)
  cmake_parse_arguments(ARG "OWN_MAIN;DISPLAY" "TIMEOUT;COST" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  set(target bench_${name})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${target} PRIVATE benchmark::benchmark_main)
  endif()
  if(ARG_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(display "")
  if(ARG_DISPLAY)
    set(display DISPLAY)
  endif()
  veltrock_add_test(${target} PROGRAM ${target} ONE_PROCESS ${display}
                    ARGS ${VELTROCK_BENCH_ARGS} LABELS bench TIMEOUT ${ARG_TIMEOUT}
                    COST ${ARG_COST})
  # A case that stops with SkipWithError still leaves the program with status 0.
  set_tests_properties(${target} PROPERTIES FAIL_REGULAR_EXPRESSION "ERROR OCCURRED")
endfunction()
