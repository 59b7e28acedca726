// Facts of the generated mountain. The whole suite runs in one process, so the mountain is
// generated once (the cache behind mountain_level) and once more for the purity check.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/digest/digest.h"
#include "sim/level.h"
#include "sim/mountain.h"
#include "sim/pmath.h"

namespace veltrock::sim::mountain {
namespace {

// The static is filled on the first call, whichever test makes it, and later tests read the same
// const object. A test that has to change a level takes its own copy instead.
const Level& mountain() {
    static const Level level = mountain_level();
    return level;
}

// Reads the grid point itself without interpolation, so the other tests have an exact height to
// compare with.
float pad_height() {
    return mountain().terrain->heights[grid_index(kPadColumn, kPadRow)];
}

TEST(MountainLevel, RecordFields) {
    const Level& m = mountain();
    EXPECT_TRUE(m.boxes.empty());
    EXPECT_TRUE(m.steps.empty());
    EXPECT_TRUE(m.item_spawns.empty());
    EXPECT_TRUE(m.bars.empty());
    ASSERT_TRUE(m.terrain);
    EXPECT_EQ(m.terrain->cells, 800u);
    EXPECT_EQ(m.terrain->cell_size, 1.5f);
    EXPECT_EQ(m.terrain->half_extent, 600.0f);
    EXPECT_EQ(m.water_height, 0.0f);
    EXPECT_EQ(m.max_throw_speed, 38.0f);
    EXPECT_EQ(m.rope_length, 60.0f);
    EXPECT_TRUE(m.own_rope);
    ASSERT_TRUE(m.marker.has_value());
    EXPECT_EQ(*m.marker, Vec3(32.5f, pad_height(), 432.5f));
}

TEST(MountainLevel, SpawnStandsOnTheFlatPad) {
    const Level& m = mountain();
    // The spawn is about 3.6 yd from the pad's centre at (30, 430), and 0.2 above the ground.
    EXPECT_EQ(m.spawn, Vec3(27.0f, m.terrain->height_at(27.0f, 428.0f) + 0.2f, 428.0f));
    // Exact equality with a grid point's height holds only because the ground under the spawn is
    // flat.
    EXPECT_EQ(m.spawn.y, pad_height() + 0.2f);
    // Every grid corner of a cell within 5 yd of the centre lies within 10 yd: flat.
    for (float dx = -5.0f; dx <= 5.0f; dx += 0.25f) {
        // Steps of 0.25 are exact in binary, so both loops do reach 5.0 and cover the whole
        // square.
        for (float dz = -5.0f; dz <= 5.0f; dz += 0.25f) {
            const float x = 30.0f + dx, z = 430.0f + dz;
            ASSERT_EQ(m.terrain->height_at(x, z), pad_height()) << x << " " << z;
        }
    }
    EXPECT_GT(pad_height(), 0.0f);  // above the water line
}

TEST(MountainLevel, SummitIsTheHighestPointNearTheCentre) {
    const Level& m = mountain();
    ASSERT_TRUE(m.summit.has_value());
    const Vec3 s = *m.summit;
    // The mountain's centre is (0, -150), hence z + 150.
    EXPECT_LT(pm::hypot(s.x, s.z + 150.0f), 120.0f);
    EXPECT_GT(s.y, 300.0f);
    const auto& h = m.terrain->heights;
    for (std::size_t k = 0; k < kGridPoints; ++k) {
        // The grid is stored row by row: the remainder of k is the column along x, the quotient
        // the row along z.
        const float x = grid_coord(k % kGridSide), z = grid_coord(k / kGridSide);
        if (pm::hypot(x, z + 150.0f) < 120.0f) {
            ASSERT_LE(h[k], s.y);
        }
    }
    // The summit lies on the ground itself, without the 0.2 lift that the spawn has.
    EXPECT_EQ(m.terrain->height_at(s.x, s.z), s.y);
}

TEST(MountainLevel, LakeAroundTheMountain) {
    // Far outside the rim the falloff gives 1 * (-1.5 - h) + h: -1.5 up to the rounding of h.
    const auto& h = mountain().terrain->heights;
    // Two opposite corners and the middles of two edges. Indices run to 800 because 800 cells have
    // 801 points a side.
    for (const std::size_t k :
         {grid_index(0, 0), grid_index(800, 800), grid_index(0, 400), grid_index(400, 800)}) {
        EXPECT_NEAR(h[k], -1.5f, 1e-5f) << k;
    }
}

TEST(MountainLevel, TreesPassEveryPlacementTest) {
    const Level& m = mountain();
    const Terrain& t = *m.terrain;
    ASSERT_GT(m.columns.size(), 100u);
    const Noise noise(kNoiseSeed);
    for (const LedgeColumn& c : m.columns) {
        const float x = c.center_x, z = c.center_z;
        const float h0 = t.height_at(x, z);
        ASSERT_TRUE(tree_ground_height_ok(h0));
        ASSERT_TRUE(tree_inside_rim(x, z));
        ASSERT_TRUE(clear_of_spawn_pad(x, z));
        // Repeats the clearance from the pad's centre with plain numbers, so a change to the limit
        // in clear_of_spawn_pad shows here.
        ASSERT_GT(pm::hypot(x - 30.0f, z - 430.0f), 22.0f);
        EXPECT_TRUE(c.ledges.empty());
        EXPECT_EQ(c.top_taper, 0.22f);
        // The tree's height counts from the ground at the trunk's axis, not from base_y, which is
        // sunk below the lowest ground around the trunk.
        const float H = c.top_y - h0;
        // The smallest tree is 60 * 0.55 = 33 yd; the 0.01 absorbs the rounding of getting H back
        // from top_y.
        ASSERT_GE(H, 60.0f * 0.55f - 0.01f);
        ASSERT_LE(H, 150.0f);
        const GroundRange g = trunk_ground_range(t, x, z, c.radius);
        ASSERT_EQ(c.base_y, g.low - 0.6f);
        // Limits the slope under a trunk: with radius 2 the ground around it may differ by at most
        // 6.5 yd.
        ASSERT_LE(g.high - g.low, c.radius * 2.5f + 1.5f);
        // Radius 0.04 H (0.045 above 70 yd) times 0.9 to 1.1.
        const float k = H > 70.0f ? 0.045f : 0.04f;
        // A tree of 50 yd has radius 1.8 to 2.2, one of 100 yd 4.05 to 4.95. The extra 0.1 %
        // allows for H being recomputed here.
        ASSERT_GE(c.radius, k * H * 0.9f * 0.999f);
        ASSERT_LE(c.radius, k * H * 1.1f * 1.001f);
    }
}

// Works the sizes out again from each finished tree's height. The paths have a fixed order, all
// roots first and a limb last, so the index alone tells a root from the rest.
TEST(MountainLevel, RootAndLimbCountsFollowTheTreeHeight) {
    const Level& m = mountain();
    for (const LedgeColumn& c : m.columns) {
        const float H = c.top_y - m.terrain->height_at(c.center_x, c.center_z);
        const TreeSizes sizes = tree_sizes(H);
        ASSERT_GT(c.paths.size(), sizes.roots);
        std::uint32_t limbs = 0;
        for (std::size_t k = 0; k < c.paths.size(); ++k) {
            const ColumnPath& p = c.paths[k];
            ASSERT_EQ(p.points.size(), p.radii.size());
            if (k < sizes.roots) {
                ASSERT_EQ(p.kind, PathKind::Root);
                ASSERT_EQ(p.points.size(), 8u);
            } else {
                ASSERT_NE(p.kind, PathKind::Root);
                // A limb needs at least three points, any other path that isn't a root at least
                // two.
                ASSERT_GE(p.points.size(), p.kind == PathKind::Limb ? 3u : 2u);
                if (p.kind == PathKind::Limb) ++limbs;
            }
        }
        ASSERT_EQ(c.paths.back().kind, PathKind::Limb);
        ASSERT_LE(limbs, sizes.limbs);
        // Some limbs may be missing, but more than half must be there: with sizes.limbs 9, the
        // integer division asks for at least 5.
        ASSERT_GT(limbs, sizes.limbs / 2);
    }
}

TEST(MountainLevel, BothTreeZonesArePlanted) {
    const Level& m = mountain();
    const Noise noise(kNoiseSeed);
    std::size_t on = 0, off = 0;
    // The profile height 25 divides the two zones; a tree at exactly 25 counts as off the
    // mountain.
    for (const LedgeColumn& c : m.columns) {
        (mountain_profile(noise, c.center_x, c.center_z) > 25.0f ? on : off) += 1;
    }
    EXPECT_GT(on, 10u);
    EXPECT_GT(off, 10u);
}

TEST(MountainLevel, RockCountAndPlacement) {
    const Level& m = mountain();
    EXPECT_GE(m.props.size(), 4200u);
    // The count may run a little past 4200, by at most five rocks.
    EXPECT_LE(m.props.size(), 4205u);
    for (const Prop& r : m.props) {
        const float x = r.position.x, z = r.position.z;
        ASSERT_LE(superellipse_distance(x, z), 485.0f);
        // The clearance grows with the rock: radius 2 keeps its centre 16 yd from the pad's
        // centre.
        ASSERT_GE(pm::hypot(x - 30.0f, z - 430.0f), (10.0f + r.radius) + 4.0f);
        const float h = m.terrain->height_at(x, z);
        ASSERT_GE(h, -0.5f);
        // A rock's centre lies from 0.13 radii below the ground to 0.42 above it, so for radius 2
        // from -0.26 to +0.84 yd; 1e-4 covers rounding.
        ASSERT_LE(r.position.y, h + 0.42f * r.radius + 1e-4f);
        ASSERT_GE(r.position.y, h - 0.13f * r.radius - 1e-4f);
    }
}

TEST(MountainLevel, CopiesAreEqualAndShareOneTerrain) {
    Level a = mountain_level();
    const Level b = mountain_level();
    EXPECT_TRUE(a == b);
    // Equal pointers show that the heights are shared between copies, which is sound because the
    // terrain is const.
    EXPECT_EQ(a.terrain.get(), b.terrain.get());
    EXPECT_EQ(a.terrain.get(), mountain().terrain.get());

    // Changes both nested and top-level data of one copy. If columns, paths or props were shared
    // with the cache, the fresh copy below would differ from b.
    a.columns[0].paths.clear();
    a.columns.pop_back();
    a.props[0].radius = 99.0f;
    a.props.clear();
    const Level c = mountain_level();
    EXPECT_TRUE(c == b);
    EXPECT_FALSE(c == a);
}

TEST(MountainLevel, GenerationIsPure) {
    // Calls the generator directly, past the cache.
    const Level again = generate_mountain();
    const Level& m = mountain();
    // Different terrain objects prove that the mountain was really built twice, so the comparisons
    // below don't compare a value with itself.
    EXPECT_NE(again.terrain.get(), m.terrain.get());
    EXPECT_EQ(again.terrain->heights, m.terrain->heights);
    EXPECT_EQ(again.columns, m.columns);
    EXPECT_EQ(again.props, m.props);
    EXPECT_EQ(again.summit, m.summit);
    EXPECT_EQ(again.spawn, m.spawn);
}

// The recorded result of this implementation (the digest program prints the same values). A
// change here means the mountain changed: every peer must then run the same build.
TEST(MountainLevel, MatchesTheRecordedMountain) {
    const Level& m = mountain();
    // Separate hashes tell whether the ground or the rocks changed. FNV-1a depends on the order of
    // its input, so the same rocks in another order fail too.
    digest::Fnv1a heights, props;
    for (const float v : m.terrain->heights) heights.f32(v);
    for (const Prop& p : m.props) {
        props.f32(p.position.x);
        props.f32(p.position.y);
        props.f32(p.position.z);
        props.f32(p.radius);
    }
    EXPECT_EQ(heights.value(), 0x91839c6edee52339ull);
    EXPECT_EQ(props.value(), 0xfdc1478ae490b7d6ull);
    EXPECT_EQ(m.columns.size(), 382u);
    EXPECT_EQ(m.props.size(), 4200u);
}

}  // namespace
}  // namespace veltrock::sim::mountain
