/*
 * Checks how a level becomes a physics world, and how that world answers queries.
 * build_physics_world fills several parallel views of the same level: engine colliders with their
 * owners, static boxes, rope capsules and, where there is one, a terrain heightfield. Most build
 * tests address entries by position, so the insertion order is part of what they fix, and adding a
 * piece to the playground shifts the indexes after it. The query tests then use these views
 * through rays, segments and points, on the flat playground or on small terrain levels.
 */
#include "sim/physics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sim/terrain.h"

namespace veltrock::sim {
namespace {

void expect_vec(Vec3 got, Vec3 want, float tol = 1e-5f) {
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.z, want.z, tol);
}

void expect_box(const Aabb& got, const Aabb& want, float tol = 1e-5f) {
    EXPECT_NEAR(got.min_x, want.min_x, tol);
    EXPECT_NEAR(got.min_y, want.min_y, tol);
    EXPECT_NEAR(got.min_z, want.min_z, tol);
    EXPECT_NEAR(got.max_x, want.max_x, tol);
    EXPECT_NEAR(got.max_y, want.max_y, tol);
    EXPECT_NEAR(got.max_z, want.max_z, tol);
}

// Colliders of a freshly built world, in insertion order (nothing was removed yet).
ColliderHandle nth_collider(std::uint32_t i) {
    // Both fields identify a collider, and the second is 0 for a slot used for the first time. In
    // a world where colliders have been removed, this shortcut would no longer be valid.
    return {i, 0};
}

// A grid of n cells needs n + 1 samples per side, so the default takes 81 heights. It covers 8 * 4
// = 32 units, from -16 to 16.
std::shared_ptr<const Terrain> flat_terrain(float height, std::uint64_t cells = 8,
                                            float cell = 4.0f) {
    return std::make_shared<const Terrain>(cells, cell,
                                           std::vector<float>((cells + 1) * (cells + 1), height));
}

TEST(PhysicsWorldBuild, PlaygroundCollidersComeInTheirFixedOrder) {
    const PhysicsSide side = build_physics_world(playground_level());
    std::vector<ColliderOwner> want;
    want.push_back(ColliderOwner::ground());
    for (float s : {3.0f, 6.0f, 9.0f, 12.0f, 15.0f}) want.push_back(ColliderOwner::box(s));
    for (std::uint64_t c = 0; c < 3; ++c) {  // trees: trunk and four crown spheres
        want.push_back(ColliderOwner::column(OwnerKind::ColumnBody, c));
        for (int k = 0; k < 4; ++k) want.push_back(ColliderOwner::column(OwnerKind::ColumnTop, c));
    }
    for (std::uint64_t c = 3; c < 5; ++c) {  // trunk and five ledges
        want.push_back(ColliderOwner::column(OwnerKind::ColumnBody, c));
        for (int k = 0; k < 5; ++k)
            want.push_back(ColliderOwner::column(OwnerKind::ColumnLedge, c));
    }
    for (int k = 0; k < 2 + 19; ++k) want.push_back(ColliderOwner::static_piece());  // bars, steps
    // The total is 1 ground + 5 boxes + 3 * 5 for the trees + 2 * 6 for the ledge columns + 2 bars
    // + 19 steps = 54. Keeping the owner map at the same size means that each collider has an
    // owner entry.
    ASSERT_EQ(side.physics.collider_count(), 54u);
    ASSERT_EQ(side.collider_owners.size(), 54u);
    for (std::uint32_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(side.collider_owners.at(nth_collider(i)), want[i]) << "collider " << i;
    }
    EXPECT_FALSE(side.terrain_collider.has_value());
    EXPECT_EQ(side.physics.body_count(), 0u);
}

TEST(PhysicsWorldBuild, PlaygroundGroundIsAFlatBoxWithItsTopAtZero) {
    const PhysicsSide side = build_physics_world(playground_level());
    const ColliderHandle ground = nth_collider(0);
    const Shape& s = side.physics.collider_shape(ground);
    ASSERT_EQ(s.kind, ShapeKind::Cuboid);
    EXPECT_EQ(s.half_extents, (Vec3{500.0f, 1.0f, 500.0f}));
    // With a half height of 1, a centre at y = -1 puts the top face at y = 0.
    EXPECT_EQ(side.physics.collider_translation(ground), (Vec3{0.0f, -1.0f, 0.0f}));
    EXPECT_FLOAT_EQ(side.physics.friction(ground), 1.0f);
    // A ray from above lands at y = 0, anywhere on the ground.
    const RayHit hit =
        side.cast_ray({100.0f, 10.0f, 100.0f}, {0.0f, -1.0f, 0.0f}, 50.0f, Solidity::Solid);
    ASSERT_EQ(hit.hit_count, 1u);
    EXPECT_EQ(hit.collider, ground);
    EXPECT_FLOAT_EQ(hit.toi, 10.0f);
}

TEST(PhysicsWorldBuild, BoxColliderReachesOneBelowGroundButItsStaticBoxDoesNot) {
    const PhysicsSide side = build_physics_world(playground_level());
    const ColliderHandle box = nth_collider(1);  // size 3 at (-38.5, -31.5)
    const Shape& s = side.physics.collider_shape(box);
    // The collider spans -1 to 3, a height of 4, which gives the half height 2 and a centre at y =
    // 1. The static box keeps the visible span of 0 to 3.
    EXPECT_EQ(s.half_extents, (Vec3{1.5f, 2.0f, 1.5f}));
    const Vec3 c = side.physics.collider_translation(box);
    EXPECT_FLOAT_EQ(c.y - s.half_extents.y, -1.0f);
    EXPECT_FLOAT_EQ(c.y + s.half_extents.y, 3.0f);
    EXPECT_FLOAT_EQ(side.physics.friction(box), 0.9f);
    expect_box(side.static_boxes[0], {-40.0f, 0.0f, -33.0f, -37.0f, 3.0f, -30.0f});
}

TEST(PhysicsWorldBuild, StepsOnTheGroundAreExtendedDownward) {
    const PhysicsSide side = build_physics_world(playground_level());
    // Steps follow ground, 5 boxes, 27 column colliders and 2 bars.
    const ColliderHandle wall = nth_collider(35);
    // The beam is the 18th step. It hangs at 13.3 to 14, clear of the ground, so its collider
    // keeps its own size and centre.
    const ColliderHandle beam = nth_collider(35 + 17);
    const Vec3 wc = side.physics.collider_translation(wall);
    const Vec3 wh = side.physics.collider_shape(wall).half_extents;
    // The wall is 12 high, so hy is 6 and the collider's half height is 6.5 about y = 5.5, which
    // spans -1 to 12.
    EXPECT_EQ(wh, (Vec3{1.0f, 6.5f, 9.0f}));
    // Half height hy + 0.5 about y - 0.5: the top stays, the bottom goes 1 below the ground.
    EXPECT_FLOAT_EQ(wc.y - wh.y, -1.0f);
    EXPECT_FLOAT_EQ(wc.y + wh.y, 12.0f);
    EXPECT_EQ(side.physics.collider_shape(beam).half_extents, (Vec3{0.35f, 0.35f, 8.3f}));
    EXPECT_EQ(side.physics.collider_translation(beam), (Vec3{62.0f, 13.65f, 20.0f}));
    // The static box is the step itself.
    expect_box(side.static_boxes[34], {7.5f, 0.0f, -9.0f, 9.5f, 12.0f, 9.0f});
}

// The ground has no static box, so indexes here are one lower than those of the colliders: the
// first step is 34, not 35. After the 5 boxes come 5 entries per tree, which puts column 3's own
// box at 20 and its first ledge at 21. Bars start at 5 + 27 = 32, and the last step is 52.
TEST(PhysicsWorldBuild, PlaygroundStaticBoxesInOrder) {
    const PhysicsSide side = build_physics_world(playground_level());
    // 5 boxes, per column its box then crown spheres or ledges (27), 2 bars, 19 steps.
    ASSERT_EQ(side.static_boxes.size(), 53u);
    expect_box(side.static_boxes[5],
               {-14.0f - 1.35f, 0.0f, -7.0f - 1.35f, -14.0f + 1.35f, 10.0f, -7.0f + 1.35f});
    // A crown sphere is stored as its bounding box: radius 4.1 around (-14, 12.85, -7).
    expect_box(side.static_boxes[6], {-18.1f, 12.85f - 4.1f, -11.1f, -9.9f, 12.85f + 4.1f, -2.9f});
    // Column 3's first ledge points along +z (angle pi/2) at height 14, half length 3.16.
    expect_box(side.static_boxes[21],
               {42.0f - 0.35f, 13.65f, 20.0f + 0.48f, 42.0f + 0.35f, 14.35f, 20.0f + 6.8f}, 1e-4f);
    expect_box(side.static_boxes[32], {7.1f, 2.42f, -4.2f, 7.5f, 2.82f, -3.8f});
    expect_box(side.static_boxes[52], {68.0f, 0.0f, 14.0f, 76.0f, 4.0f, 26.0f});
}

TEST(PhysicsWorldBuild, PlaygroundRopeCapsules) {
    const PhysicsSide side = build_physics_world(playground_level());
    // Ten ledges, then the thin steps: the two lowest stairs, two posts and the beam.
    ASSERT_EQ(side.rope_capsules.size(), 15u);
    // The capsule's axis runs the full length of the ledge, from 20.48 to 26.8, which is twice the
    // half length of 3.16. Its top is the axis height plus the half thickness, 14 + 0.35.
    const RopeCapsule& ledge = side.rope_capsules[0];
    expect_vec(ledge.a, {42.0f, 14.0f, 20.48f}, 1e-4f);
    expect_vec(ledge.b, {42.0f, 14.0f, 26.8f}, 1e-4f);
    EXPECT_FLOAT_EQ(ledge.top_y, 14.35f);
    // Index 10 is the first capsule after the ten ledges. A thin step's axis follows its longest
    // side, here z from 18 to 22, and the radius 0.5 is larger than the 0.25 by which the axis
    // clears the ground.
    const RopeCapsule& stair = side.rope_capsules[10];
    expect_vec(stair.a, {18.5f, 0.25f, 18.0f});
    expect_vec(stair.b, {18.5f, 0.25f, 22.0f});
    EXPECT_FLOAT_EQ(stair.radius, 0.5f);
    const RopeCapsule& post = side.rope_capsules[12];
    expect_vec(post.a, {62.0f, 0.0f, 12.0f});
    expect_vec(post.b, {62.0f, 14.0f, 12.0f});
    EXPECT_FLOAT_EQ(post.radius, 0.3f);
    const RopeCapsule& beam = side.rope_capsules[14];
    expect_vec(beam.a, {62.0f, 13.65f, 11.7f});
    expect_vec(beam.b, {62.0f, 13.65f, 28.3f});
    EXPECT_FLOAT_EQ(beam.radius, 0.35f);
    // The reach is 1.12 times the radius, 0.35 * 1.12 = 0.392. The bounds are grown by the reach
    // and not by the radius, so a search by bounds also finds ropes that are near without
    // touching.
    EXPECT_FLOAT_EQ(beam.reach, 0.392f);
    EXPECT_FLOAT_EQ(beam.top_y, 14.0f);
    expect_box(beam.bounds, Aabb::of_segment(beam.a, beam.b, 0.392f));
}

TEST(PhysicsWorldBuild, ColumnPathsAndTheSegmentedTrunk) {
    Level level;
    LedgeColumn c;
    c.center_x = 0.0f;
    c.center_z = 0.0f;
    c.base_y = 0.0f;
    c.radius = 1.0f;
    c.top_y = 10.0f;
    c.top_taper = 0.92f;
    // This root has a radius of 0.3 throughout and gets no capsule, although a limb segment of the
    // same radius does. The path's kind therefore matters as well as its thickness.
    ColumnPath thin_root;
    thin_root.kind = PathKind::Root;
    thin_root.points = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    thin_root.radii = {0.3f, 0.3f, 0.3f};
    ColumnPath limb;
    limb.kind = PathKind::Limb;
    limb.points = {{0, 5, 0}, {1, 6, 0}, {2, 7, 0}, {3, 7.5f, 0}, {4, 8, 0}};
    // The two segments touching the 0.2 point get no capsule, even though the last one widens to
    // 0.5 again. That leaves the segments from point 0 to 1 and from 1 to 2.
    limb.radii = {0.4f, 0.35f, 0.3f, 0.2f, 0.5f};
    c.paths = {thin_root, limb};
    level.columns = {c};
    const PhysicsSide side = build_physics_world(level);
    // Ground, 7 trunk segments (1 long up to 3.5 r above the foot, then 4), 2 limb capsules.
    ASSERT_EQ(side.physics.collider_count(), 1u + 7u + 2u);
    // Seven segments fit a trunk that starts 1 below its foot: -1 to 0, 0 to 1, 1 to 2, 2 to 3 and
    // 3 to 4, then 4 to 8 and 8 to 11. The lowest lies under the foot, where neither taper nor
    // flare decay has begun, so its radius is exactly 1.5.
    const Shape& foot = side.physics.collider_shape(nth_collider(1));
    EXPECT_EQ(foot.kind, ShapeKind::Cylinder);
    EXPECT_FLOAT_EQ(foot.half_height, 0.5f);
    EXPECT_FLOAT_EQ(foot.radius, 1.5f);  // flared: 1 + 0.5 e^0
    const Shape& top = side.physics.collider_shape(nth_collider(7));
    EXPECT_FLOAT_EQ(top.half_height, 1.5f);
    // The top segment takes its radius at its middle, y = 9.5. The taper has covered 9.5 of 11 and
    // removes 1 - 0.92 = 0.08 of the radius at the end; the flare starts to decay at 0.6 above the
    // foot, hence 9.5 - 0.6 = 8.9.
    EXPECT_NEAR(top.radius,
                (1.0f - (9.5f / 11.0f) * 0.08f) * (1.0f + 0.5f * std::exp(-8.9f / 1.3f)), 1e-5f);
    EXPECT_EQ(side.physics.collider_translation(nth_collider(7)).y, 9.5f);
    const Shape& cap = side.physics.collider_shape(nth_collider(8));
    EXPECT_EQ(cap.kind, ShapeKind::Capsule);
    // The capsule from point 0 to 1 has radius 0.35 and not the 0.4 of its starting point, and the
    // next one has 0.3, so neither is wider than the path at its thinner end.
    EXPECT_FLOAT_EQ(cap.radius, 0.35f);
    EXPECT_FLOAT_EQ(side.physics.collider_shape(nth_collider(9)).radius, 0.3f);
    EXPECT_EQ(side.collider_owners.at(nth_collider(9)),
              ColliderOwner::column(OwnerKind::ColumnLedge, 0));
    ASSERT_EQ(side.rope_capsules.size(), 2u);
    // The top of a sloping capsule is its higher end plus the radius; the second one ends at y =
    // 7.
    EXPECT_FLOAT_EQ(side.rope_capsules[1].top_y, 7.0f + 0.3f);
    // Static boxes: the two path capsules, then the column; no crown for a column with paths.
    ASSERT_EQ(side.static_boxes.size(), 3u);
    expect_box(side.static_boxes[0], Aabb::of_segment({0, 5, 0}, {1, 6, 0}, 0.35f));
    // One box covers the whole trunk at the flared foot radius of 1.5, so it is wider than the
    // trunk near the top. It starts at base_y and not at the buried start of the colliders.
    expect_box(side.static_boxes[2], {-1.5f, 0.0f, -1.5f, 1.5f, 11.0f, 1.5f});
}

TEST(PhysicsWorldBuild, TerrainGivesAHeightfieldAndFourWalls) {
    Level level;
    level.terrain = flat_terrain(2.0f);
    const PhysicsSide side = build_physics_world(level);
    ASSERT_TRUE(side.terrain_collider.has_value());
    EXPECT_EQ(*side.terrain_collider, nth_collider(0));
    EXPECT_EQ(side.physics.collider_shape(nth_collider(0)).kind, ShapeKind::Heightfield);
    EXPECT_EQ(side.physics.collider_count(), 5u);
    EXPECT_EQ(side.collider_owners.at(nth_collider(0)), ColliderOwner::ground());
    // The terrain is 32 wide, so the walls stand at 16 from the centre and are 16 in half length.
    // Their half height of 400 stops movement over the edge far above this terrain.
    EXPECT_EQ(side.physics.collider_translation(nth_collider(1)), (Vec3{16.0f, 0.0f, 0.0f}));
    EXPECT_EQ(side.physics.collider_shape(nth_collider(4)).half_extents,
              (Vec3{16.0f, 400.0f, 1.0f}));
    // The heightfield is where the terrain is: a point projection finds it 1 below.
    const auto p = side.physics.project_point({3.0f, 3.0f, 5.0f}, 10.0f, Solidity::Solid, {});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->collider, nth_collider(0));
    EXPECT_NEAR(p->distance, 1.0f, 1e-4f);
}

