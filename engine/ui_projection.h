#pragma once
// Projection of world points into a viewport, in logical pixels from its top-left corner.
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <optional>

#include "engine/render_types.h"

namespace veltrock::engine::ui {

// Nothing when the point lies behind the camera or outside the near..far depth range (both
// planes included), or the viewport has no area. Points beside the view project outside the
// viewport. clip_from_view follows OpenGL's convention (depth -1..1).
std::optional<glm::vec2> world_to_viewport(const glm::mat4& clip_from_view,
                                           const glm::mat4& camera_world, glm::vec2 viewport_size,
                                           glm::vec3 world_point);

// Through a perspective camera: its vertical field of view, near and far planes, and the
// viewport's aspect ratio.
std::optional<glm::vec2> world_to_viewport(const PerspectiveProjection& projection,
                                           const glm::mat4& camera_world, glm::vec2 viewport_size,
                                           glm::vec3 world_point);

}  // namespace veltrock::engine::ui
