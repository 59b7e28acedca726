// View frustum planes and bounding-box tests, and the fitting of shadow cascades.
#pragma once

#include <array>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "engine/mesh.h"

namespace veltrock::engine {

// Six planes (a, b, c, d) with a*x + b*y + c*z + d >= 0 inside, from a clip-from-world matrix
// with a depth range of 0..1.
struct Frustum {
    std::array<glm::vec4, 6> planes{};
    static Frustum from_clip(const glm::mat4& clip_from_world);
    bool intersects(const Aabb& world_box) const;
    bool contains(glm::vec3 p) const;
};

// One shadow cascade fitted around a slice of the camera's view.
struct CascadeFit {
    glm::mat4 light_from_world{1.0f};
    glm::vec2 min_xy{0.0f}, max_xy{0.0f};  // light-space extent, snapped to texels
    float receiver_min_z = 0.0f;           // far side of the slice (light looks along -z)
    float receiver_max_z = 0.0f;           // near side of the slice
    float texel_size = 0.0f;               // world units per shadow-map texel
    float far_bound = 0.0f;                // view distance where the cascade ends

    // Orthographic clip-from-world from `near_z` (light space, largest z) to the slice's far side.
    glm::mat4 clip_from_world(float near_z) const;
};

// The sun's light space: looking along the light (-z) from the origin, +y up where possible.
glm::mat4 light_view(glm::vec3 dir_to_light);

// Fits a cascade to the view slice between `near_d` and `far_d` (distances along the view) of a
// camera with the given pose and projection; `dir_to_light` is a unit vector.
CascadeFit fit_cascade(const glm::mat4& world_from_view, float fov_y, float aspect, float near_d,
                       float far_d, glm::vec3 dir_to_light, uint32_t map_size);

// Light-space box of a world box (light space as in `fit`).
Aabb light_space_box(const CascadeFit& fit, const Aabb& world_box);

// The part of the view that looks a cascade up: the slice between two view distances, as
// planes in light space (a*x + b*y + c*z + d >= 0 inside) and its light-space bounds.
struct CascadeReceivers {
    std::array<glm::vec4, 6> planes{};
    uint32_t plane_count = 0;  // a slice from distance 0 has no near face
    glm::vec3 min{0.0f}, max{0.0f};
};

// Receivers of the view slice between `near_d` and `far_d` of a camera with the given pose and
// projection, in the light space of `fit`, each face pushed out by `slack` (world units).
CascadeReceivers cascade_receivers(const CascadeFit& fit, const glm::mat4& world_from_view,
                                   float fov_y, float aspect, float near_d, float far_d,
                                   float slack);

// Whether a caster whose light-space box is `caster` can shade a receiver: the box, swept away
// from the light down to the cascade's far side and widened by `reach` across the light,
// meets the receivers. Conservative: only casters that certainly miss are refused.
bool caster_reaches(const CascadeFit& fit, const CascadeReceivers& receivers, const Aabb& caster,
                    float reach);

}  // namespace veltrock::engine
