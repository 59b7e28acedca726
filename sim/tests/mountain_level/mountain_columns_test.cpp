// The column grid over the mountain's trees leaves out only trees out of trunk reach.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/numeric.h"
#include "sim/pmath.h"
#include "sim/sim.h"

namespace veltrock::sim {
namespace {

// Takes eight trees spread evenly through the list and probes a 7 by 7 grid of points up to 6 yd
// from each; every index that columns_near leaves out must be out of reach there.
TEST(MountainColumns, TreesLeftOutNearTheFirstTreesAreOutOfReach) {
    const Sim sim{mountain_level()};
    ASSERT_GT(sim.columns.size(), 100u);
    std::vector<std::uint32_t> near;
    for (std::size_t k = 0; k < 8; ++k) {
        // With 382 columns the stride is 47 and the last index 329, so it stays in range.
        const LedgeColumn& around = sim.columns[k * (sim.columns.size() / 8)];
        for (float dx = -6.0f; dx <= 6.0f; dx += 2.0f) {
            for (float dz = -6.0f; dz <= 6.0f; dz += 2.0f) {
                const Vec3 p{around.center_x + dx, around.base_y, around.center_z + dz};
                sim.columns_near(p, near);
                for (std::uint32_t i = 0; i < sim.columns.size(); ++i) {
                    // The binary search needs near in ascending order.
                    if (std::binary_search(near.begin(), near.end(), i)) continue;
                    const LedgeColumn& c = sim.columns[i];
                    const float d = Vec3{p.x - c.center_x, 0.0f, p.z - c.center_z}.length();
                    // With radius 4 and taper 0.22 this gives 6, so a column left out must be at
                    // least 7.9 yd away.
                    const float widest =
                        pm::abs(c.radius) * fmax(1.0f, pm::abs(c.top_taper)) * 1.5f;
                    ASSERT_GE(d - widest - 0.5f, 1.4f) << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace veltrock::sim
