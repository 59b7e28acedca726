// The mountain view's trees, rocks, lake, landmarks and foliage root on hand-made levels, without
// a window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <glm/geometric.hpp>
#include <memory>
#include <vector>

#include "client/session/engine_names.h"
#include "client/world/foliage.h"
#include "client/world/mesh_streaming.h"
#include "client/world/mountain_view.h"
#include "client/world/tests/bare_build.h"
#include "client/world/view.h"
#include "engine/render_plugin.h"
#include "engine/transform.h"
#include "engine/visibility.h"
#include "engine/world.h"

namespace veltrock::mountain_view {
namespace {

// 130 cells of 1.5 yd make a square of 195 yd, reaching 97.5 yd from the origin on each side. The
// hand-made trees and rocks stand inside it.
constexpr std::uint64_t kTreeCells = 130;
constexpr std::uint64_t kTreeSide = kTreeCells + 1;
constexpr float kTreeCell = 1.5f;

std::shared_ptr<sim::Terrain> flat_terrain(float h = 0.0f) {
    return std::make_shared<sim::Terrain>(kTreeCells, kTreeCell,
                                          std::vector<float>(kTreeSide * kTreeSide, h));
}

// Built on first use and then shared, so trees made by separate calls are compared under identical
// noise.
const sim::Noise& bark_noise() {
    static const sim::Noise noise(kBarkNoiseSeed);
    return noise;
}

sim::LedgeColumn column(float x, float z, float radius, float top) {
    sim::LedgeColumn c;
    c.center_x = x;
    c.center_z = z;
    c.radius = radius;
    // The trunk stands on y = 0, which makes its drawn length simply top + 1 in the vertex counts
    // below.
    c.base_y = 0.0f;
    c.top_y = top;
    c.top_taper = 0.5f;
    return c;
}

// A straight path from the trunk outwards and up, `n` points, radii from r0 down to r0 / 3.
sim::ColumnPath path(sim::PathKind kind, float r0, std::size_t n = 4, float y = 8.0f) {
    sim::ColumnPath p;
    p.kind = kind;
    for (std::size_t i = 0; i < n; ++i) {
        // Runs from 0 at the first point to 1 at the last, so n must be at least 2 to keep the
        // divisor from being zero.
        const float f = static_cast<float>(i) / static_cast<float>(n - 1);
        p.points.push_back({1.0f + 6.0f * f, y + 2.0f * f, 0.5f * f});
        p.radii.push_back(r0 * (1.0f - 2.0f * f / 3.0f));
    }
    return p;
}

// Vertices of a tube of `points` rings of `sides` sides.
std::size_t tube(std::size_t points, std::size_t sides) {
    // A ring stores one vertex more than it has sides, closing the loop. That is why ring_radius
    // averages only the first `sides` of them.
    return points * (sides + 1);
}
// Trunk points: k + 1 along the trunk and the tip.
std::size_t trunk_points(float length, float segment) {
    // The trunk is cut into k = ceil(length / segment) pieces. A length of 21 with segment 0.9
    // gives 23.3, so k = 24, then 25 ring points and the tip make 26.
    return static_cast<std::size_t>(std::ceil(length / segment)) + 2;
}

TEST(TreeLevels, TrunkSidesSegmentsAndCrownCardsPerLevel) {
    struct Case {
        float top;
        std::uint32_t level;
        float segment;
        std::size_t sides, crown;
    };
    // radius 1: segments 0.9 (the floor), 1.6, 3.0; trunk length top + 1.
    const Case cases[] = {
        {20.0f, 0, 0.9f, 16, 9}, {20.0f, 1, 1.6f, 10, 6}, {20.0f, 2, 3.0f, 8, 4},
        {75.0f, 0, 0.9f, 28, 9}, {75.0f, 1, 1.6f, 14, 6}, {75.0f, 2, 3.0f, 8, 4},
    };
    // For the first case the trunk has 26 points of 17 vertices, 442 in all. Without paths there
    // is nothing else in the body, and a leaf card is a quad of 4 vertices and 6 indices.
    for (const Case& c : cases) {
        const TreeParts t =
            tree_level_parts(column(0, 0, 1.0f, c.top), 3, 0.0f, c.level, bark_noise());
        const std::size_t trunk = tube(trunk_points(c.top + 1.0f, c.segment), c.sides);
        EXPECT_EQ(t.body.positions.size(), trunk) << c.top << " level " << c.level;
        EXPECT_EQ(t.shell.positions.size(), trunk);
        EXPECT_EQ(t.leaves.positions.size(), 4 * c.crown);
        EXPECT_EQ(t.leaves.indices.size(), 6 * c.crown);
    }
}

// Distance of a ring's vertices from the ring's centre (the mean of its `sides` vertices).
float ring_radius(const mesh_builders::MeshParts& parts, std::size_t first, std::size_t sides) {
    // Measures just the first vertex. That stands for the whole ring because evenly spaced
    // vertices have their mean at the centre.
    glm::vec3 centre(0.0f);
    for (std::size_t j = 0; j < sides; ++j) centre += parts.positions[first + j];
    centre /= static_cast<float>(sides);
    return glm::distance(parts.positions[first], centre);
}

// Players climb the sim's trunk, so the drawn one has to follow its radius at every height,
// slightly enlarged by the factor 1.02. The second half covers a column without paths, where the
// two are meant to differ.
TEST(TreeLevels, DrawnTrunkIsTheClimbedTrunkAndUnflaredWithoutPaths) {
    sim::LedgeColumn c = column(3.0f, -2.0f, 1.3f, 24.0f);
    c.base_y = -1.5f;
    c.top_taper = 0.35f;
    // Having a path is what makes the drawn trunk take over the sim's flare at the foot. The test
    // drops it again further down.
    c.paths.push_back(path(sim::PathKind::Root, 0.4f));
    for (std::uint32_t level = 0; level < kTreeLevels; ++level) {
        const TreeParts t = tree_level_parts(c, 0, 0.0f, level, bark_noise());
        const std::size_t sides = std::array<std::size_t, 3>{16, 10, 8}[level];
        // The trunk is 24 + 1 + 1.5 = 26.5 long. At level 0 the segment is 0.8 * 1.3 = 1.04, so
        // there are 26 pieces and 28 points with the tip.
        const std::size_t points =
            trunk_points(c.top_y + 1.0f - c.base_y,
                         std::max(std::array<float, 3>{0.8f, 1.6f, 3.0f}[level] * c.radius, 0.9f));
        // Leaves out the tip, which doesn't follow the radius. The trunk's vertices come first in
        // the body, so the root's tube behind them isn't reached.
        for (std::size_t v = 0; v < tube(points - 1, sides); ++v) {
            const glm::vec3 p = t.body.positions[v];
            const float off_axis = std::hypot(p.x - c.center_x, p.z - c.center_z);
            ASSERT_NEAR(off_axis, 1.02f * sim::mountain::trunk_radius_at(c, p.y), 2e-5f)
                << "level " << level << " vertex " << v << " y " << p.y;
        }
        // The first vertex of the closing ring, half a radius above the last full one: 25 + 0.65 =
        // 25.65.
        const glm::vec3 tip = t.body.positions[tube(points - 1, sides)];
        EXPECT_FLOAT_EQ(tip.y, c.top_y + 1.0f + 0.5f * c.radius);
    }
    sim::LedgeColumn bare = c;
    bare.paths.clear();
    const TreeParts t = tree_level_parts(bare, 0, 0.0f, 0, bark_noise());
    // The lowest ring is 1.02 * 1.3 = 1.326 wide, without flare. The next check shows that the
    // sim's radius there exceeds 1.4 * 1.3 = 1.82, so the two really differ and this one isn't
    // passing by accident.
    EXPECT_NEAR(ring_radius(t.body, 0, 16), 1.02f * c.radius, 1e-5f);  // the sim would flare
    EXPECT_GT(1.02f * sim::mountain::trunk_radius_at(bare, bare.base_y), 1.4f * c.radius);
}

TEST(TreeLevels, CrownScaleFollowsTheHeightAboveGroundCappedAt4Point5) {
    const sim::LedgeColumn c = column(0, 0, 1.0f, 200.0f);
    // Moves the ground and leaves the column and its index alone, so the random draws stay the
    // same and a change in the leaves comes from the crown scale.
    const auto leaves = [&](float ground) {
        return tree_level_parts(c, 7, ground, 0, bark_noise()).leaves.positions;
    };
    // The limits 4.5 at 90 yd and 1.6 at 32 yd both fit a scale of height / 20. Ground at 110
    // leaves 90 yd and ground at 0 leaves 200, and both end at the cap.
    EXPECT_EQ(leaves(110.0f), leaves(0.0f));  // 90 yd tall reaches the cap
    // 80 yd above the ground gives 80 / 20 = 4, just under the cap.
    EXPECT_NE(leaves(120.0f), leaves(110.0f));
    EXPECT_EQ(leaves(170.0f), leaves(190.0f));  // below 32 yd: the floor 1.6
    // 40 yd gives a scale of 2, above the floor that the 30 yd tree gets.
    EXPECT_NE(leaves(160.0f), leaves(170.0f));
}

TEST(TreeLevels, LimbSidesShellsAndFarOmissions) {
    // One path kind with its first radius at one level, and the parts it must add to a bare trunk.
    struct Case {
        sim::PathKind kind;
        float r0;
        std::uint32_t level;
        std::size_t sides;  // 0: no tube
        bool shell;
        std::size_t tip_cards;
    };
    using K = sim::PathKind;
    // Thin and distant paths lose detail step by step. A 1.3 root goes from 14 sides to 8 and then
    // disappears, while a 0.2 limb loses its shell at level 1 and its tube and leaves at level 2.
    const Case cases[] = {
        {K::Root, 1.3f, 0, 14, true, 0}, {K::Root, 0.6f, 0, 9, true, 0},
        {K::Root, 0.4f, 0, 6, true, 0},  {K::Root, 0.1f, 0, 6, false, 0},
        {K::Root, 1.3f, 1, 8, true, 0},  {K::Root, 0.6f, 1, 6, true, 0},
        {K::Root, 0.4f, 1, 4, false, 0}, {K::Root, 1.3f, 2, 0, false, 0},  // left out
        {K::Limb, 0.9f, 2, 5, true, 3},  {K::Limb, 0.6f, 2, 3, true, 3},
        {K::Limb, 0.4f, 2, 3, false, 3}, {K::Limb, 0.27f, 2, 0, false, 3},  // leaves, no tube
        {K::Limb, 0.2f, 2, 0, false, 0}, {K::Limb, 0.2f, 1, 4, false, 5},
        {K::Limb, 0.2f, 0, 6, true, 8},
    };
    for (const Case& c : cases) {
        sim::LedgeColumn with = column(0, 0, 1.0f, 20.0f);
        // The same tree before its path is added. Subtracting its counts leaves what the path
        // contributed, whatever the trunk and crown need at that level.
        const TreeParts trunk_only = tree_level_parts(with, 1, 0.0f, c.level, bark_noise());
        with.paths.push_back(path(c.kind, c.r0, 5));
        const TreeParts t = tree_level_parts(with, 1, 0.0f, c.level, bark_noise());
        // A 14-sided limb therefore adds 6 * 15 = 90 vertices to the body, and the same number to
        // the shell if it has one.
        const std::size_t limb = c.sides ? tube(6, c.sides) : 0;  // 5 points and the tip
        // Puts the case into the failure message, because line numbers alone wouldn't tell which
        // row of the table failed.
        const auto label = [&] {
            return ::testing::Message()
                   << static_cast<int>(c.kind) << " r0 " << c.r0 << " level " << c.level;
        };
        EXPECT_EQ(t.body.positions.size(), trunk_only.body.positions.size() + limb) << label();
        EXPECT_EQ(t.shell.positions.size(),
                  trunk_only.shell.positions.size() + (c.shell ? limb : 0))
            << label();
        EXPECT_EQ(t.leaves.positions.size(), trunk_only.leaves.positions.size() + 4 * c.tip_cards)
            << label();
    }
}

// Twig tubes of a kind-2 limb at level 0 come after the trunk and the limb tube, 2 rings of 4.
TEST(TreeLevels, NearTwigsAreThinTubesThickerOnTallTrees) {
    for (const float top : {20.0f, 80.0f}) {
        sim::LedgeColumn c = column(0, 0, 1.0f, top);
        c.paths.push_back(path(sim::PathKind::Twig, 0.6f, 5));
        const TreeParts t = tree_level_parts(c, 2, 0.0f, 0, bark_noise());
        // Above 70 yd the trunk gets 28 sides instead of 16. The twigs' base radius changes at the
        // same height.
        const std::size_t trunk = tube(trunk_points(top + 1.0f, 0.9f), top > 70.0f ? 28 : 16);
        // The 0.6 limb is a tube of 6 rings with 9 sides, 60 vertices, and the twigs start right
        // behind it.
        const std::size_t first_twig = trunk + tube(6, 9);
        const std::size_t twig_vertices = t.body.positions.size() - first_twig;
        // A twig has 2 rings of 4 + 1 vertices, so the remainder must be a multiple of 10.
        ASSERT_EQ(twig_vertices % 10, 0u);
        // The number of twigs is drawn at random, so it is worked out from the mesh and checked
        // against its bounds, then used to predict the leaf count.
        const std::size_t twigs = twig_vertices / 10;
        EXPECT_GE(twigs, 2u);
        EXPECT_LE(twigs, 8u);
        for (std::size_t k = 0; k < twigs; ++k) {
            const std::size_t first = first_twig + 10 * k;
            // Twigs start at 0.05, or 0.08 on tall trees, and taper to 0.025 at their second ring
            // in both cases.
            EXPECT_NEAR(ring_radius(t.body, first, 4), top > 70.0f ? 0.08f : 0.05f, 1e-5f);
            EXPECT_NEAR(ring_radius(t.body, first + 5, 4), 0.025f, 1e-5f);
        }
        // Crown 9, tip 6, and per twig 7 cards at its end and one at its middle.
        EXPECT_EQ(t.leaves.positions.size(), 4 * (9 + 6 + 8 * twigs));
        EXPECT_EQ(t.shell.positions.size(), trunk + tube(6, 9)) << "twigs have no shell";
    }
}

TEST(TreeLevels, FarTwigsAreSingleCardsWithoutTubes) {
    sim::LedgeColumn c = column(0, 0, 1.0f, 20.0f);
    c.paths.push_back(path(sim::PathKind::Twig, 0.6f, 5));
    for (const std::uint32_t level : {1u, 2u}) {
        const TreeParts t = tree_level_parts(c, 2, 0.0f, level, bark_noise());
        const std::size_t sides = level == 1 ? 6 : 3;
        const std::size_t trunk =
            tube(trunk_points(21.0f, level == 1 ? 1.6f : 3.0f), level == 1 ? 10 : 8);
        // Trunk and limb account for the whole body, which proves that these levels draw no twig
        // tubes.
        EXPECT_EQ(t.body.positions.size(), trunk + tube(6, sides));
        const std::size_t crown = level == 1 ? 6 : 4, tips = level == 1 ? 5 : 3;
        // With no tube to count, the twigs are found from the leaf cards: one card is left per
        // twig once crown and tip cards are taken off.
        const std::size_t twigs = t.leaves.positions.size() / 4 - crown - tips;
        EXPECT_GE(twigs, 1u) << level;
        EXPECT_LE(twigs, 6u) << level;
    }
}

TEST(TreeLevels, LevelsShareTheirFirstDrawsAndIndicesSeedTrees) {
    const sim::LedgeColumn c = column(4.0f, 4.0f, 1.0f, 20.0f);
    // Switching levels must not change a tree's look. Levels therefore have to make the shared
    // draws, brightness and first crown card, in the same order before anything that depends on
    // the level.
    const TreeParts near = tree_level_parts(c, 5, 0.0f, 0, bark_noise());
    const TreeParts mid = tree_level_parts(c, 5, 0.0f, 1, bark_noise());
    // The same brightness: the trunk's first vertex has the same colour.
    EXPECT_EQ(near.body.colors[0], mid.body.colors[0]);
    // The first crown card makes the same draws; only the card size differs (1 against 1.7).
    EXPECT_EQ(near.leaves.colors[0], mid.leaves.colors[0]);
    // The index seeds the tree: another index gives other leaves for the same column, and
    // repeating the index reproduces them exactly.
    EXPECT_NE(tree_level_parts(c, 6, 0.0f, 0, bark_noise()).leaves.positions,
              near.leaves.positions);
    EXPECT_EQ(tree_level_parts(c, 5, 0.0f, 0, bark_noise()).leaves.positions,
              near.leaves.positions);
}

TEST(TreeLevels, ExactlyOneLevelAtEveryDistance) {
    // The ranges are half-open. 149.9 still belongs to level 0 and 150.0 already to level 1, so
    // two levels are never drawn together and no distance is left without a tree.
    const struct {
        float distance;
        std::uint32_t level;
    } cases[] = {{0.0f, 0},   {149.9f, 0},  {150.0f, 1},   {419.9f, 1},
                 {420.0f, 2}, {5000.0f, 2}, {999999.0f, 2}};
    for (const auto& c : cases) {
        for (std::uint32_t l = 0; l < kTreeLevels; ++l) {
            EXPECT_EQ(tree_level_range(l).visible_at(c.distance), l == c.level)
                << c.distance << " level " << l;
            // The entity tests further down rely on this flag to tell trees from rocks, whose
            // ranges have it set.
            EXPECT_FALSE(tree_level_range(l).use_aabb);
        }
    }
}

void expect_rim(glm::vec4 c) {
    EXPECT_LT(glm::distance(c, glm::vec4(0.17f, 0.2f, 0.1f, 1.0f)), 1e-6f);
}

TEST(LeafCanvas, TransparentAroundAPaleLeafWithADarkRim) {
    const textures::Canvas leaf = leaf_canvas();
    ASSERT_EQ(leaf.width, 128u);
    ASSERT_EQ(leaf.height, 256u);
    // Transparent texels keep the pale leaf colour. Filtering blends neighbouring texels, and
    // black ones would leave a dark fringe around the cut-out.
    EXPECT_EQ(leaf.at(0, 128), glm::vec4(0.93f, 0.95f, 0.88f, 0.0f));  // outside
    EXPECT_EQ(leaf.at(0, 0).a, 0.0f);
    EXPECT_EQ(leaf.at(64, 250).a, 1.0f);  // the stem
    // Three texels from the stem texel checked above, which shows how narrow the stem is at this
    // height.
    expect_rim(leaf.at(67, 250));         // the stem's rim
    // Across the widest row: transparent, dark rim, pale leaf, darker midrib.
    const std::uint64_t row = 128;
    // Finds the left edge by looking for the first fully opaque texel. The rim is still there one
    // texel further in and has given way to the leaf after six.
    std::uint64_t first = 0;
    while (leaf.at(first, row).a < 1.0f) ++first;
    EXPECT_GT(first, 2u);
    expect_rim(leaf.at(first + 1, row));
    const glm::vec4 inner = leaf.at(first + 6, row);
    EXPECT_GT(inner.g, 0.6f);
    EXPECT_LT(leaf.at(64, row).g, inner.g);  // the midrib
    // The width is even, so the midline runs between texels 63 and 64 and x mirrors to 127 - x.
    for (std::uint64_t x = 0; x < 64; ++x)   // symmetric about the midline
        ASSERT_EQ(leaf.at(x, row), leaf.at(127 - x, row)) << x;
}

sim::Prop prop(float x, float y, float z, float r) {
    return sim::Prop{{x, y, z}, r};
}

TEST(RockCells, PropsGroupByCellInKeyOrderWithNegativeCells) {
    sim::Level level;
    // Cells are 80 yd wide, so x = 70 and x = 10 share cell 0. Negative positions must round down:
    // -0.5 / 80 belongs to cell -1, whereas cutting off the fraction would put it in cell 0.
    level.props = {prop(10, 0, 10, 1), prop(-10, 0, -30, 1), prop(70, 0, 5, 2),
                   prop(-0.5f, 0, 85, 1)};
    const std::vector<RockCell> cells = rock_cells(level);
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_EQ(cells[0].key, (CellKey{-1, -1}));
    // The origin is the cell's centre on the ground plane, (-1 + 0.5) * 80 = -40, with y left at
    // 0.
    EXPECT_EQ(cells[0].origin, glm::vec3(-40.0f, 0.0f, -40.0f));
    EXPECT_EQ(cells[0].props, std::vector<std::size_t>{1});
    EXPECT_EQ(cells[1].key, (CellKey{-1, 1}));
    EXPECT_EQ(cells[1].origin, glm::vec3(-40.0f, 0.0f, 120.0f));
    EXPECT_EQ(cells[2].key, (CellKey{0, 0}));
    EXPECT_EQ(cells[2].origin, glm::vec3(40.0f, 0.0f, 40.0f));
    // Cells list indices into level.props in ascending order. The index matters because it is also
    // the rock's seed.
    EXPECT_EQ(cells[2].props, (std::vector<std::size_t>{0, 2}));
}

TEST(RockCells, TwoPropsShareThreeMeshesAroundTheCellCentre) {
    sim::Level level;
    level.props = {prop(10, 1, 10, 1.5f), prop(30, 2, 20, 0.8f)};
    const auto terrain = flat_terrain();
    const sim::Noise noise(kTerrainNoiseSeed);
    // The templates are shared by all rocks; the near mesh and its outline use the first, the far
    // mesh the second.
    const RockTemplate near = rock_template(2), far = rock_template(1);
    const std::vector<RockCell> cells = rock_cells(level);
    ASSERT_EQ(cells.size(), 1u);
    const RockCellMeshes m = rock_cell_meshes(cells[0], level, *terrain, noise, near, far);
    // Triangles don't share vertices, so a rock has as many vertices as its template has indices,
    // and two rocks have twice that.
    EXPECT_EQ(m.near.positions.size(), 2 * 3 * near.indices.size() / 3);
    EXPECT_EQ(m.outline.positions.size(), m.near.positions.size());
    EXPECT_EQ(m.far.positions.size(), 2 * 3 * far.indices.size() / 3);
    const glm::vec3 origin = cells[0].origin;
    const std::size_t per_near = 3 * near.indices.size() / 3, per_far = far.indices.size();
    for (std::size_t v = 0; v < m.near.positions.size(); ++v) {
        // Rocks are appended one after another in the cell's order, so dividing the vertex number
        // by the rock's vertex count gives the prop.
        const sim::Prop& p = level.props[v / per_near];
        const glm::vec3 c(p.position.x, p.position.y, p.position.z);
        // Mesh positions are relative to the cell centre and need the origin added back. The bound
        // is 1.18 * 1.04 = 1.227 times the radius, about 1.84 yd for the 1.5 yd rock.
        ASSERT_LE(glm::distance(m.near.positions[v] + origin, c), 1.18f * 1.04f * p.radius) << v;
    }
    for (std::size_t v = 0; v < m.far.positions.size(); ++v) {
        const sim::Prop& p = level.props[v / per_far];
        const glm::vec3 c(p.position.x, p.position.y, p.position.z);
        ASSERT_LE(glm::distance(m.far.positions[v] + origin, c), 1.18f * 1.04f * p.radius) << v;
    }
    // Low down: mossy, no snow (uv.y is snow times the face's top weight).
    for (const glm::vec2& uv : m.near.uv0) ASSERT_EQ(uv.y, 0.0f);
    // The same rock whatever else is in the cell: a prop's seed is its index.
    sim::Level alone = level;
    // The replacement still lies in cell (0, 0), which keeps the origin the same. The second
    // rock's vertices can then be compared exactly, and they start at per_near.
    alone.props[0] = prop(50, 1, 50, 1.0f);
    const RockCellMeshes other =
        rock_cell_meshes(rock_cells(alone)[0], alone, *terrain, noise, near, far);
    EXPECT_TRUE(std::equal(m.near.positions.begin() + per_near, m.near.positions.end(),
                           other.near.positions.begin() + per_near));
}

TEST(RockCells, SnowOnHighRocks) {
    sim::Level level;
    // 300 is above the 290 at which the ground test finds full snow, and the terrain is raised
    // along with the rock.
    level.props = {prop(0, 300, 0, 1.0f)};
    const auto terrain = flat_terrain(300.0f);
    const sim::Noise noise(kTerrainNoiseSeed);
    const RockCellMeshes m = rock_cell_meshes(rock_cells(level)[0], level, *terrain, noise,
                                              rock_template(2), rock_template(1));
    // Faces that don't point upwards carry little or no snow because of the top weight, so the
    // test looks at the snowiest vertex instead of demanding snow on all of them.
    float most = 0.0f;
    for (const glm::vec2& uv : m.near.uv0) most = std::max(most, uv.y);
    EXPECT_GT(most, 0.5f);
}

// A hand-made level built into a bare world.
struct Build : testing::BareBuild {
    using BareBuild::BareBuild;

