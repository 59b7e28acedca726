// Pixel tests shared by the figures' drawing tests: a palette colour under the toon light, the
// rope's tan, the hook's grey-blue metal, and counts of matching pixels around a point.
#pragma once

#include <cstdlib>
#include <functional>
#include <glm/vec2.hpp>

#include "engine/tests/gpu/gpu_fixture.h"

namespace veltrock::character::testing {

using engine::testing::Rgb;
using engine::testing::Shot;

// Lit or shaded, a colour keeps its channels' order and rough gaps.
inline bool looks_like(Rgb c, Rgb want) {
    const int dr = c.r - want.r, dg = c.g - want.g, db = c.b - want.b;
    const int mean = (dr + dg + db) / 3;
    return std::abs(dr - mean) < 30 && std::abs(dg - mean) < 30 && std::abs(db - mean) < 30;
}

inline bool rope_colour(Rgb c) {
    return c.r > 110 && c.r - c.b > 40 && c.r >= c.g;
}

inline bool hook_metal(Rgb c) {
    return c.b >= c.r && c.b - c.r < 40 && c.sum() > 150 && c.sum() < 500 &&
           std::abs(c.g - c.r) < 30;
}

// Pixels within `radius` (a square) of `centre` that match.
inline int count_around(const Shot& shot, glm::ivec2 centre, int radius,
                        const std::function<bool(Rgb)>& match) {
    int n = 0;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const int x = centre.x + dx, y = centre.y + dy;
            if (x >= 0 && y >= 0 && x < shot.width && y < shot.height) n += match(shot.at(x, y));
        }
    return n;
}

}  // namespace veltrock::character::testing