TEST(PhysicsWorldBuild, WorldsOfOneTerrainShareItsHeightfield) {
    Level level;
    level.terrain = flat_terrain(2.0f);
    const PhysicsSide a = build_physics_world(level);
    const PhysicsSide b = build_physics_world(level);
    const auto& fa = a.physics.collider_shape(*a.terrain_collider).heightfield;
    // This compares pointers, not contents: both worlds must hold the very same heightfield, so
    // the costly tables are not made again for each world.
    EXPECT_EQ(fa, b.physics.collider_shape(*b.terrain_collider).heightfield);
    ASSERT_NE(fa->edges, nullptr);  // the internal-edge tables, made once
    Level other;
    other.terrain = flat_terrain(2.0f);
    const PhysicsSide c = build_physics_world(other);
    // Equal heights are not enough for sharing. The other level has its own Terrain object, and so
    // gets its own heightfield.
    EXPECT_NE(fa, c.physics.collider_shape(*c.terrain_collider).heightfield);
}

TEST(BoxGridBuild, EmptyAndCellRanges) {
    const BoxGrid empty = build_box_grid({});
    EXPECT_EQ(empty.nx, 0u);
    EXPECT_EQ(empty.nz, 0u);
    EXPECT_TRUE(empty.cells.empty());
    // Cells are 8 wide. The second box covers x from 7 to 17, which is columns 0 to 2, and z from
    // 7 to 9, which is rows 0 and 1. It therefore shares cell 0 with the first box.
    const BoxGrid g = build_box_grid({{0, 0, 0, 1, 1, 1}, {7, 0, 7, 17, 1, 9}});
    EXPECT_EQ(g.origin_x, 0.0f);
    EXPECT_EQ(g.nx, 3u);  // floor(17 / 8) + 1
    EXPECT_EQ(g.nz, 2u);  // floor(9 / 8) + 1
    EXPECT_EQ(g.cells[0], (std::vector<std::uint32_t>{0, 1}));
    // Cells are stored row by row as z * nx + x, so index 2 is the end of row 0, and 3 + 1 below
    // is the middle of row 1. A box spanning several cells is listed in each of them, so searches
    // must remove duplicates.
    EXPECT_EQ(g.cells[2], (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(g.cells[3 + 1], (std::vector<std::uint32_t>{1}));
}

TEST(StaticQueries, PointInStaticBoxOnTheFlatPlayground) {
    const PhysicsSide side = build_physics_world(playground_level());
    // Just above flat ground counts as inside, even far from any box.
    EXPECT_TRUE(side.point_in_static_box({300.0f, 0.5f, -300.0f}, 0.6f));
    EXPECT_FALSE(side.point_in_static_box({300.0f, 0.7f, -300.0f}, 0.6f));
    EXPECT_FALSE(side.point_in_static_box({0.0f, 2.0f, 0.0f}, 0.6f));
    // Inside the first cube, and strictly: its top face grown by the margin is outside.
    EXPECT_TRUE(side.point_in_static_box({-38.5f, 2.0f, -31.5f}, 0.0f));
    EXPECT_TRUE(side.point_in_static_box({-38.5f, 3.5f, -31.5f}, 0.6f));
    EXPECT_FALSE(side.point_in_static_box({-38.5f, 3.6f, -31.5f}, 0.6f));
}

TEST(StaticQueries, SegmentNearStatic) {
    const PhysicsSide flat = build_physics_world(playground_level());
    // The lower end is at 0.2, within the 0.25 margin above the flat ground.
    EXPECT_TRUE(flat.segment_near_static({200, 0.2f, 200}, {201, 0.3f, 200}, 0.25f));
    EXPECT_FALSE(flat.segment_near_static({200, 5, 200}, {201, 6, 200}, 0.25f));
    EXPECT_FALSE(flat.segment_near_static({0, 5, 0}, {1, 6, 0}, 0.25f));
    EXPECT_TRUE(flat.segment_near_static({-38.5f, 3.1f, -31.5f}, {-38.5f, 4, -31.5f}, 0.25f));
    EXPECT_TRUE(flat.segment_near_static({62, 14.1f, 20}, {63, 14.1f, 20}, 0.2f));  // the beam
    Level level;
    level.terrain = flat_terrain(2.0f);
    const PhysicsSide hilly = build_physics_world(level);
    // On terrain a segment under the surface counts as near, however deep it is compared with the
    // margin: here it is 1.5 below the ground at 2.
    EXPECT_TRUE(hilly.segment_near_static({0, 0.5f, 0}, {1, 0.5f, 0}, 0.25f));
    EXPECT_TRUE(hilly.segment_near_static({0, 2.1f, 0}, {1, 2.2f, 0}, 0.25f));
    // The lower end is 0.5 above the terrain, twice the margin.
    EXPECT_FALSE(hilly.segment_near_static({0, 2.5f, 0}, {1, 3.0f, 0}, 0.25f));
}

TEST(StaticQueries, CapsulesNearListsEachCapsuleOnce) {
    const PhysicsSide side = build_physics_world(playground_level());
    // The old entries must be gone after the call, so a caller can reuse one vector for many
    // queries.
    std::vector<std::uint32_t> out{99, 98};
    // The rectangle over the posts and the beam spans several cells that share the beam.
    side.capsules_near({55.0f, 0.0f, 5.0f}, {70.0f, 20.0f, 35.0f}, out);
    // These are the two posts and the beam, in ascending index order, which keeps results
    // independent of how the cells were walked.
    EXPECT_EQ(out, (std::vector<std::uint32_t>{12, 13, 14}));
    side.capsules_near({500.0f, 0.0f, 500.0f}, {510.0f, 1.0f, 510.0f}, out);
    EXPECT_TRUE(out.empty());
}

// A box whose top is at y = 5 under a ray from y = 10, over flat terrain at the given height.
struct BoxAndTerrain {
    PhysicsSide side;
    explicit BoxAndTerrain(float terrain_height) : side(make(terrain_height)) {}
    static PhysicsSide make(float h) {
        Level level;
        level.terrain = flat_terrain(h);
        // The step is centred at y = 4 with a half height of 1, so it spans 3 to 5. A terrain at 7
        // buries it, and one at 3 leaves its top exposed.
        level.steps.push_back({{0.0f, 4.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, StepStyle::Stone});
        return build_physics_world(level);
    }
};

TEST(StaticQueries, CastRayTakesTheBoxWhenItIsNearer) {
    // The ray starts at y = 10 with unit speed downward, so a hit time is simply 10 minus the
    // height that was hit.
    const BoxAndTerrain w(3.0f);  // terrain at time 7, box at 5
    const RayHit hit = w.side.cast_ray({0, 10, 0}, {0, -1, 0}, 100.0f, Solidity::Solid);
    ASSERT_EQ(hit.hit_count, 1u);
    EXPECT_EQ(w.side.collider_owners.at(hit.collider), ColliderOwner::static_piece());
    EXPECT_FLOAT_EQ(hit.toi, 5.0f);
    expect_vec(hit.normal, {0, 1, 0});
}

TEST(StaticQueries, CastRayTakesTheTerrainWhenItIsNearer) {
    const BoxAndTerrain w(7.0f);  // terrain at time 3, box at 5
    const RayHit hit = w.side.cast_ray({0, 10, 0}, {0, -1, 0}, 100.0f, Solidity::Solid);
    ASSERT_EQ(hit.hit_count, 1u);
    EXPECT_EQ(hit.collider, *w.side.terrain_collider);
    EXPECT_NEAR(hit.toi, 3.0f, 1e-3f);
    expect_vec(hit.normal, {0, 1, 0});
    // ray_toi must give the same time as cast_ray to the bit, so callers that need no normal can
    // switch between them.
    const RayToi toi = w.side.ray_toi({0, 10, 0}, {0, -1, 0}, 100.0f, Solidity::Solid);
    EXPECT_TRUE(toi.found);
    EXPECT_EQ(toi.toi, hit.toi);
    // Only the terrain, never its heightfield collider, answers rays: it is left out of the
    // engine query, so a ray ending above the ground finds nothing.
    EXPECT_EQ(w.side.cast_ray({0, 10, 0}, {0, -1, 0}, 2.9f, Solidity::Solid).hit_count, 0u);
}

TEST(StaticQueries, CastRayStaticSeesOnlyGroupOne) {
    PhysicsSide side = build_physics_world(playground_level());
    BodyDesc b;
    b.translation = {0.0f, 3.0f, 0.0f};
    // Without gravity the ball stays at y = 3, directly under the ray, whatever else the world
    // does.
    b.gravity_scale = 0.0f;
    const BodyHandle body = side.physics.insert_body(b);
    ColliderDesc c;
    c.shape = Shape::ball(0.5f);
    // The ball belongs to the second group but accepts contact with every group, so the difference
    // between the rays below comes from its membership.
    c.groups = {Group::kG2, Group::kAll};
    const ColliderHandle climber = side.physics.insert_collider_with_parent(c, body);
    EXPECT_EQ(side.cast_ray({0, 10, 0}, {0, -1, 0}, 100.0f, Solidity::Solid).collider, climber);
    // Passing the ball's own handle leaves it out, and the ray goes on to the ground. A body that
    // casts rays from inside itself needs this.
    EXPECT_EQ(side.cast_ray({0, 10, 0}, {0, -1, 0}, 100.0f, Solidity::Solid, climber).collider,
              nth_collider(0));
    // No handle is excluded here; the ball is passed through because of its group.
    const RayHit st = side.cast_ray_static({0, 10, 0}, {0, -1, 0}, 100.0f, Solidity::Solid);
    EXPECT_EQ(st.collider, nth_collider(0));
    EXPECT_FLOAT_EQ(st.toi, 10.0f);
}

TEST(StaticQueries, FilterPredicates) {
    const ColliderHandle a{1, 0}, b{2, 0}, c{3, 5};
    const std::vector<ColliderHandle> list{a, b};
    // This filter is given the address of the list, so the list must stay alive while the filter
    // is in use.
    EXPECT_FALSE(NotInList{&list}(a));
    EXPECT_TRUE(NotInList{&list}(c));
    EXPECT_FALSE(NotInOwnedList{list}(b));
    EXPECT_TRUE(NotThisCollider{a}(b));
    EXPECT_FALSE(NotThisCollider{a}(a));
    EXPECT_TRUE(OnlyThisCollider{a}(a));
    // The index matches but the second field differs, so this is a different collider: a handle
    // from before a slot was reused does not pass for the new one.
    EXPECT_FALSE(OnlyThisCollider{a}(ColliderHandle{1, 1}));
    // With no handle the filter lets this collider through, which suits a world without terrain.
    EXPECT_TRUE(NotTerrainCollider{}(a));
    EXPECT_FALSE(NotTerrainCollider{a}(a));
}

}  // namespace
}  // namespace veltrock::sim
