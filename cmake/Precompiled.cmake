# Precompiled headers: the big headers that nearly every source of a target parses (the standard
# library, Asio, GLM, spdlog with fmt, SLEEF's intrinsics, GoogleTest), parsed once per target.
# Only for targets of several sources; the simulation library itself is left as it is.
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
# and the named groups.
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
endfunction()