    template <class C>
    std::vector<Entity> with() {
        std::vector<Entity> out;
        for (auto [e, c] : world.query<const C>()) out.push_back(e);
        // The tests pick entities by position, such as 9 * tree + 3 * level + part, and so depend
        // on sorted ids following the order of spawning.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The entity must have a Mesh3d whose mesh is stored. Nearest-level meshes appear only once
    // stream has run with the camera in range.
    const Mesh& mesh_of(Entity e) const { return *meshes.get(world.get<Mesh3d>(e)->mesh); }
    void stream(glm::vec3 camera, double budget = 1.0) { stream_pass(camera, budget); }
};

sim::Level hand_made_level() {
    sim::Level level;
    // The ground lies at 2 while the trunks start at 0, so their feet are 2 yd below the surface.
    level.terrain = flat_terrain(2.0f);
    sim::LedgeColumn a = column(-30.0f, -20.0f, 1.2f, 24.0f);
    a.paths = {path(sim::PathKind::Root, 0.5f), path(sim::PathKind::Limb, 0.27f),
               path(sim::PathKind::Twig, 0.3f)};
    level.columns = {a, column(20.0f, 25.0f, 0.9f, 16.0f)};
    // The first two rocks fall into cell (0, 0) and the third into (-1, -1), which gives one cell
    // with two rocks and one with a single rock.
    level.props = {prop(10, 2.5f, 10, 1.2f), prop(30, 2.5f, 20, 0.8f), prop(-10, 2.5f, -30, 1.0f)};
    return level;
}

// Compares the meshes from `from` up to but not including `to`, pairing them by position in the
// two lists. The size checks come first so that the loop can't read past a shorter list.
void expect_same_meshes(const std::vector<const Mesh*>& a, const std::vector<const Mesh*>& b,
                        std::size_t from, std::size_t to) {
    ASSERT_GE(a.size(), to);
    ASSERT_GE(b.size(), to);
    for (std::size_t i = from; i < to; ++i) {
        ASSERT_EQ(a[i]->positions, b[i]->positions) << i;
        ASSERT_EQ(a[i]->normals, b[i]->normals) << i;
        ASSERT_EQ(a[i]->uv0, b[i]->uv0) << i;
        ASSERT_EQ(a[i]->colors, b[i]->colors) << i;
        ASSERT_EQ(a[i]->indices, b[i]->indices) << i;
    }
}

TEST(StandingFeatures, TreeEntitiesPerLevelAtTheirOriginsWithRanges) {
    sim::Level level = hand_made_level();
    Build b(level);
    b.stream({0.0f, 2.0f, 0.0f});  // both trees in the nearest level's range
    // Rock entities have a visibility range too; they are filtered out by use_aabb, which their
    // ranges set.
    std::vector<Entity> trees;
    for (Entity e : b.with<VisibilityRange>())
        if (!b.world.get<VisibilityRange>(e)->use_aabb) trees.push_back(e);
    // Column 0: bark, outline, leaves at each level; column 1 (no paths) the same.
    ASSERT_EQ(trees.size(), 2u * 3u * 3u);
    for (std::size_t t = 0; t < 2; ++t) {
        const sim::LedgeColumn& c = level.columns[t];
        for (std::uint32_t l = 0; l < kTreeLevels; ++l) {
            // A tree takes nine consecutive entities: three levels, nearest first, with bark,
            // outline and leaves in each. Tree 1 at level 2 starts at 9 + 6 = 15.
            const Entity bark = trees[9 * t + 3 * l], outline = trees[9 * t + 3 * l + 1],
                         leaves = trees[9 * t + 3 * l + 2];
            EXPECT_TRUE(b.world.has<MeshMaterial3d<toon::ToonMaterial>>(bark));
            EXPECT_EQ(b.world.get<MeshMaterial3d<StandardMaterial>>(outline)->material, b.outline);
            EXPECT_TRUE(b.world.has<NotShadowCaster>(outline));
            EXPECT_FALSE(b.world.has<NotShadowCaster>(bark));
            EXPECT_TRUE(b.world.has<MeshMaterial3d<toon::ToonMaterial>>(leaves));
            for (const Entity e : {bark, outline, leaves}) {
                // The origin is on the ground under the trunk, at height 2, and not at the
                // column's base_y of 0.
                EXPECT_EQ(b.world.get<Transform>(e)->translation,
                          glm::vec3(c.center_x, 2.0f, c.center_z));
                EXPECT_TRUE(b.world.has<view::GameScene>(e));
                EXPECT_EQ(*b.world.get<Visibility>(e), Visibility::Inherited);
                const VisibilityRange* r = b.world.get<VisibilityRange>(e);
                EXPECT_EQ(r->start_margin_begin, tree_level_range(l).start_margin_begin);
                EXPECT_EQ(r->end_margin_end, tree_level_range(l).end_margin_end);
            }
            // Meshes relative to the origin: the trunk's first ring sits at the foot.
            EXPECT_NEAR(b.mesh_of(bark).positions[0].y, c.base_y - 2.0f, 1e-5f);
        }
    }
}

TEST(StandingFeatures, RockCellEntitiesNearOutlineFarAtTheCellCentre) {
    Build b(hand_made_level());
    b.stream({0.0f, 2.0f, 0.0f});
    std::vector<Entity> rocks;
    for (Entity e : b.with<VisibilityRange>())
        if (b.world.get<VisibilityRange>(e)->use_aabb) rocks.push_back(e);
    // Two cells with three entities each, in key order, so the cell with negative coordinates
    // comes first.
    ASSERT_EQ(rocks.size(), 6u);  // cells (-1, -1) and (0, 0)
    const glm::vec3 centres[] = {{-40.0f, 0.0f, -40.0f}, {40.0f, 0.0f, 40.0f}};
    for (std::size_t c = 0; c < 2; ++c) {
        const Entity near = rocks[3 * c], outline = rocks[3 * c + 1], far = rocks[3 * c + 2];
        for (const Entity e : {near, outline, far}) {
            EXPECT_EQ(b.world.get<Transform>(e)->translation, centres[c]);
            EXPECT_TRUE(b.world.get<VisibilityRange>(e)->use_aabb);
        }
        // Near and far change over at exactly 220, with neither an overlap nor a gap, and the
        // outline ends together with the near rock it surrounds.
        EXPECT_TRUE(b.world.get<VisibilityRange>(near)->visible_at(219.9f));
        EXPECT_FALSE(b.world.get<VisibilityRange>(near)->visible_at(220.0f));
        EXPECT_TRUE(b.world.get<VisibilityRange>(outline)->visible_at(0.0f));
        EXPECT_FALSE(b.world.get<VisibilityRange>(outline)->visible_at(220.0f));
        EXPECT_TRUE(b.world.has<NotShadowCaster>(outline));
        EXPECT_FALSE(b.world.get<VisibilityRange>(far)->visible_at(219.9f));
        EXPECT_TRUE(b.world.get<VisibilityRange>(far)->visible_at(220.0f));
        EXPECT_TRUE(b.world.has<MeshMaterial3d<toon::TerrainMaterial>>(far));
    }
    const std::size_t near_per_rock = rock_template(2).indices.size();
    // The second cell holds two rocks and the first one, each with as many vertices as the near
    // template has indices.
    EXPECT_EQ(b.mesh_of(rocks[3]).positions.size(), 2 * near_per_rock);
    EXPECT_EQ(b.mesh_of(rocks[0]).positions.size(), near_per_rock);
    EXPECT_TRUE(b.mesh_of(rocks[0]).release_after_upload);
}

TEST(StandingFeatures, WaterSitsAboveTheBedAndBothCastNoShadow) {
    sim::Level level = hand_made_level();
    level.water_height = 1.25f;
    Build b(level);
    std::vector<Entity> planes;
    for (Entity e : b.with<NotShadowCaster>()) {
        if (!b.world.has<Mesh3d>(e)) continue;  // streamed near meshes, not made here
        const Mesh& m = b.mesh_of(e);
        // Picks out the lake's planes by size, since nothing else that casts no shadow is over
        // 1000 yd from centre to edge.
        if (m.compute_aabb().half_extents.x > 1000.0f) planes.push_back(e);
    }
    ASSERT_EQ(planes.size(), 2u);
    const Transform& water = *b.world.get<Transform>(planes[0]);
    const Transform& bed = *b.world.get<Transform>(planes[1]);
    EXPECT_EQ(water.translation, glm::vec3(0.0f, 1.25f, 0.0f));
    // The bed lies at 1.25 - 1.52 = -0.27, low enough to be seen through the blended water without
    // the two surfaces fighting over depth.
    EXPECT_FLOAT_EQ(water.translation.y - bed.translation.y, 1.52f);
    EXPECT_FLOAT_EQ(b.mesh_of(planes[0]).compute_aabb().half_extents.z, 7000.0f);
    const toon::ToonMaterial& wm =
        *b.toons.get(b.world.get<MeshMaterial3d<toon::ToonMaterial>>(planes[0])->material);
    EXPECT_EQ(wm.base.alpha_mode, AlphaMode::Blend);
    EXPECT_NEAR(wm.base.base_color.a, 228.0f / 255.0f, 1e-6f);
    const toon::ToonMaterial& bm =
        *b.toons.get(b.world.get<MeshMaterial3d<toon::ToonMaterial>>(planes[1])->material);
    EXPECT_EQ(bm.base.alpha_mode, AlphaMode::Opaque);
    // The same bytes as palette entry 12, the wet sand, so the lake bed matches the shore.
    EXPECT_EQ(bm.base.base_color, Color::srgb_u8(168, 148, 102));

    // Without a water height neither plane may be created. Entities whose mesh hasn't been
    // streamed have nothing to measure and are skipped.
    level.water_height.reset();
    Build dry(level);
    for (Entity e : dry.with<NotShadowCaster>()) {
        if (!dry.world.has<Mesh3d>(e)) continue;
        EXPECT_LT(dry.mesh_of(e).compute_aabb().half_extents.x, 1000.0f);
    }
}

// Roots spawned by spawn_outlined_mesh: a transform, no mesh, two children.
std::size_t outlined_roots(Build& b) {
    // The foliage root is a scene entity without a mesh too, but it has no children before it is
    // filled and so isn't counted.
    std::size_t n = 0;
    for (Entity e : b.with<view::GameScene>())
        if (!b.world.has<Mesh3d>(e) && b.world.has<Children>(e)) ++n;
    return n;
}

TEST(StandingFeatures, CampfireAndSummitOnlyWithTheirPointsTheLogMaterialAlways) {
    sim::Level level = hand_made_level();
    Build bare(level);
    // Trees, rocks and foliage aren't built as outlined roots, so the count starts at zero and
    // later totals come from the landmarks alone.
    EXPECT_EQ(outlined_roots(bare), 0u);
    // Bark, leaf, log, plant, pebble.
    EXPECT_EQ(bare.toons.size(), 5u);

    level.marker = sim::Vec3{5.0f, 2.0f, -5.0f};
    Build fire(level);
    EXPECT_EQ(outlined_roots(fire), 4u + 2u + 9u);  // logs, benches, stones
    EXPECT_EQ(fire.toons.size(), 5u + 2u);          // fire stone, flame
    std::size_t flames = 0;
    for (auto [e, m] : fire.world.query<const MeshMaterial3d<toon::ToonMaterial>>()) {
        const toon::ToonMaterial& mat = *fire.toons.get(m.material);
        // Being unlit and having this exact colour is what singles out the flame's material.
        if (mat.base.unlit && mat.base.base_color == Color::srgb_u8(255, 122, 34)) {
            ++flames;
            // The flame floats 0.45 above the marker: 2 + 0.45 = 2.45.
            EXPECT_EQ(fire.world.get<Transform>(e)->translation, glm::vec3(5.0f, 2.45f, -5.0f));
        }
    }
    EXPECT_EQ(flames, 1u);

    level.summit = sim::Vec3{-50.0f, 30.0f, 40.0f};
    Build top(level);
    // The marker is still set, so the campfire's 15 roots are counted again along with the
    // summit's 6. The material count grows from 7 to 9 in the same way.
    EXPECT_EQ(outlined_roots(top), 15u + 1u + 5u);  // pole, cairn stones
    EXPECT_EQ(top.toons.size(), 7u + 2u);           // flag, cairn stone
    std::size_t flags = 0;
    for (Entity e : top.with<Mesh3d>()) {
        const Mesh& m = top.mesh_of(e);
        // The flag is a single triangle and can be found by its three vertices.
        if (m.positions.size() != 3) continue;
        ++flags;
        // Its first corner is 0.05 beside and 4.4 above the summit point, given in world
        // coordinates: -50 + 0.05 and 30 + 4.4.
        EXPECT_LT(glm::distance(m.positions[0], glm::vec3(-49.95f, 34.4f, 40.0f)), 1e-5f);
        EXPECT_TRUE(m.uv0.empty());
        EXPECT_EQ(m.colors[2],
                  glm::vec4(Color::srgb_u8(217, 72, 59).r, Color::srgb_u8(217, 72, 59).g,
                            Color::srgb_u8(217, 72, 59).b, 1.0f));
    }
    EXPECT_EQ(flags, 1u);
}

TEST(StandingFeatures, OneFoliageRootHoldingTheSource) {
    sim::Level level = hand_made_level();
    level.marker = sim::Vec3{5.0f, 2.0f, -5.0f};
    Build b(level);
    const std::vector<Entity> roots = b.with<Foliage>();
    // One root stands for the whole ground cover. It keeps its source data on itself, so filling
    // cells later needs neither the level nor a rebuild of the grids.
    ASSERT_EQ(roots.size(), 1u);
    const Entity root = roots[0];
    EXPECT_EQ(*b.world.get<Transform>(root), Transform{});
    EXPECT_EQ(*b.world.get<Visibility>(root), Visibility::Inherited);
    EXPECT_TRUE(b.world.has<view::GameScene>(root));
    const Foliage& f = *b.world.get<Foliage>(root);
    EXPECT_TRUE(f.near_cells.empty());
    EXPECT_TRUE(f.far_cells.empty());
    // Building only prepares the root. No streaming pass has run here, so the cells are still
    // empty.
    EXPECT_FALSE(f.filled);
    ASSERT_TRUE(f.plant_material && f.pebble_material);
    // Plants are drawn from both sides, because thin leaves would vanish when seen from behind.
    // Pebbles are closed shapes, so their back faces can be dropped.
    EXPECT_EQ(b.toons.get(f.plant_material)->base.cull_mode, CullMode::None);
    EXPECT_TRUE(b.toons.get(f.plant_material)->base.double_sided);
    EXPECT_EQ(b.toons.get(f.pebble_material)->base.cull_mode, CullMode::Back);
    ASSERT_TRUE(f.source);
    const FoliageSource& s = *f.source;
    EXPECT_EQ(s.ground_colors.size(), kTreeSide * kTreeSide);
    EXPECT_EQ(s.rock_marks.size(), kTreeSide * kTreeSide);
    EXPECT_EQ(s.snow_marks.size(), kTreeSide * kTreeSide);
    EXPECT_EQ(s.tree_shade, tree_shade_grid(level, *level.terrain));
    // Compares pointers: the source shares the level's terrain instead of holding a copy.
    EXPECT_EQ(s.terrain, level.terrain);
    EXPECT_EQ(s.noise.perm, sim::Noise(kFoliageNoiseSeed).perm);
    EXPECT_EQ(s.has_marker, 1u);
    EXPECT_EQ(s.marker_x, 5.0f);
    EXPECT_EQ(s.marker_z, -5.0f);
    // Minus infinity stands for no water. Every finite height lies above it, so a test for dry
    // ground needs no special case.
    EXPECT_EQ(s.water_height, -std::numeric_limits<float>::infinity());
    // Column 0 at (-30, -20), radius 1.2 -> 1.8: cells (-2, -2) only; prop 2 at (-10, -30).
    ASSERT_TRUE(s.obstacles.count({-2, -2}));
    // The radius is stored as 1.5 * 1.2 = 1.8, wider than the trunk itself, whereas the rock below
    // gets 0.95 for a radius of 1.
    EXPECT_EQ(s.obstacles.at({-2, -2}), (std::vector<Obstacle>{{-30.0f, -20.0f, 1.5f * 1.2f}}));
    ASSERT_TRUE(s.obstacles.count({-1, -2}));
    EXPECT_EQ(s.obstacles.at({-1, -2}), (std::vector<Obstacle>{{-10.0f, -30.0f, 0.95f}}));
    std::size_t listed = 0;
    for (const auto& [key, list] : s.obstacles) listed += list.size();
    // At least 2 + 3 = 5 entries and not exactly that many, because an obstacle that crosses a
    // border is listed in more than one cell.
    EXPECT_GE(listed, level.columns.size() + level.props.size());

    level.water_height = 0.5f;
    level.marker.reset();
    Build wet(level);
    const Foliage& g = *wet.world.get<Foliage>(wet.with<Foliage>()[0]);
    EXPECT_EQ(g.source->water_height, 0.5f);
    EXPECT_EQ(g.source->has_marker, 0u);
}

TEST(StandingFeatures, TwoBuildsPoolAndSingleThreadAndAppendedColumnsAgree) {
    sim::Level level = hand_made_level();
    level.water_height = 0.5f;
    level.marker = sim::Vec3{5.0f, 2.0f, -5.0f};
    level.summit = sim::Vec3{-50.0f, 30.0f, 40.0f};
    TaskPool single(0), pooled(3);
    // The first build has no worker threads and the other two share a pool of three. That
    // separates differences caused by threading from those between two equal runs.
    Build a(level, single), b(level, pooled), again(level, pooled);
    const auto ma = a.meshes_in_order();
    ASSERT_EQ(ma.size(), b.meshes_in_order().size());
    expect_same_meshes(ma, b.meshes_in_order(), 0, ma.size());
    expect_same_meshes(ma, again.meshes_in_order(), 0, ma.size());

    // Chunks (9; their shade changes), then the two trees' meshes: bark, outline, leaves at
    // each level but the nearest, which is streamed.
    sim::Level more = level;
    // Added at the end, so the earlier trees keep their indices and with them their seeds.
    // Inserting it in front would change them all.
    more.columns.push_back(column(60.0f, -60.0f, 2.0f, 40.0f));
    more.columns.back().paths = {path(sim::PathKind::Twig, 0.9f)};
    Build c(more, pooled);
    const auto mc = c.meshes_in_order();
    // The 9 chunk meshes are skipped because the new tree's shade changes the ground colours. Two
    // trees with two stored levels of three meshes follow, 12 in all, at positions 9 to 20.
    expect_same_meshes(ma, mc, 9, 9 + 2 * 6);
    // Position 21 is where the third tree begins. In the shorter level something else is stored
    // there, so the two meshes must differ.
    EXPECT_NE(mc[9 + 2 * 6]->positions, ma[9 + 2 * 6]->positions) << "the new tree follows";
}

}  // namespace
}  // namespace veltrock::mountain_view
