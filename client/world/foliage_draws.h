// What the foliage's sources share: a turn in radians, a mix of two vectors, and a draw of
// 0..1 scaled to an index.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <glm/vec3.hpp>
#include <numbers>

namespace veltrock::mountain_view::detail {

inline constexpr float kTau = 2.0f * std::numbers::pi_v<float>;

inline glm::vec3 mix(glm::vec3 a, glm::vec3 b, float t) {
    return {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z)};
}

// Index of a draw scaled to `count` entries, never past the last.
inline std::size_t pick(float draw, std::uint32_t count) {
    const float scaled = std::floor(static_cast<float>(count) * draw);
    return static_cast<std::size_t>(std::min(scaled, static_cast<float>(count - 1)));
}

}  // namespace veltrock::mountain_view::detail
