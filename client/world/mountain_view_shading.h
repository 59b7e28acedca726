// Colour, easing and vector helpers that the mountain view's mesh builders share (trees, rocks,
// grass and flowers); not part of the module's interface.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <glm/vec3.hpp>

#include "engine/color.h"

namespace veltrock::mountain_view {

// The linear RGB of an sRGB colour written 0xRRGGBB.
inline glm::vec3 hex_color(std::uint32_t rgb) {
    const auto channel = [rgb](int shift) {
        return engine::srgb_to_linear(static_cast<float>((rgb >> shift) & 0xFFu) / 255.0f);
    };
    return {channel(16), channel(8), channel(0)};
}

// The smooth step s x s x (3 - 2s) of x clamped to 0..1.
inline float smoothstep01(float x) {
    const float s = std::clamp(x, 0.0f, 1.0f);
    return s * s * (3.0f - 2.0f * s);
}

// v made unit length, or the fallback where v has no length (or none that is finite).
inline glm::vec3 normalize_or(glm::vec3 v, glm::vec3 fallback) {
    const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (!(length > 0.0f) || !std::isfinite(length)) return fallback;
    return v / length;
}

}  // namespace veltrock::mountain_view
