/*
 * Carries a world point through view and clip space to normalised device coordinates, then to
 * viewport pixels. The perspective overload only builds a matrix and passes it to the general one,
 * which does the remaining rejections and the final mapping.
 */
#include "engine/ui_projection.h"

#include <cmath>
#include <glm/ext/matrix_clip_space.hpp>
#include <glm/matrix.hpp>

namespace veltrock::engine::ui {

std::optional<glm::vec2> world_to_viewport(const glm::mat4& clip_from_view,
                                           const glm::mat4& camera_world, glm::vec2 viewport_size,
                                           glm::vec3 world_point) {
    // Written as a negated comparison so that NaN sizes are rejected too.
    if (!(viewport_size.x > 0.0f) || !(viewport_size.y > 0.0f)) return std::nullopt;
    const glm::vec4 clip = clip_from_view * glm::inverse(camera_world) * glm::vec4(world_point, 1);
    if (!(clip.w > 0.0f)) return std::nullopt;  // behind the camera (or NaN)
    const glm::vec3 ndc = glm::vec3(clip) / clip.w;
    if (!(ndc.z >= -1.0f && ndc.z <= 1.0f)) return std::nullopt;
    if (!std::isfinite(ndc.x) || !std::isfinite(ndc.y)) return std::nullopt;
    // Flips y, as NDC points up and the viewport down: at 800x600, NDC (0, 0.5) gives (400, 150).
    return glm::vec2((ndc.x + 1.0f) * 0.5f * viewport_size.x,
                     (1.0f - ndc.y) * 0.5f * viewport_size.y);
}

std::optional<glm::vec2> world_to_viewport(const PerspectiveProjection& projection,
                                           const glm::mat4& camera_world, glm::vec2 viewport_size,
                                           glm::vec3 world_point) {
    // Checked before the call below because the aspect ratio divides by the height.
    if (!(viewport_size.x > 0.0f) || !(viewport_size.y > 0.0f)) return std::nullopt;
    const glm::mat4 clip_from_view = glm::perspectiveRH_NO(
        projection.fov_y, viewport_size.x / viewport_size.y, projection.near, projection.far);
    return world_to_viewport(clip_from_view, camera_world, viewport_size, world_point);
}

}  // namespace veltrock::engine::ui
