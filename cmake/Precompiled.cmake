# Precompiled headers: the big headers that nearly every source of a target parses (the standard
# library, Asio, GLM, spdlog with fmt, SLEEF's intrinsics, GoogleTest), parsed once per target.
# Only for targets of several sources; the simulation library itself is left as it is.
#
# Unity batches: those targets, the simulation library (in each of its builds) and every test
# program also compile their sources eight to a translation unit, so that the headers they parse
# and the templates they share are compiled and optimised once per batch rather than once per
# file. So the sources of one target must not repeat a name at namespace scope, anonymous or not:
# which of them share a batch changes as files come and go. A source that must stay alone (it
# defines a macro before an include) is marked with veltrock_compile_alone.
option(VELTROCK_UNITY "Compile targets of many sources in batches of eight" ON)

# veltrock_batch_sources(<target>)
function(veltrock_batch_sources target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${VELTROCK_UNITY}
                                             UNITY_BUILD_BATCH_SIZE 8)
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
