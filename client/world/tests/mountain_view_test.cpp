// The mountain view's terrain half without a window: palette, detail textures, the per-vertex
// grids on hand-made terrains, and the chunk meshes.
#include "client/world/mountain_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <glm/geometric.hpp>
#include <memory>
#include <vector>

#include "client/world/textures.h"
#include "engine/color.h"

namespace veltrock::mountain_view {
namespace {

// Chunks hold 64 cells, so 130 splits into 64 + 64 + 2 and the short last row and column get
// tested as well.
constexpr std::uint64_t kCells = 130;  // 3 chunks per side, the last 2 cells wide
// A row of n cells has n + 1 vertices, here 131, which puts a vertex at the exact centre, index
// 65.
constexpr std::uint64_t kSide = kCells + 1;
constexpr float kCell = 1.5f;
constexpr float kHalf = kCells * kCell * 0.5f;  // 97.5

// World position of vertex i on either axis, with the terrain centred on the origin: 0 gives
// -97.5, 65 gives 65 * 1.5 - 97.5 = 0 and 130 gives 97.5.
float coord(std::uint64_t i) {
    return static_cast<float>(i) * kCell - kHalf;
}
// Row by row with x running fastest, the layout shared by the heights and the per-vertex grids.
// Neither index is range-checked: ix = -1 would land on the last vertex of the previous row.
std::uint64_t at(std::uint64_t ix, std::uint64_t iz) {
    return iz * kSide + ix;
}

std::shared_ptr<sim::Terrain> terrain_of(std::vector<float> heights) {
    return std::make_shared<sim::Terrain>(kCells, kCell, std::move(heights));
}
std::vector<float> flat(float h = 0.0f) {
    return std::vector<float>(kSide * kSide, h);
}
// A bumpy terrain with slopes in every direction.
std::vector<float> bumpy() {
    // The frequencies differ between x and z and x has an extra tilt, so code that swapped the
    // axes would produce a different surface.
    std::vector<float> h(kSide * kSide);
    for (std::uint64_t iz = 0; iz < kSide; ++iz)
        for (std::uint64_t ix = 0; ix < kSide; ++ix)
            h[at(ix, iz)] = 6.0f * std::sin(0.21f * ix) * std::cos(0.17f * iz) + 0.05f * ix;
    return h;
}

sim::LedgeColumn column_at(float x, float z, float radius) {
    sim::LedgeColumn c;
    c.center_x = x;
    c.center_z = z;
    c.radius = radius;
    return c;
}

// The shade grid comes first because ground_grids takes it as input. The noise is rebuilt from a
// fixed seed on each call, which lets tests compare two results exactly.
GroundGrids grids_of(const sim::Level& level, const sim::Terrain& terrain) {
    const sim::Noise noise(kTerrainNoiseSeed);
    return ground_grids(level, terrain, tree_shade_grid(level, terrain), noise, terrain_palette());
}

TEST(TerrainPalette, LinearColoursInTableOrderTheSameEachCall) {
    // The table bytes are sRGB and the palette holds linear values. Exact equality works because
    // the expectation goes through the same conversion function.
    const auto palette = terrain_palette();
    const auto lin = [](unsigned c) { return engine::srgb_to_linear(c / 255.0f); };
    EXPECT_EQ(palette[0], glm::vec3(lin(47), lin(111), lin(42)));
    EXPECT_EQ(palette[4], glm::vec3(lin(31), lin(82), lin(38)));
    EXPECT_EQ(palette[12], glm::vec3(lin(168), lin(148), lin(102)));
    EXPECT_EQ(palette, terrain_palette());
}

TEST(DetailTexel, RepeatsWithPeriodOneInUAndV) {
    // Adding 1 to a coordinate rounds off some low float bits, so the shifted lookup lands a hair
    // away from the original. That is why the comparison allows 2e-3 rather than demanding
    // equality.
    const float points[][2] = {{0.1f, 0.2f}, {0.37f, 0.81f}, {0.5f, 0.5f}, {0.93f, 0.04f}};
    for (const auto& p : points) {
        const DetailTexel here = detail_texel(p[0], p[1]);
        const DetailTexel right = detail_texel(p[0] + 1.0f, p[1]);
        const DetailTexel down = detail_texel(p[0], p[1] + 1.0f);
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(here.detail[c], right.detail[c], 2e-3f) << p[0] << "," << p[1];
            EXPECT_NEAR(here.detail[c], down.detail[c], 2e-3f) << p[0] << "," << p[1];
            EXPECT_NEAR(here.bumps[c], right.bumps[c], 2e-3f) << p[0] << "," << p[1];
        }
    }
}

TEST(DetailCanvases, BumpsAlphaOneAndCracksOnlyNearBlockEdges) {
    const DetailCanvases c = paint_detail_canvases();
    ASSERT_EQ(c.detail.size(), 512u * 512u);
    ASSERT_EQ(c.bumps.size(), 512u * 512u);
    std::size_t uncracked = 0;
    for (const glm::vec4& b : c.bumps) {
        ASSERT_EQ(b.a, 1.0f);
        ASSERT_LE(b.b, 1.0f);
        // The blue channel is 1 on plain rock and drops by at most 0.85 in a crack, so 0.15 is the
        // darkest value possible.
        ASSERT_GE(b.b, 1.0f - 0.85f);
        // An exact 1.0 means no crack touches the texel at all, so faint crack edges count as
        // cracked.
        if (b.b == 1.0f) ++uncracked;
    }
    EXPECT_GT(uncracked, c.bumps.size() / 2);  // cracks are thin lines between blocks
    for (const glm::vec4& d : c.detail) {
        ASSERT_GE(d.g, 0.0f);
        ASSERT_LE(d.g, 1.0f);
    }
    const engine::Image detail = textures::linear_mipmapped_image(c.detail);
    // 512 halves nine times to reach 1, and the full-size level makes ten.
    EXPECT_EQ(detail.mip_levels, 10u);
    // A Unorm format hands the shader the stored numbers as they are, whereas an sRGB format would
    // decode them as colours.
    EXPECT_EQ(detail.format, engine::ImageFormat::Rgba8Unorm);
    // Repeat addressing goes with the texel function's period of one: the right edge continues
    // into the left.
    EXPECT_EQ(detail.sampler.address_u, engine::AddressMode::Repeat);
}

TEST(TreeShade, CrownShadeFallsToZeroAndOverlapsStayBelowOne) {
    const auto terrain = terrain_of(flat());
    sim::Level level;
    level.columns.push_back(column_at(0.0f, 0.0f, 2.0f));  // W = 0.85 * 2 + 1.5 = 3.2
    std::vector<float> shade = tree_shade_grid(level, *terrain);
    EXPECT_FLOAT_EQ(shade[at(65, 65)], 0.6f);  // the trunk's vertex at (0, 0)
    EXPECT_GT(shade[at(67, 65)], 0.0f);        // 3 yd away
    EXPECT_EQ(shade[at(68, 65)], 0.0f);        // 4.5 yd: beyond W
    EXPECT_EQ(shade[at(0, 0)], 0.0f);

    // Nine identical crowns now stand on one spot. Adding their shade would give 9 * 0.6 = 5.4, so
    // overlaps have to combine in a way that saturates. Letting 0.4 of the light through per
    // crown, for example, leaves 0.4^9 = 0.00026 and a shade just under one.
    for (int i = 0; i < 8; ++i) level.columns.push_back(column_at(0.0f, 0.0f, 2.0f));
    shade = tree_shade_grid(level, *terrain);
    EXPECT_GT(shade[at(65, 65)], 0.99f);
    for (float s : shade) ASSERT_LE(s, 1.0f);
}

TEST(TreeShade, ReachCountsPathPointsAndTheEdgeReadsNothingOutside) {
    const auto terrain = terrain_of(flat());
    sim::Level level;
    sim::LedgeColumn c = column_at(-kHalf, 0.0f, 1.0f);
    sim::ColumnPath root;
    // Path points are in world coordinates, so this one lies 4 yd from the trunk. That distance
    // replaces the radius in the width: 0.85 * 4 + 1.5 = 4.9, against 0.85 * 1 + 1.5 = 2.35
    // without the root.
    root.points = {{-kHalf + 4.0f, 0.0f, 0.0f}};  // reach 4: W = 4.9
    c.paths.push_back(root);
    level.columns.push_back(c);
    const std::vector<float> shade = tree_shade_grid(level, *terrain);
    EXPECT_FLOAT_EQ(shade[at(0, 65)], 0.6f);
    EXPECT_GT(shade[at(3, 65)], 0.0f);  // 4.5 yd, inside W only thanks to the root
    EXPECT_EQ(shade[at(4, 65)], 0.0f);
    // The crown covers positions left of the terrain. Unclamped, ix = -1 in row 66 would index 66
    // * 131 - 1, which is exactly this vertex, and at 2.1 yd from the trunk it would be shaded.
    EXPECT_EQ(shade[at(kCells, 65)], 0.0f);  // nothing wrapped onto the far edge
}

TEST(GroundGrids, ShoreIsWetSandWithoutRockAndAbsentWithoutWater) {
    std::vector<float> h = bumpy();
    // Bands two vertices wide make the left and right neighbours of a vertex fall in different
    // bands, so the central difference is 4 / (2 * 1.5) = 4/3 throughout. Bands one vertex wide
    // would give equal neighbours and a slope of zero.
    for (std::uint64_t iz = 0; iz < 20; ++iz)
        for (std::uint64_t ix = 0; ix < 20; ++ix)
            h[at(ix, iz)] = ((ix / 2) % 2) ? 4.0f : 0.0f;  // slope 4/3
    const auto terrain = terrain_of(h);
    sim::Level level;
    // Above both band heights, 0 and 4, so the whole patch lies below the water line.
    level.water_height = 5.0f;
    const GroundGrids wet = grids_of(level, *terrain);
    const glm::vec3 wet_sand = terrain_palette()[12];
    // Stops one vertex short of the patch on both sides, because the slope at a vertex reads its
    // neighbours.
    for (std::uint64_t ix = 1; ix < 19; ++ix) {
        EXPECT_LT(glm::distance(wet.ground_colors[at(ix, 10)], wet_sand), 1e-5f) << ix;
        EXPECT_EQ(wet.rock_marks[at(ix, 10)], 0.0f) << ix;  // steep, but sand
    }
    // The same terrain without water: the slope that was hidden under sand must now show up as
    // rock.
    level.water_height.reset();
    const GroundGrids dry = grids_of(level, *terrain);
    EXPECT_GT(glm::distance(dry.ground_colors[at(10, 10)], wet_sand), 0.01f);
    EXPECT_GT(dry.rock_marks[at(10, 10)], 0.5f);
}

TEST(GroundGrids, CampfireClearingNearTheMarkerOnly) {
    const auto terrain = terrain_of(flat());
    sim::Level level;
    const GroundGrids plain = grids_of(level, *terrain);
    level.marker = sim::Vec3{0.0f, 0.0f, 0.0f};
    const GroundGrids cleared = grids_of(level, *terrain);
    const auto pal = terrain_palette();
    const glm::vec3 before = plain.ground_colors[at(65, 65)];
    const glm::vec3 after = cleared.ground_colors[at(65, 65)];
    // Undoes the blend after = 0.05 * before + 0.95 * dirt to recover the clearing's own colour.
    const glm::vec3 dirt = (after - 0.05f * before) / 0.95f;  // weight 0.95 at the centre
    // The dirt is a mix of palette entries 6 to 8 whose proportions vary, so the test checks that
    // each channel lies between the smallest and largest of the three.
    for (int c = 0; c < 3; ++c) {
        const float lo = std::min({pal[6][c], pal[7][c], pal[8][c]});
        const float hi = std::max({pal[6][c], pal[7][c], pal[8][c]});
        EXPECT_GE(dirt[c], lo - 1e-4f);
        EXPECT_LE(dirt[c], hi + 1e-4f);
    }
    // Vertex 59 is 6 cells or 9 yd from the marker. Exact equality shows that the clearing's
    // weight is zero there and not merely small.
    for (std::uint64_t ix : {59u, 58u, 50u, 0u})  // 9 yd and more away
        EXPECT_EQ(cleared.ground_colors[at(ix, 65)], plain.ground_colors[at(ix, 65)]) << ix;
}

TEST(GroundGrids, SnowAboveTheWanderingSnowLineOnly) {
    std::vector<float> h = flat(200.0f);
    // A plateau at 290 beside ground at 200, with the step between vertices 65 and 66. The columns
    // read below, 10 and 100, are far from the step, so its slope can't affect them.
    for (std::uint64_t iz = 0; iz < kSide; ++iz)
        for (std::uint64_t ix = 66; ix < kSide; ++ix) h[at(ix, iz)] = 290.0f;
    const auto terrain = terrain_of(h);
    const GroundGrids g = grids_of(sim::Level{}, *terrain);
    // The snow line shifts from place to place, so rows 0, 13, ... 130 are sampled, both borders
    // included.
    for (std::uint64_t iz = 0; iz < kSide; iz += 13) {
        EXPECT_EQ(g.snow_marks[at(10, iz)], 0.0f);
        EXPECT_EQ(g.snow_marks[at(100, iz)], 1.0f);
    }
}

TEST(TerrainChunks, CountsSizesAndSharedBorders) {
    const auto terrain = terrain_of(bumpy());
    const GroundGrids g = grids_of(sim::Level{}, *terrain);
    ASSERT_EQ(chunks_per_side(*terrain), 3u);
    std::size_t triangles = 0;
    for (std::uint64_t cz = 0; cz < 3; ++cz) {
        for (std::uint64_t cx = 0; cx < 3; ++cx) {
            // The last two arguments are the chunk's first cell, not its chunk number, hence the
            // factor 64.
            const auto parts = terrain_chunk_parts(*terrain, g, cx * 64, cz * 64);
            // A chunk has one vertex more per side than it has cells: 65 for 64 cells, 3 for the
            // last 2.
            const std::size_t w = cx == 2 ? 3 : 65, rows = cz == 2 ? 3 : 65;
            ASSERT_EQ(parts.positions.size(), w * rows);
            ASSERT_EQ(parts.normals.size(), w * rows);
            ASSERT_EQ(parts.uvs.size(), w * rows);
            ASSERT_EQ(parts.colors.size(), w * rows);
            triangles += parts.indices.size() / 3;
        }
    }
    // Two triangles per cell over the whole terrain, so no cell is dropped or drawn twice where
    // chunks meet.
    EXPECT_EQ(triangles, 2 * kCells * kCells);
    const auto left = terrain_chunk_parts(*terrain, g, 0, 64);
    const auto right = terrain_chunk_parts(*terrain, g, 64, 64);
    for (std::size_t r = 0; r < 65; ++r) {
        // The last vertex of row r in the left chunk and the first of row r in the right one are
        // the same terrain vertex. They must match exactly, since a difference in position would
        // open a crack and one in normal or colour would show as a seam.
        const std::size_t a = r * 65 + 64, b = r * 65;
        EXPECT_EQ(left.positions[a], right.positions[b]);
        EXPECT_EQ(left.normals[a], right.normals[b]);
        EXPECT_EQ(left.uvs[a], right.uvs[b]);
        EXPECT_EQ(left.colors[a], right.colors[b]);
    }
}

TEST(TerrainChunks, VerticesFollowTheStoredHeightsAndTheTerrainDiagonal) {
    const auto terrain = terrain_of(bumpy());
    const GroundGrids g = grids_of(sim::Level{}, *terrain);
    const auto parts = terrain_chunk_parts(*terrain, g, 64, 0);
    for (std::size_t i = 0; i < parts.positions.size(); ++i) {
        const std::uint64_t ix = 64 + i % 65, iz = i / 65;
        ASSERT_EQ(parts.positions[i],
                  glm::vec3(coord(ix), terrain->heights[at(ix, iz)], coord(iz)));
        ASSERT_EQ(parts.colors[i].a, 1.0f);
    }
    for (std::size_t t = 0; t < parts.indices.size(); t += 3) {
        const glm::vec3 a = parts.positions[parts.indices[t]];
        const glm::vec3 b = parts.positions[parts.indices[t + 1]];
        const glm::vec3 c = parts.positions[parts.indices[t + 2]];
        ASSERT_GT(glm::cross(b - a, c - a).y, 0.0f);  // counter-clockwise seen from above
        // Along the diagonal a -> opposite corner: a quarter lies in the first triangle, three
        // quarters in the second.
        if (t % 6 == 0) {
            // Six indices in a row make up one cell. Its first triangle is a, b, c, the second
            // one's middle index is the corner d opposite a, and b and c lie on the edge the two
            // triangles share.
            const glm::vec3 d = parts.positions[parts.indices[t + 4]];
            const glm::vec3 q = a + 0.25f * (d - a);
            // On a square cell, a quarter of the way towards d equals a quarter of both edges from
            // a, so the triangle's height there is 0.5 a + 0.25 b + 0.25 c. A cell cut along the
            // other diagonal would give 0.75 a + 0.25 d, so the test notices a mesh that disagrees
            // with the terrain the sim walks on.
            const float in_first = a.y + 0.25f * (c.y - a.y) + 0.25f * (b.y - a.y);
            EXPECT_NEAR(in_first, terrain->height_at(q.x, q.z), 1e-3f);
            const glm::vec3 q3 = a + 0.75f * (d - a);
            const float in_second = d.y + 0.25f * (b.y - d.y) + 0.25f * (c.y - d.y);
            EXPECT_NEAR(in_second, terrain->height_at(q3.x, q3.z), 1e-3f);
        }
    }
}

TEST(TerrainChunks, BorderVertexNormalIsOneSidedOverTwoCells) {
    std::vector<float> h(kSide * kSide);
    for (std::uint64_t iz = 0; iz < kSide; ++iz)
        for (std::uint64_t ix = 0; ix < kSide; ++ix) h[at(ix, iz)] = 0.3f * ix;
    const auto terrain = terrain_of(h);
    const GroundGrids g = grids_of(sim::Level{}, *terrain);
    const auto parts = terrain_chunk_parts(*terrain, g, 0, 0);
    const glm::vec3 border = glm::normalize(glm::vec3(-0.1f, 1.0f, 0.0f));  // 0.3 / (2 * 1.5)
    // An inner vertex sees both neighbours, 0.6 / (2 * 1.5) = 0.2. On the border the missing
    // neighbour is replaced by the vertex itself, which halves the rise but not the divisor.
    const glm::vec3 inner = glm::normalize(glm::vec3(-0.2f, 1.0f, 0.0f));
    EXPECT_LT(glm::distance(parts.normals[5 * 65], border), 1e-6f);
    EXPECT_LT(glm::distance(parts.normals[5 * 65 + 1], inner), 1e-6f);
}

TEST(GroundGrids, TwoBuildsAgreeBitForBit) {
    const auto terrain = terrain_of(bumpy());
    // Water, a marker and a tree together bring the shore, the clearing and the shade into the
    // comparison.
    sim::Level level;
    level.water_height = 1.0f;
    level.marker = sim::Vec3{3.0f, 0.0f, -4.0f};
    level.columns.push_back(column_at(10.0f, 10.0f, 1.5f));
    const GroundGrids a = grids_of(level, *terrain);
    const GroundGrids b = grids_of(level, *terrain);
    EXPECT_EQ(a.ground_colors, b.ground_colors);
    EXPECT_EQ(a.rock_marks, b.rock_marks);
    EXPECT_EQ(a.snow_marks, b.snow_marks);
}

TEST(GroundGrids, PoolAndSingleThreadAgreeBitForBit) {
    const auto terrain = terrain_of(bumpy());
    sim::Level level;
    level.water_height = 1.0f;
    level.marker = sim::Vec3{3.0f, 0.0f, -4.0f};
    // Overlapping crowns across row splits, and one over the edge.
    for (int i = 0; i < 12; ++i)
        level.columns.push_back(column_at(-90.0f + 15.0f * i, 4.0f * i - 20.0f, 2.0f + i));
    // A pool with no workers does the work on the calling thread and serves as the reference for
    // the one with three.
    engine::TaskPool single(0), pooled(3);
    const sim::Noise noise(kTerrainNoiseSeed);
    const std::vector<float> shade = tree_shade_grid(level, *terrain, single);
    EXPECT_EQ(tree_shade_grid(level, *terrain, pooled), shade);
    // Both calls get the same shade grid, so a difference here can come only from ground_grids.
    // The mesh builds below share grid a for the same reason.
    const GroundGrids a = ground_grids(level, *terrain, shade, noise, terrain_palette(), single);
    const GroundGrids b = ground_grids(level, *terrain, shade, noise, terrain_palette(), pooled);
    EXPECT_EQ(a.ground_colors, b.ground_colors);
    EXPECT_EQ(a.rock_marks, b.rock_marks);
    EXPECT_EQ(a.snow_marks, b.snow_marks);
    const std::vector<engine::Mesh> one = terrain_chunk_meshes(*terrain, a, single);
    const std::vector<engine::Mesh> many = terrain_chunk_meshes(*terrain, a, pooled);
    ASSERT_EQ(one.size(), 9u);
    ASSERT_EQ(many.size(), 9u);
    // Float results depend on the order of operations, so exact equality means the way rows are
    // split between threads doesn't change the order in which a vertex's contributions are
    // combined.
    for (std::size_t c = 0; c < one.size(); ++c) {
        EXPECT_EQ(one[c].positions, many[c].positions);
        EXPECT_EQ(one[c].normals, many[c].normals);
        EXPECT_EQ(one[c].uv0, many[c].uv0);
        EXPECT_EQ(one[c].colors, many[c].colors);
        EXPECT_EQ(one[c].indices, many[c].indices);
    }
}

}  // namespace
}  // namespace veltrock::mountain_view
