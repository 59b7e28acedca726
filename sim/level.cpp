/*
 * Turns ledge columns into the boxes and spheres that stand for their branches and crowns, and
 * assembles the hand-made playground from literal coordinates. The geometry functions depend only
 * on the column passed in, so callers get matching shapes from the same data. The playground is
 * put together by small helpers, one for each kind of part, whose results are moved into a fresh
 * Level. Parts are placed to meet one another, so moving one usually means moving its neighbours
 * too.
 */
#include "sim/level.h"

#include "sim/pmath.h"

namespace veltrock::sim {

std::vector<LedgeBox> column_ledge_boxes(const LedgeColumn& column) {
    const float cx = column.center_x;
    const float cz = column.center_z;
    const float r = column.radius;
    // Starting at 0.6 of the radius sinks the inner end into the trunk, so no gap shows where the
    // flat box meets the round surface.
    const float f = 0.6f * r;
    std::vector<LedgeBox> boxes;
    boxes.reserve(column.ledges.size());
    for (const Ledge& ledge : column.ledges) {
        const float a = ledge.angle;
        const float h = ledge.height;
        const float reach = ledge.length + r;
        const float ca = pm::cos(a);
        const float sa = pm::sin(a);
        // Negative because a positive turn about y carries +x towards -z, while ledge angles grow
        // from +x towards +z. It is halved as quaternions use half the angle.
        const float half_turn = -a / 2.0f;
        LedgeBox box;
        box.rotation = Quat{0.0f, pm::sin(half_turn), 0.0f, pm::cos(half_turn)};
        box.inner = Vec3{cx + f * ca, h, cz + f * sa};
        box.outer = Vec3{cx + reach * ca, h, cz + reach * sa};
        box.dir = Vec3{ca, 0.0f, sa};
        box.half_length = (reach - f) / 2.0f;
        box.width = ledge.width;
        box.height = h;
        box.center =
            Vec3{(box.inner.x + box.outer.x) * 0.5f, h, (box.inner.z + box.outer.z) * 0.5f};
        boxes.push_back(box);
    }
    return boxes;
}

// The radius terms cancel at the bottom of each sphere: the first reaches down to top_y - 0.25 and
// the last to top_y + 2.95, whatever the trunk's radius.
std::array<CrownSphere, 4> column_top_boxes(const LedgeColumn& column) {
    const float cx = column.center_x;
    const float cz = column.center_z;
    const float r = column.radius;
    const float t = column.top_y;
    return {{
        {Vec3{cx, (t + r) + 2.95f, cz}, r + 3.2f},
        {Vec3{cx + 1.6f, (t + 0.5f * r) + 2.25f, cz + 0.6f}, 0.5f * r + 2.2f},
        {Vec3{cx - 1.4f, (t + 0.5f * r) + 2.45f, cz - 0.8f}, 0.5f * r + 2.3f},
        {Vec3{cx + 0.3f, (t + 0.4f * r) + 5.15f, cz - 0.2f}, 0.4f * r + 2.2f},
    }};
}

namespace {

// Reads the colour as 0xRRGGBB: 0xffb86b gives about 1.0, 0.72 and 0.42.
std::array<float, 3> rgb(std::uint32_t hex) {
    const auto channel = [hex](int shift) {
        return static_cast<float>((hex >> shift) & 0xffu) / 255.0f;
    };
    return {channel(16), channel(8), channel(0)};
}

// Five cubes in a row, 8 apart, all sharing the face z = -30.
std::vector<LevelBox> playground_boxes() {
    struct Cube {
        float size;
        std::uint32_t color;
    };
    constexpr Cube cubes[] = {
        {3.0f, 0xffb86b}, {6.0f, 0x7fb2ff}, {9.0f, 0x8fe3a8}, {12.0f, 0xb79cff}, {15.0f, 0xff8fab},
    };
    std::vector<LevelBox> boxes;
    // The left edge of the next cube. The first spans -40 to -37 with its centre at -38.5, and the
    // second starts at -29.
    float e = -40.0f;
    for (const Cube& cube : cubes) {
        const float s = cube.size;
        boxes.push_back(LevelBox{s, e + s / 2.0f, -30.0f - s / 2.0f, rgb(cube.color)});
        e += s + 8.0f;
    }
    return boxes;
}

std::vector<LevelStep> playground_steps() {
    std::vector<LevelStep> steps;
    steps.push_back({{8.5f, 6.0f, 0.0f}, {1.0f, 6.0f, 9.0f}, StepStyle::Stone});  // wall 12 high
    for (int i = 1; i <= 12; ++i) {  // staircase, step k rising to k/2
        const float k = static_cast<float>(i);
        // Each step is a solid box from the ground up, 1 deep in x. Step 12 ends at x = 30 with
        // its top at 6, level with the platform that follows.
        steps.push_back({{17.5f + k, k / 4.0f, 20.0f}, {0.5f, k / 4.0f, 2.0f}, StepStyle::Plank});
    }
    // Platform tops lie at 6, 5 and 4 along x. The gaps between them are 8.5 wide, from 36 to
    // 44.5, and 12 wide, from 56 to 68.
    steps.push_back({{33.0f, 3.0f, 20.0f}, {3.0f, 3.0f, 6.0f}, StepStyle::Plank});
    steps.push_back({{50.25f, 2.5f, 20.0f}, {5.75f, 2.5f, 6.0f}, StepStyle::Plank});
    // The posts rise to 14. The beam's top is also at 14 and its ends at z = 11.7 and 28.3 line up
    // with the posts' outer faces.
    steps.push_back({{62.0f, 7.0f, 12.0f}, {0.3f, 7.0f, 0.3f}, StepStyle::Plank});  // post
    steps.push_back({{62.0f, 7.0f, 28.0f}, {0.3f, 7.0f, 0.3f}, StepStyle::Plank});  // post
    // The beam across the posts.
    steps.push_back({{62.0f, 13.65f, 20.0f}, {0.35f, 0.35f, 8.3f}, StepStyle::Plank});
    steps.push_back({{72.0f, 2.0f, 20.0f}, {4.0f, 2.0f, 6.0f}, StepStyle::Plank});
    return steps;
}

// Leaves paths empty, so a playground column has straight ledges but no curved roots or limbs.
LedgeColumn playground_column(float x, float z, float radius, float top_y,
                              std::vector<Ledge> ledges) {
    LedgeColumn column;
    column.ledges = std::move(ledges);
    column.center_x = x;
    column.center_z = z;
    column.base_y = 0.0f;
    column.radius = radius;
    column.top_y = top_y;
    column.top_taper = 0.92f;
    return column;
}

// Ledge entries are height, angle, length and half thickness. Angle 0 points along +x and pi / 2
// along +z.
std::vector<LedgeColumn> playground_columns() {
    constexpr float pi = pm::kPi;
    std::vector<LedgeColumn> columns;
    columns.push_back(playground_column(-14.0f, -7.0f, 0.9f, 9.0f, {}));
    columns.push_back(playground_column(-24.0f, 5.0f, 1.15f, 13.0f, {}));
    columns.push_back(playground_column(18.0f, -13.0f, 0.8f, 7.0f, {}));
    // Two long branches on opposite sides high up, three shorter ones below.
    columns.push_back(playground_column(42.0f, 20.0f, 0.8f, 16.0f,
                                        {
                                            {14.0f, pi / 2.0f, 6.0f, 0.35f},
                                            {12.5f, -pi / 2.0f, 6.0f, 0.35f},
                                            {10.0f, pi, 3.5f, 0.35f},
                                            {9.0f, 0.0f, 3.5f, 0.35f},
                                            {6.0f, 5.0f * pi / 4.0f, 3.0f, 0.35f},
                                        }));
    // A spiral of branches climbing from height 4 to 12.
    columns.push_back(playground_column(38.0f, 38.0f, 0.9f, 15.0f,
                                        {
                                            {4.0f, 0.0f, 4.0f, 0.4f},
                                            {6.0f, 2.0f * pi / 3.0f, 4.0f, 0.4f},
                                            {8.0f, 4.0f * pi / 3.0f, 4.0f, 0.4f},
                                            {10.0f, pi / 3.0f, 3.5f, 0.35f},
                                            {12.0f, pi, 3.5f, 0.35f},
                                        }));
    return columns;
}

}  // namespace

Level playground_level() {
    Level level;
    level.boxes = playground_boxes();
    level.steps = playground_steps();
    // The pole leans against the wall; each rope hangs at a bar.
    level.item_spawns = {
        {SpawnPlacement::AlongSegment, ItemKind::Pole, 0, {5.9f, 0.1f, 1.0f}, {7.42f, 9.85f, 1.0f}},
        {SpawnPlacement::AtPoint, ItemKind::Rope, 1, {7.4f, 2.35f, -4.0f}, {1.0f, 0.0f, 0.0f}},
        {SpawnPlacement::AtPoint, ItemKind::Rope, 1, {29.9f, 2.35f, 15.5f}, {1.0f, 0.0f, 0.0f}},
    };
    // Each bar reaches 0.2 to either side in x, so they end at 7.5 and 30, on the faces of the
    // wall and the first platform. The ropes hang 0.27 lower and are fixed, so they do not fall.
    level.bars = {{{7.3f, 2.62f, -4.0f}}, {{29.8f, 2.62f, 15.5f}}};
    level.columns = playground_columns();
    // No terrain is set, so the ground is the plane y = 0 and players start 0.2 above it.
    level.spawn = Vec3{0.0f, 0.2f, 0.0f};
    level.max_throw_speed = 33.0f;
    level.rope_length = 40.0f;
    // Players bring no rope of their own; the two at the bars are the only ones this level places.
    level.own_rope = false;
    return level;
}

}  // namespace veltrock::sim
