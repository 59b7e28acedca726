/*
 * Checks tree generation from its small rules up to whole placement tries. Sizes, boundary tests
 * and trunk radius come first, then the paths for roots, twigs and limbs, and then try_tree, which
 * ties them together by drawing a site, testing it and growing a column. A shared random stream
 * runs through these steps, so several tests count draws as well as results: one draw more or less
 * would change what follows in the stream. The last tests cover the bucket grid that finds trees
 * near a candidate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>

#include "sim/mountain.h"
#include "sim/pmath.h"
#include "sim/tests/mountain_grids.h"

namespace veltrock::sim::mountain {
namespace {

// The height argument is a plain function pointer, so a lambda passed here cannot capture
// anything.
std::shared_ptr<const Terrain> terrain_of(float (*height)(std::size_t i, std::size_t j)) {
    std::vector<float> g(kGridPoints);
    for (std::size_t j = 0; j < kGridSide; ++j) {
        for (std::size_t i = 0; i < kGridSide; ++i) g[grid_index(i, j)] = height(i, j);
    }
    return std::make_shared<const Terrain>(kGridCells, kGridSpacing, std::move(g));
}

using testing::flat;

std::uint32_t draws_between(std::uint32_t before, std::uint32_t after) {
    // kStep is odd, so its inverse mod 2^32 turns a state difference into a draw count.
    std::uint32_t inv = Mulberry32::kStep;
    // Newton's iteration for an inverse modulo a power of two. An odd number is its own inverse
    // modulo 8, so the start has 3 correct bits, and each round doubles them: 6, 12, 24, 48. Five
    // rounds are more than the 32 bits need.
    for (int i = 0; i < 5; ++i) inv *= 2u - Mulberry32::kStep * inv;
    // Unsigned wraparound keeps the result right when the state has passed 2^32 between the two
    // readings.
    return (after - before) * inv;
}

TEST(TreeSizes, SmallTableUpTo70BigAbove) {
    struct Case {
        float h;
        std::uint32_t roots, limbs;
        float limb_step;
    };
    // The limb counts fit 10 + floor(h / 5) up to 70 and 22 + floor(h / 6) above: 70 gives 10 + 14
    // = 24, while 70.001 gives 22 + 11 = 33. The jump at 70 is therefore part of the expected
    // result.
    for (const Case c :
         {Case{40.0f, 6, 18, 2.0f}, Case{69.9f, 6, 23, 2.0f}, Case{70.0f, 6, 24, 2.0f},
          Case{70.001f, 8, 33, 3.0f}, Case{95.0f, 8, 37, 3.0f}, Case{150.0f, 8, 47, 3.0f}}) {
        const TreeSizes s = tree_sizes(c.h);
        EXPECT_EQ(s.roots, c.roots) << c.h;
        EXPECT_EQ(s.limbs, c.limbs) << c.h;
        EXPECT_EQ(s.limb_step, c.limb_step) << c.h;
    }
    EXPECT_EQ(tree_sizes(70.0f).twig_spacing, 3.2f);
    EXPECT_EQ(tree_sizes(71.0f).twig_length, 4.0f);
}

TEST(TreeTests, BoundariesAreExclusive) {
    EXPECT_FALSE(clear_of_spawn_pad(30.0f, 452.0f));  // exactly 22 yd from the pad's centre
    EXPECT_FALSE(clear_of_spawn_pad(8.0f, 430.0f));
    EXPECT_TRUE(clear_of_spawn_pad(30.0f, 452.001f));
    EXPECT_FALSE(tree_ground_height_ok(2.0f));
    EXPECT_FALSE(tree_ground_height_ok(200.0f));
    EXPECT_TRUE(tree_ground_height_ok(2.001f));
    EXPECT_TRUE(tree_ground_height_ok(199.99f));
    // Classes 0 and 2 are on opposite sides of a limit between 25.0 and 25.5: the value that one
    // accepts, the other refuses.
    EXPECT_FALSE(tree_zone_ok(kTreeClasses[0], 25.5f));
    EXPECT_TRUE(tree_zone_ok(kTreeClasses[0], 25.0f));
    EXPECT_TRUE(tree_zone_ok(kTreeClasses[2], 25.5f));
    EXPECT_FALSE(tree_zone_ok(kTreeClasses[2], 25.0f));
    EXPECT_TRUE(tree_inside_rim(474.0f, 0.0f));
    EXPECT_FALSE(tree_inside_rim(0.0f, -476.0f));
}

TEST(TrunkRadius, FlaresAtTheFootAndTapersToTheTop) {
    LedgeColumn c;
    c.base_y = 10.0f;
    c.top_y = 60.0f;
    c.radius = 2.0f;
    c.top_taper = 0.22f;
    EXPECT_EQ(trunk_radius_at(c, 10.0f), 3.0f);  // 1.5 R at the foot
    // The taper runs over 51, from the foot to 1 above top_y, and removes 1 - 0.22 = 0.78 of the
    // radius along the way. At 0.6 above the foot the flare factor is still its full 1.5.
    EXPECT_NEAR(trunk_radius_at(c, 10.6f), (1.0f - (0.6f / 51.0f) * 0.78f) * 2.0f * 1.5f, 1e-5f);
    // At 61 the taper is complete and the flare has died away, leaving 0.22 * 2 = 0.44. Higher
    // positions are held at the same value.
    EXPECT_NEAR(trunk_radius_at(c, 61.0f), 0.44f, 1e-6f);
    EXPECT_NEAR(trunk_radius_at(c, 200.0f), 0.44f, 1e-6f);
    EXPECT_GT(trunk_radius_at(c, 5.0f), 2.9f);
}

TEST(ColumnPath, ShortPathsStillGetTwoSegments) {
    const auto ground = flat(0.0f);
    Mulberry32 rng{99};
    // A length of 1 is less than a single step of 2, yet two segments are made, with three draws
    // for each. The direction (3, 0, 4) is normalised, so the path ends at 1 * (0.6, 0, 0.8).
    const GrownPath p = build_column_path(rng, *ground, Vec3(0, 50, 0), Vec3(3, 0, 4),
                                          PathShape{1.0f, 0.5f, 0.1f, 2.0f, 0.0f, 0.0f, 0.0f});
    ASSERT_EQ(p.points.size(), 3u);
    EXPECT_EQ(draws_between(99, rng.state), 6u);
    EXPECT_EQ(p.points[0], Vec3(0, 50, 0));
    EXPECT_EQ(p.radii[0], 0.5f);
    EXPECT_NEAR(p.points[2].x, 0.6f, 1e-5f);  // no wobble: straight along (0.6, 0, 0.8)
    EXPECT_NEAR(p.points[2].z, 0.8f, 1e-5f);
    EXPECT_NEAR(p.radii[2], 0.1f, 1e-6f);
}

TEST(ColumnPath, StopsBeforeTouchingTheGroundButSpendsTheStepsDraws) {
    const auto ground = flat(0.0f);
    Mulberry32 rng{5};
    // Radius 0.3 plus 0.4 clearance: a point at y 0.6 touches.
    const GrownPath p = build_column_path(rng, *ground, Vec3(0, 0.6f, 0), Vec3(1, 0, 0),
                                          PathShape{10.0f, 0.3f, 0.3f, 2.0f, 0.0f, 0.0f, 0.0f});
    EXPECT_EQ(p.points.size(), 1u);
    // Only the step that touched was paid for; the rest of the path, 10 long in steps of 2, takes
    // nothing from the stream.
    EXPECT_EQ(draws_between(5, rng.state), 3u);
}

TEST(GrowTree, RootsFirstThenTwigsBeforeEachLimb) {
    const auto ground = flat(10.0f);
    for (const float H : {55.0f, 70.0f, 120.0f}) {
        LedgeColumn c;
        c.center_x = 100.0f;
        c.center_z = -40.0f;
        // The radius share switches at the same height as the size table: 70 gives 2.8, and 120
        // gives 5.4.
        c.radius = (H > 70.0f ? 0.045f : 0.04f) * H;
        c.base_y = 9.4f;
        c.top_y = 10.0f + H;
        c.top_taper = 0.22f;
        Mulberry32 rng{0xABCDEFu};
        grow_tree(rng, *ground, c, H, 10.0f);
        const TreeSizes sizes = tree_sizes(H);
        ASSERT_GT(c.paths.size(), sizes.roots);
        for (std::uint32_t r = 0; r < sizes.roots; ++r) {
            const ColumnPath& root = c.paths[r];
            EXPECT_EQ(root.kind, PathKind::Root);
            ASSERT_EQ(root.points.size(), 8u);
            ASSERT_EQ(root.radii.size(), 8u);
            // The tip: radius 0.08, lying on the ground.
            EXPECT_NEAR(root.radii[7], 0.08f, 1e-6f);
            // The tip's centre is 0.3 of its radius above the ground, lowered by 0.2: 0.024 + 10 -
            // 0.2 = 9.824, so it is slightly buried.
            EXPECT_NEAR(root.points[7].y, (0.08f * 0.3f + 10.0f) - 0.2f, 1e-5f);
        }
        std::uint32_t limbs = 0;
        PathKind previous = PathKind::Root;
        for (std::size_t k = sizes.roots; k < c.paths.size(); ++k) {
            const ColumnPath& p = c.paths[k];
            ASSERT_NE(p.kind, PathKind::Root);
            ASSERT_EQ(p.points.size(), p.radii.size());
            if (p.kind == PathKind::Limb) {
                ++limbs;
                EXPECT_GT(p.points.size(), 2u);
            } else {
                EXPECT_GE(p.points.size(), 2u);
            }
            // After the loop this holds the kind of the last path alone, so the check below shows
            // that no twigs trail the final limb.
            previous = p.kind;
        }
        EXPECT_EQ(previous, PathKind::Limb);    // each limb follows its twigs
        EXPECT_EQ(limbs, sizes.limbs) << H;     // high above flat ground no limb is dropped
    }
}

// Each outcome of a try takes exactly the draws its tests reached.
TEST(TryTree, DrawAccountingByOutcome) {
    const Noise noise(kNoiseSeed);
    const auto plain = flat(10.0f);
    const auto wet = flat(1.0f);
    // Plateaus with cliffs: flat under most trunks, uneven around them.
    const auto cliffs =
        terrain_of([](std::size_t i, std::size_t) { return i % 6 == 0 ? 60.0f : 10.0f; });
    std::map<TreeOutcome, int> seen;
    // Starts each run from the same seed with an empty grid, and checks the draw count of each try
    // against its outcome. The counts rise with the tests: 2 draws for the rejections by position,
    // 3 for Sparse, 4 for TooClose, 5 for UnevenGround, and more once a tree is grown. Moving a
    // draw to the other side of a test would shift the stream for the tries after it. A failed
    // ASSERT leaves this lambda, not the whole test.
    auto run = [&](const Terrain& terrain, const TreeClass& cls, int tries,
                   std::vector<LedgeColumn>& columns) {
        Mulberry32 rng{kTreeSeed};
        PlacementGrid grid;
        const TreeSite site{terrain, noise, 10.0f};
        for (int t = 0; t < tries; ++t) {
            const std::uint32_t before = rng.state;
            const TreeOutcome o = try_tree(rng, cls, site, grid, columns);
            const std::uint32_t used = draws_between(before, rng.state);
            ++seen[o];
            switch (o) {
                case TreeOutcome::WrongZone:
                case TreeOutcome::BadHeight:
                case TreeOutcome::OutsideRim:
                case TreeOutcome::TooSteep:
                case TreeOutcome::OnSpawnPad:
                    ASSERT_EQ(used, 2u);
                    break;
                case TreeOutcome::Sparse:
                    ASSERT_EQ(used, 3u);
                    break;
                case TreeOutcome::TooClose:
                    ASSERT_EQ(used, 4u);
                    break;
                case TreeOutcome::UnevenGround:
                    ASSERT_EQ(used, 5u);
                    break;
                case TreeOutcome::Accepted: {
                    const LedgeColumn& c = columns.back();
                    ASSERT_GT(used, 5u);
                    EXPECT_EQ(c.top_taper, 0.22f);
                    EXPECT_TRUE(c.ledges.empty());
                    EXPECT_TRUE(clear_of_spawn_pad(c.center_x, c.center_z));
                    break;
                }
            }
        }
    };
    std::vector<LedgeColumn> plain_trees, others;
    run(*plain, kTreeClasses[0], 40000, plain_trees);
    run(*plain, kTreeClasses[2], 2000, others);
    // The next run has a new, empty grid, so the columns of the last one are dropped to keep list
    // and grid in step.
    others.clear();
    // Ground at height 1 is below the exclusive lower limit of 2, which supplies the BadHeight
    // outcome.
    run(*wet, kTreeClasses[0], 200, others);
    others.clear();
    run(*cliffs, kTreeClasses[3], 3000, others);
    // TooSteep is missing from this list because it has its own test below. Indexing the map with
    // an outcome that did not occur yields 0 and so fails the check.
    for (const TreeOutcome o :
         {TreeOutcome::WrongZone, TreeOutcome::BadHeight, TreeOutcome::OutsideRim,
          TreeOutcome::OnSpawnPad, TreeOutcome::Sparse, TreeOutcome::TooClose,
          TreeOutcome::UnevenGround, TreeOutcome::Accepted}) {
        EXPECT_GT(seen[o], 0) << static_cast<int>(o);
    }
    // Accepted trees of one class keep the spacing to each other.
    for (std::size_t a = 0; a < plain_trees.size(); ++a) {
        for (std::size_t b = a + 1; b < plain_trees.size(); ++b) {
            const LedgeColumn &p = plain_trees[a], &q = plain_trees[b];
            // The plain terrain lies at 10, so this is the later tree's height above ground, while
            // the earlier tree p is measured from its base_y.
            const float H = q.top_y - 10.0f;
            const float d = pm::hypot(p.center_x - q.center_x, p.center_z - q.center_z);
            if (d < 60.0f) {
                // For example, an earlier tree spanning 50.6 with radius 2 and a later one of
                // height 50 need more than 100.6 * 0.15 + 2 + 2 = 19.09 yards. The rule uses the
                // earlier tree's radius, so the order of the pair matters. Pairs 60 or more apart
                // are skipped.
                ASSERT_GT(d, ((p.top_y - p.base_y) + H) * 0.3f * 0.5f + p.radius + 2.0f);
            }
        }
    }
}

TEST(TryTree, SteepGroundIsRejectedAfterTheRimTest) {
    const Noise noise(kNoiseSeed);
    // A rise of 0.9 per 1.5 yards is a slope of 0.6, with ny = 1 / sqrt(1.36), about 0.857. Ground
    // below the height limit of 200 exists just for i under 200, that is x below -300, so many
    // tries fail for other reasons.
    const auto slope = terrain_of([](std::size_t i, std::size_t) { return 20.0f + i * 0.9f; });
    Mulberry32 rng{kTreeSeed};
    PlacementGrid grid;
    std::vector<LedgeColumn> columns;
    const TreeSite site{*slope, noise, 10.0f};
    int steep = 0;
    for (int t = 0; t < 500; ++t) {
        const TreeOutcome o = try_tree(rng, kTreeClasses[0], site, grid, columns);
        EXPECT_NE(o, TreeOutcome::Accepted);  // slope 0.6: ny 0.86 is not above 0.86
        if (o == TreeOutcome::TooSteep) ++steep;
    }
    // Without this, the test would pass even if the other rejections hid the slope test
    // completely.
    EXPECT_GT(steep, 0);
}

TEST(PlacementGrid, BucketCoordinatesAreClamped) {
    EXPECT_EQ(PlacementGrid::coord(-640.0f), 0u);
    EXPECT_EQ(PlacementGrid::coord(-620.001f), 0u);
    // Buckets are 20 wide and start at -640, so -620 gives (-620 + 640) / 20 = 1. Indexes stop at
    // 0 and 63, and NaN goes to 0.
    EXPECT_EQ(PlacementGrid::coord(-620.0f), 1u);
    EXPECT_EQ(PlacementGrid::coord(0.0f), 32u);
    EXPECT_EQ(PlacementGrid::coord(639.9f), 63u);
    EXPECT_EQ(PlacementGrid::coord(5000.0f), 63u);
    EXPECT_EQ(PlacementGrid::coord(-5000.0f), 0u);
    EXPECT_EQ(PlacementGrid::coord(std::nanf("")), 0u);
}

TEST(PlacementGrid, QueryVisitsRowsThenColumnsInInsertionOrder) {
    PlacementGrid grid;
    grid.insert(5.0f, 5.0f, 7);     // bucket (32, 32)
    grid.insert(25.0f, -15.0f, 3);  // (33, 31)
    grid.insert(-15.0f, 25.0f, 9);  // (31, 33)
    grid.insert(5.0f, 6.0f, 1);     // (32, 32), after 7
    grid.insert(45.0f, 5.0f, 4);    // (34, 32): two buckets away
    // The leftover 42 shows that a query replaces the contents of out instead of appending to
    // them.
    std::vector<std::uint64_t> out{42};
    // A query returns whole buckets without a distance test: item 3 is about 28 yards away and is
    // still listed for a radius of 20. Callers needing a true radius must check it themselves.
    query_buckets(grid, 5.0f, 5.0f, 20.0f, out);  // k = 1
    EXPECT_EQ(out, (std::vector<std::uint64_t>{3, 7, 1, 9}));
    query_buckets(grid, 5.0f, 5.0f, 20.5f, out);  // k = 2
    EXPECT_EQ(out, (std::vector<std::uint64_t>{3, 7, 1, 4, 9}));
    query_buckets(grid, -1000.0f, -1000.0f, 30.0f, out);  // clamped at the corner
    EXPECT_TRUE(out.empty());
    // Both the insert and the query clamp, so an item far outside the grid is found in the corner
    // bucket.
    grid.insert(-700.0f, -700.0f, 11);
    query_buckets(grid, -630.0f, -630.0f, 1.0f, out);
    EXPECT_EQ(out, (std::vector<std::uint64_t>{11}));
}

}  // namespace
}  // namespace veltrock::sim::mountain
