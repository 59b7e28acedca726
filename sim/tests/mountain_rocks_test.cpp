/*
 * Checks the placement of rocks on flat ground, where each limit can be worked out by hand.
 * try_place_rock tests a candidate against the rim, the spawn pad, the water, the trees and the
 * rocks already in the RockField; one that passes joins props and the placement grid. The order of
 * calls within a test therefore matters, as a placed rock blocks later ones. The last test runs
 * place_rocks as a whole.
 */
#include <gtest/gtest.h>

#include <memory>

#include "sim/mountain.h"
#include "sim/tests/mountain_grids.h"

namespace veltrock::sim::mountain {
namespace {

using testing::flat;

// Each test gets new ground at height 3 and an empty tree list; a test that needs trees fills the
// list before building its RockField.
class Rocks : public ::testing::Test {
  protected:
    std::shared_ptr<const Terrain> ground = flat(3.0f);
    std::vector<LedgeColumn> trees;
};

TEST_F(Rocks, PlacedRockSitsOnTheGroundAndIsIndexed) {
    RockField f(*ground, trees);
    ASSERT_TRUE(try_place_rock(f, 100.0f, 50.0f, 2.0f, RockKind::Single));
    ASSERT_EQ(f.props.size(), 1u);
    EXPECT_EQ(f.props[0].position, Vec3(100.0f, 3.0f + 0.42f * 2.0f, 50.0f));
    EXPECT_EQ(f.props[0].radius, 2.0f);
    // The bucket holds the rock's index in props, here 0.
    EXPECT_EQ(f.rocks.bucket(PlacementGrid::coord(100.0f), PlacementGrid::coord(50.0f)),
              (std::vector<std::uint64_t>{0}));
}

TEST_F(Rocks, RimPadAndWaterLimits) {
    RockField f(*ground, trees);
    EXPECT_EQ(superellipse_distance(485.0f, 0.0f), 485.0f);
    EXPECT_TRUE(
        try_place_rock(f, 485.0f, 0.0f, 1.0f, RockKind::Single));  // exactly on the rim: kept
    EXPECT_FALSE(try_place_rock(f, 0.0f, -485.1f, 1.0f, RockKind::Single));
    // Off the pad by (10 + size) + 4.
    EXPECT_FALSE(try_place_rock(f, 30.0f, 430.0f + 15.99f, 2.0f, RockKind::Single));
    // This also shows that a refused rock leaves no trace: the one refused just before was 0.01 yd
    // away and would block this one.
    EXPECT_TRUE(try_place_rock(f, 30.0f, 430.0f + 16.0f, 2.0f, RockKind::Single));

    const auto shallow = flat(-0.5f);
    const auto deep = flat(-0.51f);
    RockField s(*shallow, trees), d(*deep, trees);
    // The lowest ground allowed is -0.5, the limit included.
    EXPECT_TRUE(try_place_rock(s, 0.0f, 0.0f, 1.0f, RockKind::Single));
    EXPECT_FALSE(try_place_rock(d, 0.0f, 0.0f, 1.0f, RockKind::Single));
}

TEST_F(Rocks, KeepClearOfTrees) {
    LedgeColumn tree;
    tree.center_x = 100.0f;
    tree.center_z = 100.0f;
    tree.radius = 2.0f;
    trees.push_back(tree);
    RockField f(*ground, trees);
    // (2 * 1.5 + 1) + 0.8 = 4.8 yd from the trunk's axis.
    EXPECT_FALSE(try_place_rock(f, 104.79f, 100.0f, 1.0f, RockKind::Single));
    // Satellites keep the same distance from trees as ordinary rocks.
    EXPECT_FALSE(try_place_rock(f, 100.0f, 95.21f, 1.0f, RockKind::Satellite));
    EXPECT_TRUE(try_place_rock(f, 104.8f, 100.0f, 1.0f, RockKind::Single));
}

TEST_F(Rocks, SatellitesMayOverlapOrdinaryRocksMayNot) {
    RockField f(*ground, trees);
    ASSERT_TRUE(try_place_rock(f, 0.0f, 0.0f, 1.0f, RockKind::Single));
    // Ordinary: summed radii plus 0.3.
    EXPECT_FALSE(try_place_rock(f, 2.29f, 0.0f, 1.0f, RockKind::Single));
    // Satellite: 55 % of the summed radii, tested against every rock, its parent too.
    EXPECT_FALSE(try_place_rock(f, 1.09f, 0.0f, 1.0f, RockKind::Satellite));
    // The limit is 0.55 * (1 + 1) = 1.1 yd.
    EXPECT_TRUE(try_place_rock(f, 0.0f, 1.1f, 1.0f, RockKind::Satellite));
    // Exactly 2.3 yd from the first rock and about 2.55 from the satellite, so both distances
    // suffice.
    EXPECT_TRUE(try_place_rock(f, -2.3f, 0.0f, 1.0f, RockKind::Single));
    EXPECT_EQ(f.props.size(), 3u);
}

TEST_F(Rocks, PlaceRocksStopsAtTheTarget) {
    const Noise noise(kNoiseSeed);
    const std::vector<Prop> rocks = place_rocks(*ground, noise, trees);
    EXPECT_GE(rocks.size(), kRockTarget);
    EXPECT_LE(rocks.size(), kRockTarget + 5);
    for (const Prop& r : rocks) {
        ASSERT_LE(superellipse_distance(r.position.x, r.position.z), 485.0f);
        ASSERT_GE(r.radius, 0.5f * 0.3f);
        ASSERT_LT(r.radius, 6.6f);
    }
}

}  // namespace
}  // namespace veltrock::sim::mountain
