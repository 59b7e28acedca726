// The tree and rock builders: counts, the rock's cut, limb frames and seams, leaf-card draws.
#include <gtest/gtest.h>

#include <cmath>
#include <glm/geometric.hpp>
#include <limits>
#include <vector>

#include "client/world/mountain_view.h"
#include "engine/color.h"

namespace veltrock::mountain_view {
namespace {

// Calls the builders directly, with no app or world, and checks the geometry they append, how many
// random numbers they draw and how they treat degenerate input. The rock tests go from the unit
// template through the finished rock to the planes that cut it; the tree tests append limbs and
// leaf cards to a TreeParts; the last test fills the obstacle grid. Some tests put dummy vertices
// in the output first, because a builder must offset its indices by what is already there. The
// noise table is made once, on first use, and shared by the tests that need it.
const sim::Noise& noise() {
    static const sim::Noise table(kTerrainNoiseSeed);
    return table;
}

// An icosahedron has 12 vertices, 30 edges and 20 faces. One subdivision adds a vertex per edge,
// 12 + 30 = 42, and splits each face in four, giving 80 triangles and 240 indices.
TEST(RockTemplate, OneSubdivisionIs42VerticesAnd80Triangles) {
    const RockTemplate t = rock_template(1);
    EXPECT_EQ(t.positions.size(), 42u);
    EXPECT_EQ(t.indices.size(), 240u);
    for (const glm::vec3& p : t.positions) EXPECT_NEAR(glm::length(p), 1.0f, 1e-5f);
    const engine::Mesh sphere = engine::icosphere_mesh(1.0f, 1);
    EXPECT_EQ(t.positions, sphere.positions);
    EXPECT_EQ(t.indices, sphere.indices);
}

// The 80 template triangles share no vertices in the result: each gets three of its own, 240 in
// all, so that each face can carry one flat normal.
TEST(AddRock, ThreeVerticesPerTemplateTriangleInBodyAndShell) {
    const RockTemplate t = rock_template(1);
    mesh_builders::MeshParts body, shell;
    body.positions.emplace_back(0.0f);  // indices count from what is there
    const glm::vec3 centre{10.0f, 2.0f, -3.0f};
    const float size = 1.5f;
    add_rock(body, &shell, t.positions, t.indices, noise(), 77u, centre, size,
             {0.3f, 0.3f, 0.3f, 0.5f});
    // Only the positions got a dummy entry, so from here on body vertex v goes with normal,
    // colour, uv and shell vertex v - 1.
    ASSERT_EQ(body.positions.size(), 1u + 240u);
    EXPECT_EQ(body.normals.size(), 241u - 1u);
    EXPECT_EQ(body.colors.size(), 240u);
    EXPECT_EQ(body.uvs.size(), 240u);
    ASSERT_EQ(body.indices.size(), 240u);
    EXPECT_EQ(body.indices[0], 1u);
    EXPECT_EQ(body.indices.back(), 240u);
    ASSERT_EQ(shell.positions.size(), 240u);
    EXPECT_TRUE(shell.colors.empty());
    EXPECT_TRUE(shell.uvs.empty());
    EXPECT_EQ(shell.indices.front(), 0u);
    for (std::size_t v = 1; v < body.positions.size(); ++v) {
        // Within 1.12 (the template's reach) x (1 + 0.05 x the noise's reach) of the centre.
        const glm::vec3 d = body.positions[v] - centre;
        EXPECT_LE(glm::length(d), 1.2f * size);
        const glm::vec3 out = glm::normalize(d);
        // The shell is pushed out from the centre, here by 0.025 * 1.5 + 0.04 = 0.0775, and not
        // along the face normal. Corners at the same place in neighbouring triangles thus move
        // together and the shell does not split open.
        EXPECT_LT(glm::distance(shell.positions[v - 1],
                                body.positions[v] + out * (0.025f * size + 0.04f)),
                  1e-4f);
        // The alpha of 0.5 passed in does not reach the vertices; they are opaque.
        EXPECT_EQ(body.colors[v - 1], glm::vec4(0.3f, 0.3f, 0.3f, 1.0f));
        // Faces that look up lose rock mark and gain snow; flat shading per triangle.
        const float top = (1.0f - body.uvs[v - 1].x) / 0.45f;
        // Works back from the rock mark to how far the face looks up: top = 0 gives uv (1, 0) and
        // top = 1 gives (0.55, 0.5). Both marks must come from the same top.
        EXPECT_NEAR(body.uvs[v - 1].y, 0.5f * top, 1e-5f);
    }
    for (std::size_t t3 = 0; t3 < body.indices.size(); t3 += 3) {
        const glm::vec3 n = body.normals[body.indices[t3] - 1];
        EXPECT_EQ(n, body.normals[body.indices[t3 + 2] - 1]);
        const glm::vec3 a = body.positions[body.indices[t3]],
                        b = body.positions[body.indices[t3 + 1]],
                        c = body.positions[body.indices[t3 + 2]];
        // The winding must agree with the stored normal, or the face would be lit from one side
        // and culled from the other.
        EXPECT_GT(glm::dot(glm::cross(b - a, c - a), n), 0.0f);
    }
}

// The shape may depend on nothing but the arguments, the seed among them. A null shell pointer
// asks for the body alone.
TEST(AddRock, SameSeedSameRockOtherSeedOtherRock) {
    const RockTemplate t = rock_template(2);
    mesh_builders::MeshParts a, b, c;
    add_rock(a, nullptr, t.positions, t.indices, noise(), 5u, {}, 1.0f, glm::vec4(1.0f));
    add_rock(b, nullptr, t.positions, t.indices, noise(), 5u, {}, 1.0f, glm::vec4(1.0f));
    add_rock(c, nullptr, t.positions, t.indices, noise(), 6u, {}, 1.0f, glm::vec4(1.0f));
    EXPECT_EQ(a.positions, b.positions);
    EXPECT_NE(a.positions, c.positions);
}

TEST(RockScale, UnlimitedAt112AndTheSmallestOfSeveralPlanes) {
    const glm::vec3 v{0.0f, 1.0f, 0.0f};
    // With no planes to cut it, a vertex is pushed out to the upper limit of 1.12.
    EXPECT_EQ(rock_scale(v, {}), 1.12f);
    // Here n.v is -1, so dividing would give -0.5, which would win the minimum and turn the vertex
    // inside out. Planes facing away must be skipped.
    const RockPlane behind{{0.0f, -1.0f, 0.0f}, 0.5f};
    const RockPlane grazing{glm::normalize(glm::vec3(1.0f, 0.04f, 0.0f)), 0.1f};  // n.v <= 0.05
    // This plane does face the vertex but crosses its ray at 1.5, beyond the limit, so it cuts
    // nothing.
    const RockPlane far{{0.0f, 1.0f, 0.0f}, 1.5f};
    EXPECT_EQ(rock_scale(v, std::vector<RockPlane>{behind, grazing, far}), 1.12f);
    const RockPlane a{glm::normalize(glm::vec3(0.0f, 1.0f, 1.0f)), 0.6f};  // 0.6 / 0.7071
    const RockPlane b{{0.0f, 1.0f, 0.0f}, 0.9f};
    // The nearer plane comes second: b allows 0.9 and a about 0.849, so taking the first hit in
    // place of the smallest would fail.
    const std::vector<RockPlane> both{b, a};
    EXPECT_FLOAT_EQ(rock_scale(v, both), 0.6f / glm::dot(a.direction, v));
    EXPECT_FLOAT_EQ(rock_scale(v, std::vector<RockPlane>{b}), 0.9f);
}

TEST(RockPlanes, TwentyEightDrawsFourPerPlane) {
    sim::Mulberry32 rng{123u}, copy{123u};
    const std::array<RockPlane, 7> planes = rock_planes(rng);
    // The generator's state moves by a fixed step per draw, so the state alone tells how many
    // draws were made: seven planes of four. One draw more or less would shift whatever is drawn
    // next from the same generator.
    EXPECT_EQ(rng.state, 123u + 28u * sim::Mulberry32::kStep);
    // Separate declarators are evaluated from left to right. Drawing inside the vec3 call would
    // leave the order of the three draws unspecified. The y range, -0.6 to 1, leans the planes
    // upward.
    const float x = 2.0f * copy.next() - 1.0f, y = 1.6f * copy.next() - 0.6f,
                z = 2.0f * copy.next() - 1.0f;
    EXPECT_EQ(planes[0].direction, glm::normalize(glm::vec3(x, y, z)));
    EXPECT_EQ(planes[0].distance, 0.82f + 0.15f * copy.next());
    for (const RockPlane& p : planes) EXPECT_NEAR(glm::length(p.direction), 1.0f, 1e-5f);
}

// Each point gets a ring of sides + 1 vertices, the last repeating the first so that the bark can
// wrap. Four points with seven sides give 4 * 8 = 32 vertices and 2 * 7 * 3 = 42 triangles. A
// single point has no length to cover and adds nothing.
TEST(AddTreeLimb, CountsSeamAndShell) {
    const std::vector<glm::vec3> points{{0, 0, 0}, {0.2f, 1, 0}, {0.5f, 2, 0.1f}, {1, 3, 0.3f}};
    const std::vector<float> radii{0.5f, 0.4f, 0.3f, 0.2f};
    struct Case {
        std::size_t n;
        std::uint32_t sides;
        bool shell;
    };
    for (const Case c : {Case{1, 6, true}, Case{2, 5, false}, Case{4, 7, true}}) {
        TreeParts tree;
        add_tree_limb(tree, std::span(points).first(c.n), radii, c.sides, 0.9f, 0.5f, noise(),
                      c.shell);
        const std::size_t vertices = c.n < 2 ? 0 : c.n * (c.sides + 1);
        const std::size_t triangles = c.n < 2 ? 0 : 2 * c.sides * (c.n - 1);
        EXPECT_EQ(tree.body.positions.size(), vertices) << c.n;
        EXPECT_EQ(tree.body.colors.size(), vertices);
        EXPECT_EQ(tree.body.uvs.size(), vertices);
        EXPECT_EQ(tree.body.indices.size(), 3 * triangles);
        EXPECT_EQ(tree.shell.positions.size(), c.shell ? vertices : 0u);
        EXPECT_EQ(tree.shell.indices.size(), c.shell ? 3 * triangles : 0u);
        EXPECT_TRUE(tree.shell.colors.empty());
        // The check on vertices keeps the one-point case from indexing empty lists.
        for (std::size_t i = 0; i < c.n && vertices > 0; ++i) {
            const std::size_t first = i * (c.sides + 1), seam = first + c.sides;
            EXPECT_LT(glm::distance(tree.body.positions[first], tree.body.positions[seam]), 1e-5f);
            EXPECT_NEAR(glm::distance(tree.body.positions[first], points[i]), radii[i], 1e-5f);
            if (c.shell) {
                // The outline is wider by a share of the radius plus a fixed amount, so thin twigs
                // keep a visible one: 0.5 becomes 0.555 and 0.2 becomes 0.243.
                EXPECT_NEAR(glm::distance(tree.shell.positions[first], points[i]),
                            1.04f * radii[i] + 0.035f, 1e-5f);
            }
        }
    }
}

TEST(AddTreeLimb, VerticalStartUsesXAndThinLimbsRepeatTheBarkOnce) {
    const std::vector<glm::vec3> points{{2, 0, 3}, {2, 1, 3}, {2, 2.5f, 3}};
    const std::vector<float> radii{0.1f, 0.1f, 0.9f};
    TreeParts tree;
    tree.body.positions.resize(5);  // indices start after what is there
    tree.body.normals.resize(5);
    tree.body.uvs.resize(5);
    tree.body.colors.resize(5);
    add_tree_limb(tree, points, radii, 4, 1.0f, 0.0f, noise(), false);
    // A vertical limb is parallel to the usual up axis, so its first ring needs another reference;
    // the ring starts towards +X, at 2 + 0.1 = 2.1.
    EXPECT_LT(glm::distance(tree.body.normals[5], glm::vec3(1, 0, 0)), 1e-6f);
    EXPECT_LT(glm::distance(tree.body.positions[5], glm::vec3(2.1f, 0, 3)), 1e-6f);
    EXPECT_EQ(tree.body.indices.front(), 5u);
    // Radius 0.1 rounds 0.36 to 0 and is raised to 1; 0.9 gives round(1.08) = 1; arc length / 3.
    EXPECT_FLOAT_EQ(tree.body.uvs[5 + 4].x, 1.0f);
    EXPECT_FLOAT_EQ(tree.body.uvs[5 + 2 * 5 + 4].x, 1.0f);
    EXPECT_FLOAT_EQ(tree.body.uvs[5 + 2 * 5].y, 2.5f / 3.0f);
    // No moss: every vertex is the plain brightness.
    for (std::size_t v = 5; v < tree.body.colors.size(); ++v)
        EXPECT_EQ(tree.body.colors[v], glm::vec4(1.0f));
    // Outward triangles.
    for (std::size_t t = 0; t < tree.body.indices.size(); t += 3) {
        const glm::vec3 a = tree.body.positions[tree.body.indices[t]],
                        b = tree.body.positions[tree.body.indices[t + 1]],
                        c = tree.body.positions[tree.body.indices[t + 2]];
        const glm::vec3 mid = (a + b + c) / 3.0f;
        // The limb's axis is the vertical line through (2, 3), so this points from the axis
        // straight out to the middle of the triangle.
        const glm::vec3 outward = mid - glm::vec3(2, mid.y, 3);
        EXPECT_GT(glm::dot(glm::cross(b - a, c - a), outward), 0.0f);
    }
}

TEST(AddTreeLimb, MossOnlyOnUpwardFaces) {
    const std::vector<glm::vec3> points{{0, 1, 0}, {4, 1, 0}};  // horizontal
    const std::vector<float> radii{0.5f, 0.5f};
    TreeParts tree;
    add_tree_limb(tree, points, radii, 8, 0.5f, 1.0f, noise(), false);
    for (std::size_t v = 0; v < tree.body.positions.size(); ++v) {
        // Moss is at full strength here, yet vertices whose normal rises 0.3 or less must keep
        // exactly the plain brightness of 0.5.
        if (tree.body.normals[v].y <= 0.3f) {
            EXPECT_EQ(tree.body.colors[v], glm::vec4(0.5f, 0.5f, 0.5f, 1.0f));
        }
    }
}

TEST(AddLeafCard, FourVerticesTwoTrianglesFiveDraws) {
    TreeParts tree;
    tree.leaves.positions.resize(3);
    tree.leaves.normals.resize(3);
    tree.leaves.uvs.resize(3);
    tree.leaves.colors.resize(3);
    sim::Mulberry32 rng{99u};
    add_leaf_card(tree, rng, {1, 2, 3}, 0.4f, 0.3f, 0.6f);
    // The number of draws per card is fixed, so the cards that follow do not depend on what an
    // earlier card turned out to be.
    EXPECT_EQ(rng.state, 99u + 5u * sim::Mulberry32::kStep);
    ASSERT_EQ(tree.leaves.positions.size(), 3u + 4u);
    // The triangles share the diagonal 3-6: vertices 3 and 4 are the base edge, 5 and 6 the tip.
    EXPECT_EQ(tree.leaves.indices, (std::vector<std::uint32_t>{3, 4, 6, 3, 6, 5}));
    // The base edge is centred on the base point; the card bends back from its normal.
    const glm::vec3 mid_base = 0.5f * (tree.leaves.positions[3] + tree.leaves.positions[4]);
    EXPECT_LT(glm::distance(mid_base, glm::vec3(1, 2, 3)), 1e-5f);
    const glm::vec3 n = tree.leaves.normals[3];
    const glm::vec3 tip = 0.5f * (tree.leaves.positions[5] + tree.leaves.positions[6]);
    EXPECT_LT(glm::dot(tip - mid_base, n), 0.0f);
    EXPECT_EQ(tree.leaves.uvs[3 + 0], glm::vec2(0.0f, 1.0f));
    EXPECT_EQ(tree.leaves.uvs[3 + 3], glm::vec2(1.0f, 0.0f));
    // The tip is brighter than the base by 1 / 0.82.
    EXPECT_NEAR(tree.leaves.colors[5].g / tree.leaves.colors[3].g, 1.0f / 0.82f, 1e-5f);
}

TEST(AddLeafCard, AboutOneInTwentyFiveIsAutumn) {
    TreeParts tree;
    sim::Mulberry32 rng{2024u};
    const int cards = 10000;
    for (int i = 0; i < cards; ++i) add_leaf_card(tree, rng, {}, 0.1f * i, 0.2f, 1.0f);
    int autumn = 0;
    for (int i = 0; i < cards; ++i) {
        const glm::vec4 c = tree.leaves.colors[4 * i];  // base corner: colour x 0.82
        // The 0.82 scales red and green alike, so it does not affect this comparison.
        autumn += c.r > c.g * 0.9f;                     // greens have g well above r
    }
    // 400 are expected, with a standard deviation near 20, so 80 is a wide margin. The seed is
    // fixed, so the count repeats from run to run.
    EXPECT_NEAR(autumn, cards / 25, 80);
}

TEST(AddLeafCard, VerticalCardStillHasAFrame) {
    TreeParts tree;
    sim::Mulberry32 rng{1u};
    // The angle is a quarter turn, which makes the card parallel to the up axis. A cross product
    // of the two is close to zero, and normalizing it without a fallback could give not-a-number.
    add_leaf_card(tree, rng, {}, 0.0f, 1.5707964f, 1.0f);
    for (const glm::vec3& p : tree.leaves.positions) EXPECT_TRUE(std::isfinite(p.x + p.y + p.z));
    EXPECT_NEAR(glm::length(tree.leaves.normals[0]), 1.0f, 1e-5f);
}

TEST(AddToCellGrid, TheCellsTheSquareTouchesZOuterXInner) {
    ObstacleGrid grid;
    // x runs from 15 to 25, cells 0 and 1; z runs from -8 to 2, cells -1 and 0.
    add_to_cell_grid(grid, 20.0f, -3.0f, 5.0f);
    std::vector<CellKey> keys;
    for (const auto& [key, list] : grid) {
        keys.push_back(key);
        EXPECT_EQ(list, (std::vector<Obstacle>{{20.0f, -3.0f, 5.0f}}));
    }
    // The map orders by ix, then iz; the cells are (0,-1), (1,-1), (0,0), (1,0).
    EXPECT_EQ(keys, (std::vector<CellKey>{{0, -1}, {0, 0}, {1, -1}, {1, 0}}));
    add_to_cell_grid(grid, 17.0f, 1.0f, 0.5f);  // one cell, appended after the first obstacle
    ASSERT_EQ(grid.at({1, 0}).size(), 2u);
    EXPECT_EQ(grid.at({1, 0})[1], (Obstacle{17.0f, 1.0f, 0.5f}));
    const std::size_t cells = grid.size();
    // The ends swap to 41 and 39, yet both floor to cell 2, so an ordinary loop over the range
    // would still add it. The negative radius has to be turned away by itself.
    add_to_cell_grid(grid, 40.0f, 40.0f, -1.0f);  // a negative radius lands nowhere
    EXPECT_EQ(grid.size(), cells);
    add_to_cell_grid(grid, std::nanf(""), 40.0f, 1.0f);  // not-a-number floors to cell 0
    EXPECT_EQ(grid.at({0, 2}).size(), 1u);
    // Rounding must go down: truncating -0.5 / 16 would give cell 0. A zero radius still counts as
    // an obstacle.
    add_to_cell_grid(grid, -0.5f, -0.5f, 0.0f);  // a point on its own cell
    EXPECT_EQ(grid.at({-1, -1}).size(), 1u);
    add_to_cell_grid(grid, 1e30f, 0.0f, 1.0f);  // saturates instead of overflowing
    EXPECT_EQ(grid.count({std::numeric_limits<std::int32_t>::max(), 0}), 1u);
}

}  // namespace
}  // namespace veltrock::mountain_view
