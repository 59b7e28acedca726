// What the renderer draws with: camera projection, lights, fog, shadow settings, visibility
// ranges and the shadow switches. Plain values, usable as components or resources.
#pragma once

#include <cstdint>
#include <numbers>
#include <vector>

#include "engine/color.h"

namespace veltrock::engine {

struct PerspectiveProjection {
    float fov_y = std::numbers::pi_v<float> / 4.0f;  // vertical, radians
    float near = 0.1f;
    float far = 1000.0f;  // bounds culling; the depth range itself is unbounded
};

// Linear distance fog of a camera: none at `start`, full at `end` (straight-line distance).
struct DistanceFog {
    Color color = Color::linear(1.0f, 1.0f, 1.0f, 1.0f);
    float start = 0.0f;
    float end = 100.0f;
};

// Where each shadow cascade ends, with the near bound of the first and the overlap between
// neighbours (a share of the previous cascade's far bound).
struct CascadeShadowConfig {
    std::vector<float> bounds{5.0f, 17.3f, 52.2f, 150.0f};
    float overlap_proportion = 0.2f;
    float minimum_distance = 0.1f;

    // `num` cascades from `minimum_distance` to `maximum_distance`; the first ends at
    // `first_far_bound`, the others follow a geometric series.
    static CascadeShadowConfig build(uint32_t num, float minimum_distance, float maximum_distance,
                                     float first_far_bound, float overlap_proportion);
};

struct DirectionalLight {
    Color color = Color::white();
    float illuminance = 10000.0f;  // lux
    bool shadows_enabled = false;
    float shadow_depth_bias = 0.02f;  // world units along the light direction
    float shadow_normal_bias = 1.8f;  // shadow-map texels along the surface normal
};

// Light that reaches every surface equally.
struct AmbientLight {
    Color color = Color::white();
    float brightness = 80.0f;  // cd/m^2
};

// Draw an entity only while the camera's distance is within a range. Distance is measured to
// the entity's origin, or to its mesh's bounding-box centre when `use_aabb` is set. Margins
// give where the entity would fade in and out; the renderer switches at each margin's middle.
struct VisibilityRange {
    float start_margin_begin = 0.0f, start_margin_end = 0.0f;
    float end_margin_begin = 1e30f, end_margin_end = 1e30f;
    bool use_aabb = false;

    static VisibilityRange abrupt(float start, float end, bool use_aabb = false) {
        return {start, start, end, end, use_aabb};
    }
    bool visible_at(float distance) const;
};

// Markers: an entity that casts no shadow, or receives none.
struct NotShadowCaster {};
struct NotShadowReceiver {};

// Camera exposure as the renderer applies it to light intensities (EV100 9.7, the default of
// physically based engines: sunlight of ~10^4 lux ends up near 1).
inline constexpr float kDefaultExposure = 0.0010018f;  // 2^-9.7 / 1.2

}  // namespace veltrock::engine
