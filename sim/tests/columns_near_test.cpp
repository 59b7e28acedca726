// The column grid behind Avatar::find_trunk: a column left out near a point is out of reach.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/numeric.h"
#include "sim/pmath.h"
#include "sim/sim.h"

namespace veltrock::sim {
namespace {

// Farther than any trunk find_trunk can pick: 1.4 of gap plus the capsule and the widest trunk.
bool out_of_reach(const LedgeColumn& c, Vec3 p) {
    const float d = Vec3{p.x - c.center_x, 0.0f, p.z - c.center_z}.length();
    // A top_taper above 1 makes the top the widest part, otherwise the base radius counts. With
    // radius 0.4 and taper 1 this is 0.6, so a point 3 away leaves 1.9 and is out of reach, while
    // one 2 away leaves 0.9 and is not.
    const float widest = pm::abs(c.radius) * fmax(1.0f, pm::abs(c.top_taper)) * 1.5f;
    return d - widest - 0.5f >= 1.4f;
}

void expect_left_out_columns_out_of_reach(const Sim& sim) {
    std::vector<std::uint32_t> near;
    std::size_t checked = 0;
    for (const LedgeColumn& around : sim.columns) {
        // 29 steps each way, so 841 points around each column visited.
        for (float dx = -7.0f; dx <= 7.0f; dx += 0.5f) {
            for (float dz = -7.0f; dz <= 7.0f; dz += 0.5f) {
                const Vec3 p{around.center_x + dx, around.base_y, around.center_z + dz};
                sim.columns_near(p, near);
                ASSERT_TRUE(std::is_sorted(near.begin(), near.end()));
                for (std::uint32_t i = 0; i < sim.columns.size(); ++i) {
                    // The binary search relies on the order asserted above.
                    if (std::binary_search(near.begin(), near.end(), i)) continue;
                    ASSERT_TRUE(out_of_reach(sim.columns[i], p))
                        << i << " from " << p.x << " " << p.z;
                    ++checked;
                }
            }
        }
        // On large levels the walk stops after the first 42 columns to bound the work.
        if (sim.columns.size() > 200 && &around - sim.columns.data() > 40) break;
    }
    // Fails if no column was ever left out, since nothing would then have been tested.
    EXPECT_GT(checked, 0u);
}

TEST(ColumnsNear, PlaygroundColumnsLeftOutAreOutOfReach) {
    const Sim sim{playground_level()};
    ASSERT_FALSE(sim.columns.empty());
    expect_left_out_columns_out_of_reach(sim);
}

TEST(ColumnsNear, FarFromEverythingNothingIsNear) {
    const Sim sim{playground_level()};
    // Starts with a stale entry, so the test also shows that columns_near clears the vector.
    std::vector<std::uint32_t> near{7};
    sim.columns_near({5000.0f, 0.0f, -5000.0f}, near);
    EXPECT_TRUE(near.empty());
}

}  // namespace
}  // namespace veltrock::sim
