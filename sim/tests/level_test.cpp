/*
 * Pins the built-in playground level value by value and checks the shapes derived from its
 * columns. Each test builds a fresh level with playground_level, and the later ones pass its
 * columns to column_ledge_boxes and column_top_boxes. Stored numbers are compared exactly, while
 * most results that go through trigonometry get a tolerance. The order of the lists is part of
 * what is checked, because the tests pick steps, items and columns by index.
 */
#include "sim/level.h"

#include <gtest/gtest.h>

#include "sim/pmath.h"
#include "sim/tests/expect_vec.h"

namespace veltrock::sim {
namespace {

using testing::expect_near;

// A feature the playground lacks shows as a null pointer, an empty optional or an empty list,
// depending on its type, and each of these is checked.
TEST(Playground, HasItsFixedSettings) {
    const Level level = playground_level();
    EXPECT_EQ(level.terrain, nullptr);
    EXPECT_FALSE(level.summit.has_value());
    EXPECT_FALSE(level.marker.has_value());
    EXPECT_FALSE(level.water_height.has_value());
    EXPECT_TRUE(level.props.empty());
    EXPECT_EQ(level.spawn, (Vec3{0.0f, 0.2f, 0.0f}));
    EXPECT_EQ(level.max_throw_speed, 33.0f);
    EXPECT_EQ(level.rope_length, 40.0f);
    EXPECT_FALSE(level.own_rope);
}

TEST(Playground, CubesStandInARowSharingOneFace) {
    const Level level = playground_level();
    struct Want {
        float size, x, z;
        std::array<int, 3> rgb;
    };
    // Each centre z is -30 - size / 2, so the size 3 cube sits at -31.5 and the front faces line
    // up at z = -30. Along x the gaps between neighbours are 8: the first cube ends at -37 and the
    // second begins at -29.
    const Want want[] = {
        {3.0f, -38.5f, -31.5f, {0xff, 0xb8, 0x6b}}, {6.0f, -26.0f, -33.0f, {0x7f, 0xb2, 0xff}},
        {9.0f, -10.5f, -34.5f, {0x8f, 0xe3, 0xa8}}, {12.0f, 8.0f, -36.0f, {0xb7, 0x9c, 0xff}},
        {15.0f, 29.5f, -37.5f, {0xff, 0x8f, 0xab}},
    };
    ASSERT_EQ(level.boxes.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const LevelBox& box = level.boxes[i];
        EXPECT_EQ(box.size, want[i].size) << i;
        EXPECT_EQ(box.x, want[i].x) << i;
        EXPECT_EQ(box.z, want[i].z) << i;
        EXPECT_EQ(box.z + box.size / 2.0f, -30.0f) << i;
        for (int c = 0; c < 3; ++c) {
            // The colour channels are bytes divided by 255 in float. The comparison is exact, so
            // another way of scaling that rounds differently would fail.
            EXPECT_EQ(box.color[c], static_cast<float>(want[i].rgb[c]) / 255.0f) << i << "/" << c;
        }
    }
}

TEST(Playground, StepsAreTheWallStairsPlatformsPostsAndBeam) {
    const Level level = playground_level();
    ASSERT_EQ(level.steps.size(), 19u);
    EXPECT_EQ(level.steps[0],
              (LevelStep{{8.5f, 6.0f, 0.0f}, {1.0f, 6.0f, 9.0f}, StepStyle::Stone}));
    // Step k stands on the ground and is k / 2 high, which makes both its centre and its half
    // height k / 4. Step 12 reaches x = 30 with its top at 6, exactly where the platform at index
    // 13 begins with the same top.
    for (int k = 1; k <= 12; ++k) {
        const LevelStep& step = level.steps[k];
        const float kf = static_cast<float>(k);
        EXPECT_EQ(step.center, (Vec3{17.5f + kf, kf / 4.0f, 20.0f})) << k;
        EXPECT_EQ(step.half_extents, (Vec3{0.5f, kf / 4.0f, 2.0f})) << k;
        EXPECT_EQ(step.center.y + step.half_extents.y, kf / 2.0f) << "step top, k = " << k;
        EXPECT_EQ(step.style, StepStyle::Plank) << k;
    }
    EXPECT_EQ(level.steps[13],
              (LevelStep{{33.0f, 3.0f, 20.0f}, {3.0f, 3.0f, 6.0f}, StepStyle::Plank}));
    EXPECT_EQ(level.steps[14],
              (LevelStep{{50.25f, 2.5f, 20.0f}, {5.75f, 2.5f, 6.0f}, StepStyle::Plank}));
    EXPECT_EQ(level.steps[15],
              (LevelStep{{62.0f, 7.0f, 12.0f}, {0.3f, 7.0f, 0.3f}, StepStyle::Plank}));
    EXPECT_EQ(level.steps[16],
              (LevelStep{{62.0f, 7.0f, 28.0f}, {0.3f, 7.0f, 0.3f}, StepStyle::Plank}));
    // The beam spans y from 13.3 to 14 and z from 11.7 to 28.3, so it is flush with the tops and
    // the outer sides of the two posts before it.
    EXPECT_EQ(level.steps[17],
              (LevelStep{{62.0f, 13.65f, 20.0f}, {0.35f, 0.35f, 8.3f}, StepStyle::Plank}));
    EXPECT_EQ(level.steps[18],
              (LevelStep{{72.0f, 2.0f, 20.0f}, {4.0f, 2.0f, 6.0f}, StepStyle::Plank}));
}

TEST(Playground, ItemsAndBars) {
    const Level level = playground_level();
    ASSERT_EQ(level.item_spawns.size(), 3u);
    const ItemSpawn& pole = level.item_spawns[0];
    EXPECT_EQ(pole.placement, SpawnPlacement::AlongSegment);
    EXPECT_EQ(pole.kind, ItemKind::Pole);
    // The pole leans towards the wall of step 0, whose near face is at x = 7.5; its upper end
    // stops 0.08 short of that face and below the wall's top at 12.
    EXPECT_EQ(pole.a, (Vec3{5.9f, 0.1f, 1.0f}));
    EXPECT_EQ(pole.b, (Vec3{7.42f, 9.85f, 1.0f}));
    EXPECT_EQ(
        level.item_spawns[1],
        (ItemSpawn{
            SpawnPlacement::AtPoint, ItemKind::Rope, 1, {7.4f, 2.35f, -4.0f}, {1.0f, 0.0f, 0.0f}}));
    EXPECT_EQ(level.item_spawns[2], (ItemSpawn{SpawnPlacement::AtPoint,
                                               ItemKind::Rope,
                                               1,
                                               {29.9f, 2.35f, 15.5f},
                                               {1.0f, 0.0f, 0.0f}}));
    ASSERT_EQ(level.bars.size(), 2u);
    // Each bar belongs with a rope: both ropes lie 0.27 below their bar and 0.1 further along x,
    // so a bar and its rope have to be moved together.
    EXPECT_EQ(level.bars[0].point, (Vec3{7.3f, 2.62f, -4.0f}));
    EXPECT_EQ(level.bars[1].point, (Vec3{29.8f, 2.62f, 15.5f}));
}

TEST(Playground, Columns) {
    const Level level = playground_level();
    struct Want {
        float x, z, radius, top_y;
        std::size_t ledges;
    };
    // Other tests here use columns 0, 3 and 4 by index, so a new column put in front of them would
    // shift those checks.
    const Want want[] = {
        {-14.0f, -7.0f, 0.9f, 9.0f, 0}, {-24.0f, 5.0f, 1.15f, 13.0f, 0},
        {18.0f, -13.0f, 0.8f, 7.0f, 0}, {42.0f, 20.0f, 0.8f, 16.0f, 5},
        {38.0f, 38.0f, 0.9f, 15.0f, 5},
    };
    ASSERT_EQ(level.columns.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const LedgeColumn& c = level.columns[i];
        EXPECT_EQ(c.center_x, want[i].x) << i;
        EXPECT_EQ(c.center_z, want[i].z) << i;
        EXPECT_EQ(c.radius, want[i].radius) << i;
        EXPECT_EQ(c.top_y, want[i].top_y) << i;
        EXPECT_EQ(c.base_y, 0.0f) << i;
        EXPECT_EQ(c.top_taper, 0.92f) << i;
        EXPECT_TRUE(c.paths.empty()) << i;
        EXPECT_EQ(c.ledges.size(), want[i].ledges) << i;
    }
    // Column 4's branches spiral upwards from 4 to 12.
    const auto& spiral = level.columns[4].ledges;
    for (std::size_t k = 0; k < spiral.size(); ++k) {
        EXPECT_EQ(spiral[k].height, 4.0f + 2.0f * static_cast<float>(k));
    }
    // The fields of a ledge are height, angle in radians, length and width.
    EXPECT_EQ(level.columns[3].ledges[4], (Ledge{6.0f, 5.0f * pm::kPi / 4.0f, 3.0f, 0.35f}));
}

// The changes reach a nested list, a top-level list and a plain field. None of them may show in
// the other copy or in a later call, which would happen if calls shared storage.
TEST(Playground, CallsGiveEqualIndependentCopies) {
    Level a = playground_level();
    const Level b = playground_level();
    EXPECT_EQ(a, b);
    a.columns[3].ledges[0].length = 99.0f;
    a.boxes.pop_back();
    a.spawn.y = 5.0f;
    EXPECT_NE(a, b);
    EXPECT_EQ(b, playground_level());
    EXPECT_EQ(b.columns[3].ledges[0].length, 6.0f);
}

TEST(ColumnLedgeBoxes, EmptyWithoutLedges) {
    EXPECT_TRUE(column_ledge_boxes(playground_level().columns[0]).empty());
    EXPECT_TRUE(column_ledge_boxes(LedgeColumn{}).empty());
}

// A branch box starts inside the trunk at 0.6 of the radius and ends one branch length beyond the
// trunk's surface. Here that is 20 + 0.48 = 20.48 to 20 + 0.8 + 6 = 26.8 along z, with half length
// (6.8 - 0.48) / 2 = 3.16 and centre 23.64.
TEST(ColumnLedgeBoxes, PlaygroundColumnThree) {
    const LedgeColumn column = playground_level().columns[3];
    const std::vector<LedgeBox> boxes = column_ledge_boxes(column);
    ASSERT_EQ(boxes.size(), 5u);
    const LedgeBox& first = boxes[0];  // height 14, pointing along +z
    EXPECT_EQ(first.center.y, 14.0f);
    EXPECT_EQ(first.height, 14.0f);
    EXPECT_NEAR(first.half_length, 3.16f, 1e-6f);
    EXPECT_EQ(first.width, 0.35f);
    expect_near(first.dir, {0.0f, 0.0f, 1.0f});
    expect_near(first.inner, {42.0f, 14.0f, 20.48f});
    expect_near(first.outer, {42.0f, 14.0f, 26.8f});
    expect_near(first.center, {42.0f, 14.0f, 23.64f});
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(boxes[i].height, column.ledges[i].height) << "ledge order kept, " << i;
    }
}

// At angle zero the sine and cosine are exact, so the results can be compared without a tolerance:
// inner x is 3 + 0.6, outer x is 3 + 1 + 4 and half the length is 2.2.
TEST(ColumnLedgeBoxes, AngleZeroPointsAlongPlusX) {
    LedgeColumn column;
    column.center_x = 3.0f;
    column.center_z = -2.0f;
    column.radius = 1.0f;
    column.ledges = {{5.0f, 0.0f, 4.0f, 0.25f}};
    const LedgeBox box = column_ledge_boxes(column).at(0);
    EXPECT_EQ(box.outer, (Vec3{3.0f + 4.0f + 1.0f, 5.0f, -2.0f}));
    EXPECT_EQ(box.inner, (Vec3{3.6f, 5.0f, -2.0f}));
    EXPECT_EQ(box.dir, (Vec3{1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(box.rotation, Quat::identity());
    EXPECT_EQ(box.half_length, (4.0f + 1.0f - 0.6f) / 2.0f);
}

// The box's rotation carries its local x axis onto the branch direction, and its centre with
// the half length reaches exactly from the inner to the outer point.
TEST(ColumnLedgeBoxes, RotationAndExtentsMatchTheBranchLine) {
    for (const LedgeColumn& column : playground_level().columns) {
        for (const LedgeBox& box : column_ledge_boxes(column)) {
            expect_near(box.rotation.rotate({1.0f, 0.0f, 0.0f}), box.dir);
            // Up must stay up, so the rotation is a pure turn about the vertical axis and a branch
            // box cannot roll or tilt.
            expect_near(box.rotation.rotate({0.0f, 1.0f, 0.0f}), {0.0f, 1.0f, 0.0f});
            EXPECT_NEAR(box.rotation.length(), 1.0f, 1e-6f);
            expect_near(box.center + box.dir * box.half_length, box.outer, 1e-4f);
            expect_near(box.center - box.dir * box.half_length, box.inner, 1e-4f);
            EXPECT_NEAR((box.inner - Vec3{column.center_x, box.height, column.center_z}).length(),
                        0.6f * column.radius, 1e-5f);
        }
    }
}

TEST(ColumnTopBoxes, PlaygroundColumnZero) {
    const LedgeColumn column = playground_level().columns[0];
    // The results are spheres with a centre and a radius. Their heights are built from the
    // column's top and its radius: the first sits at T + r + 2.95, the next two start from T + r /
    // 2 and the last from T + 0.4 r.
    const auto spheres = column_top_boxes(column);
    // (9 + 0.9) + 2.95 in f32 is one ulp below 12.85f.
    EXPECT_EQ(spheres[0].center, (Vec3{-14.0f, (9.0f + 0.9f) + 2.95f, -7.0f}));
    // EXPECT_FLOAT_EQ accepts a few units in the last place, so the one-step difference that the
    // exact check above has to spell out passes here.
    EXPECT_FLOAT_EQ(spheres[0].center.y, 12.85f);
    EXPECT_FLOAT_EQ(spheres[0].radius, 4.1f);
    // r = 0.9, T = 9.
    expect_near(spheres[1].center, {-12.4f, 9.0f + 0.45f + 2.25f, -6.4f});
    EXPECT_FLOAT_EQ(spheres[1].radius, 2.65f);
    expect_near(spheres[2].center, {-15.4f, 9.0f + 0.45f + 2.45f, -7.8f});
    EXPECT_FLOAT_EQ(spheres[2].radius, 2.75f);
    expect_near(spheres[3].center, {-13.7f, 9.0f + 0.36f + 5.15f, -7.2f});
    EXPECT_FLOAT_EQ(spheres[3].radius, 2.56f);
}

}  // namespace
}  // namespace veltrock::sim
