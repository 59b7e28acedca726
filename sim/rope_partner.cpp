// Which way along the rope the nearest other holder lies.
#include <cmath>

#include "sim/rope.h"

namespace veltrock::sim {

float Rope::toward_partner(std::uint8_t climber, float x) const {
    bool found = false;
    float best_b = 0.0f;
    float best_d = 0.0f;
    for (const auto& [other, b] : holders) {
        if (other == climber) continue;
        const float d = std::fabs(b - x);
        if (!found || d < best_d) {
            found = true;
            best_b = b;
            best_d = d;
        }
    }
    if (!found && anchored != 0) {
        found = true;
        best_b = 0.0f;  // toward the seated head
    }
    if (found) return best_b == x ? 1.0f : (best_b > x ? 1.0f : -1.0f);
    return x <= arc_length() / 2.0f ? 1.0f : -1.0f;
}

}  // namespace veltrock::sim
