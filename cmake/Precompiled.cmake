# Precompiled headers: the big headers that nearly every source of a target parses (the standard
# library, Asio, GLM, spdlog with fmt, SLEEF's intrinsics, GoogleTest), parsed once per target.
# Only for targets of several sources; the simulation library itself is left as it is.
#
# Unity batches: those targets, the simulation library (in each of its builds) and every test
# program also compile their sources eight to a translation unit, so that the headers they parse
# and the templates they share are compiled and optimised once per batch rather than once per
# file. So the sources of one target must not repeat a name at namespace scope, anonymous or not:
# which of them share a batch changes as files come and go; nor hold a `using namespace` at
# namespace scope. The test run checks both (cmake/CheckUnity.cmake) over the list of each batched
# target's sources written here, with batches or without. A source that must stay alone (it
# defines a macro before an include) is marked with veltrock_compile_alone.
option(VELTROCK_UNITY "Compile targets of many sources in batches of eight" ON)
set(VELTROCK_UNITY_TARGETS ${PROJECT_BINARY_DIR}/unity_targets)

# veltrock_batch_sources(<target> [TESTS]); the lists of test programs go under tests/.
function(veltrock_batch_sources target)
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${VELTROCK_UNITY}
                                             UNITY_BUILD_BATCH_SIZE 8)
  get_target_property(listed ${target} VELTROCK_UNITY_LISTED)
  if(listed)
    return()
  endif()
  set_target_properties(${target} PROPERTIES VELTROCK_UNITY_LISTED ON)
  set(folder ${VELTROCK_UNITY_TARGETS})
  if(ARG_TESTS)
    set(folder ${VELTROCK_UNITY_TARGETS}/tests)
  endif()
  file(GENERATE OUTPUT ${folder}/${target}.txt
       CONTENT "$<TARGET_PROPERTY:${target},SOURCE_DIR>\n$<JOIN:$<TARGET_PROPERTY:${target},SOURCES>,\n>\n")
endfunction()

# veltrock_compile_alone(<sources...>), in the folder whose target compiles them.
macro(veltrock_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endmacro()

set(VELTROCK_PCH_STD <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstring> <functional>
    <limits> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread>
    <utility> <vector>)
set(VELTROCK_PCH_ASIO <asio/awaitable.hpp> <asio/co_spawn.hpp>
    <asio/experimental/concurrent_channel.hpp> <asio/io_context.hpp> <asio/ip/udp.hpp>
    <asio/steady_timer.hpp> <asio/use_awaitable.hpp>)
set(VELTROCK_PCH_GLM <glm/geometric.hpp> <glm/gtc/quaternion.hpp> <glm/mat4x4.hpp> <glm/vec2.hpp>
    <glm/vec3.hpp> <glm/vec4.hpp>)
set(VELTROCK_PCH_LOG <spdlog/spdlog.h>)
set(VELTROCK_PCH_SIM <sleef.h>)
set(VELTROCK_PCH_GTEST <gtest/gtest.h>)

# veltrock_precompile(<target> [ASIO] [GLM] [LOG] [SIM] [GTEST]): the standard library's headers
# and the named groups, and unity batches.
function(veltrock_precompile target)
  set(groups ASIO GLM LOG SIM GTEST)
  cmake_parse_arguments(ARG "${groups}" "" "" ${ARGN})
  set(headers ${VELTROCK_PCH_STD})
  foreach(group ${groups})
    if(ARG_${group})
      list(APPEND headers ${VELTROCK_PCH_${group}})
    endif()
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
  veltrock_batch_sources(${target})
endfunction()
