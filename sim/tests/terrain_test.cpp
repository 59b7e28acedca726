#include "sim/terrain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veltrock::sim {
namespace {

constexpr float kNanHeight = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfHeight = std::numeric_limits<float>::infinity();

// Heights from f(ix, iz) on a (cells + 1)^2 grid.
template <typename F>
Terrain make_terrain(std::uint64_t cells, float cell_size, F f) {
    std::vector<float> h;
    for (std::uint64_t iz = 0; iz <= cells; ++iz) {
        for (std::uint64_t ix = 0; ix <= cells; ++ix) h.push_back(f(ix, iz));
    }
    return Terrain(cells, cell_size, std::move(h));
}

Terrain flat(std::uint64_t cells, float cell_size, float height) {
    return make_terrain(cells, cell_size, [=](auto, auto) { return height; });
}

// One cell of edge 2 spanning -1..1, corners h00 = 0, h10 = 4, h01 = 2, h11 = 10: not planar, so
// the two triangles have different slopes.
Terrain twisted_cell() {
    return Terrain(1, 2.0f, {0.0f, 4.0f, 2.0f, 10.0f});
}

TEST(TerrainNew, ComputesExtentAndBlockMaxima) {
    // 10 cells: two blocks per side, the second covering vertices 8..10 only.
    const Terrain t = make_terrain(10, 1.5f, [](auto ix, auto iz) {
        return static_cast<float>(ix) + 100.0f * static_cast<float>(iz);
    });
    EXPECT_EQ(t.cells, 10u);
    EXPECT_EQ(t.half_extent, 7.5f);
    EXPECT_EQ(t.blocks, 2u);
    ASSERT_EQ(t.block_max.size(), 4u);
    EXPECT_EQ(t.block_max[0], 808.0f);  // vertices 0..8 both ways: the shared border counts
    EXPECT_EQ(t.block_max[1], 810.0f);
    EXPECT_EQ(t.block_max[2], 1008.0f);
    EXPECT_EQ(t.block_max[3], 1010.0f);
}

TEST(TerrainNew, BlockMaximaSkipNaNAndStayMinusInfinityWhenAllAre) {
    const Terrain mixed = make_terrain(
        8, 1.0f, [](auto ix, auto iz) { return ix == 3 && iz == 3 ? kNanHeight : 1.0f; });
    EXPECT_EQ(mixed.block_max[0], 1.0f);
    const Terrain all_nan = flat(2, 1.0f, kNanHeight);
    EXPECT_EQ(all_nan.block_max[0], -kInfHeight);
}

TEST(TerrainNewDeathTest, StopsOnAWrongHeightCountOrNoCells) {
    EXPECT_DEATH(Terrain(2, 1.0f, std::vector<float>(8, 0.0f)), "height count");
    EXPECT_DEATH(Terrain(2, 1.0f, std::vector<float>(10, 0.0f)), "height count");
    EXPECT_DEATH(Terrain(0, 1.0f, std::vector<float>(1, 0.0f)), "at least one cell");
}

TEST(TerrainHeight, VerticesAndTriangles) {
    const Terrain t = twisted_cell();
    EXPECT_EQ(t.height_at(-1.0f, -1.0f), 0.0f);  // h00
    EXPECT_EQ(t.height_at(1.0f, -1.0f), 4.0f * 0.999f + 0.0f);
    // Lower triangle at fractions (0.25, 0.25): 0 + 0.25 * 4 + 0.25 * 2.
    EXPECT_FLOAT_EQ(t.height_at(-0.5f, -0.5f), 1.5f);
    // Upper triangle at fractions (0.75, 0.75): 10 + 0.25 * (2 - 10) + 0.25 * (4 - 10).
    EXPECT_FLOAT_EQ(t.height_at(0.5f, 0.5f), 6.5f);
}

TEST(TerrainHeight, DiagonalBelongsToTheH00Triangle) {
    const Terrain t = twisted_cell();
    // Fractions (0.25, 0.75): exactly on the diagonal.
    const float x = -0.5f;
    const float z = 0.5f;
    const float lower = (0.0f + 0.25f * (4.0f - 0.0f)) + 0.75f * (2.0f - 0.0f);
    const float upper = (10.0f + 0.75f * (2.0f - 10.0f)) + 0.25f * (4.0f - 10.0f);
    EXPECT_EQ(t.height_at(x, z), lower);
    EXPECT_FLOAT_EQ(lower, upper);  // both triangles agree on the diagonal
    const TerrainGradient g = t.gradient_at(x, z);
    EXPECT_EQ(g.dx, 2.0f);  // (h10 - h00) / 2, not (h11 - h01) / 2 = 4
    EXPECT_EQ(g.dz, 1.0f);  // (h01 - h00) / 2, not (h11 - h10) / 2 = 3
}

TEST(TerrainGradient, EachTriangleHasItsOwnConstantSlope) {
    const Terrain t = twisted_cell();
    for (const auto& [x, z] : {std::pair{-0.9f, -0.9f}, {-0.2f, -0.7f}, {0.1f, -0.95f}}) {
        const TerrainGradient g = t.gradient_at(x, z);
        EXPECT_EQ(g.dx, 2.0f) << x << "," << z;
        EXPECT_EQ(g.dz, 1.0f) << x << "," << z;
    }
    for (const auto& [x, z] : {std::pair{0.9f, 0.9f}, {0.2f, 0.7f}, {-0.1f, 0.95f}}) {
        const TerrainGradient g = t.gradient_at(x, z);
        EXPECT_EQ(g.dx, 4.0f) << x << "," << z;
        EXPECT_EQ(g.dz, 3.0f) << x << "," << z;
    }
}

TEST(TerrainHeight, OutsideTheSquareTakesTheNearestBorderPoint) {
    const Terrain t = make_terrain(4, 1.0f, [](auto ix, auto iz) {
        return static_cast<float>(ix * ix) + 3.0f * static_cast<float>(iz);
    });
    // Before the near edges: clamped to 0.
    EXPECT_EQ(t.height_at(-50.0f, -1.5f), t.height_at(-2.0f, -1.5f));
    EXPECT_EQ(t.height_at(-0.7f, -kInfHeight), t.height_at(-0.7f, -2.0f));
    EXPECT_EQ(t.height_at(-2.0f, -2.0f), 0.0f);
    // Beyond the far corner: fractions 0.999 of the last cell, never the last vertex (16 + 12).
    const float f = (4.0f - 0.001f) - 3.0f;
    const float h11 = 28.0f, h01 = 21.0f, h10 = 25.0f;
    const float want = (h11 + (1.0f - f) * (h01 - h11)) + (1.0f - f) * (h10 - h11);
    EXPECT_EQ(t.height_at(2.0f, 2.0f), want);
    EXPECT_EQ(t.height_at(100.0f, kInfHeight), want);
    EXPECT_LT(want, 28.0f);
}

TEST(TerrainHeight, NanCoordinatesDoNotReadOutsideTheGrid) {
    const Terrain t = flat(2, 1.0f, 3.0f);
    EXPECT_TRUE(std::isnan(t.height_at(kNanHeight, 0.0f)));
    EXPECT_EQ(t.gradient_at(0.0f, kNanHeight).dz, 0.0f);
}

// Blocks of 8 cells of 1: block b covers x in [-16 + 8 b, -8 + 8 b] on a 32-cell terrain.
TEST(TerrainMaxHeightIn, ScansTheCoveringBlocks) {
    const Terrain t = make_terrain(32, 1.0f, [](auto ix, auto iz) {
        return static_cast<float>(ix / 8) + 10.0f * static_cast<float>(iz / 8);
    });
    ASSERT_EQ(t.blocks, 4u);
    struct Case {
        float x0, z0, x1, z1, want;
    };
    const Case cases[] = {
        {-15.0f, -15.0f, -9.0f, -9.0f, 11.0f},      // block (0, 0), border vertices of row/col 8
        {-15.0f, -15.0f, -7.0f, -15.0f, 12.0f},     // blocks (0..1, 0)
        {-15.0f, -15.0f, 15.0f, 15.0f, 44.0f},      // everything
        {-100.0f, -100.0f, -90.0f, -90.0f, 11.0f},  // before the square: block (0, 0)
        {90.0f, 90.0f, 100.0f, 100.0f, 44.0f},      // past it: the last block
        {5.0f, -15.0f, 4.0f, -15.0f, 13.0f},        // same block after truncation
        {8.5f, -15.0f, 1.0f, -15.0f, -kInfHeight},  // upper below lower: empty
        {-15.0f, 8.5f, -15.0f, 1.0f, -kInfHeight},
        {100.0f, -15.0f, 16.5f, -15.0f, 14.0f},  // lower capped at the last block, upper past it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t.max_height_in(c.x0, c.z0, c.x1, c.z1), c.want)
            << c.x0 << "," << c.z0 << " .. " << c.x1 << "," << c.z1;
    }
}

TEST(TerrainRaycast, OriginBelowTheSurfaceHitsAtZeroWithTheNormalThere) {
    const Terrain t = twisted_cell();
    // Lower triangle, height 1.5 at (-0.5, -0.5); the ray points up and away.
    const auto hit = t.raycast({-0.5f, 1.0f, -0.5f}, {0.3f, 1.0f, 0.0f}, 10.0f);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->toi, 0.0f);
    const float len = std::sqrt((4.0f + 1.0f) + 1.0f);
    EXPECT_FLOAT_EQ(hit->normal.x, -2.0f / len);
    EXPECT_FLOAT_EQ(hit->normal.y, 1.0f / len);
    EXPECT_FLOAT_EQ(hit->normal.z, -1.0f / len);
    // Even with no length to travel.
    ASSERT_TRUE(t.raycast({-0.5f, 1.0f, -0.5f}, {1.0f, 0.0f, 0.0f}, 0.0f).has_value());
}

TEST(TerrainRaycast, TouchingTheSurfaceIsNoHit) {
    const Terrain t = flat(16, 1.0f, 2.0f);
    // Runs along the surface: the ray's height equals the ground at every sample.
    EXPECT_FALSE(t.raycast({-5.0f, 2.0f, 0.3f}, {1.0f, 0.0f, 0.2f}, 10.0f).has_value());
    // Comes down to touch the ground exactly at its end.
    EXPECT_FALSE(t.raycast({0.0f, 3.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 1.0f).has_value());
    // A little further goes in.
    EXPECT_TRUE(t.raycast({0.0f, 3.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 1.01f).has_value());
}

TEST(TerrainRaycast, VerticalRayIsTestedAtItsEndThenRefined) {
    const Terrain t = flat(16, 1.0f, 2.0f);
    EXPECT_FALSE(t.raycast({1.0f, 5.0f, 1.0f}, {0.0f, -1.0f, 0.0f}, 2.9f).has_value());
    const auto hit = t.raycast({1.0f, 5.0f, 1.0f}, {0.0f, -1.0f, 0.0f}, 8.0f);
    ASSERT_TRUE(hit.has_value());
    // 14 halvings of [0, 8]: toi is the last point above, within 8 / 2^14 of the surface.
    EXPECT_LE(hit->toi, 3.0f);
    EXPECT_GT(hit->toi, 3.0f - 8.0f / 16384.0f - 1e-6f);
    EXPECT_EQ(hit->normal, (Vec3{0.0f, 1.0f, 0.0f}));
}

TEST(TerrainRaycast, SlantedRayOnAPlaneFindsTheCrossing) {
    // h = 0.5 x + 0.25 z + 1 on cells of 1.5.
    const Terrain t = make_terrain(20, 1.5f, [](auto ix, auto iz) {
        const float x = static_cast<float>(ix) * 1.5f - 15.0f;
        const float z = static_cast<float>(iz) * 1.5f - 15.0f;
        return 0.5f * x + 0.25f * z + 1.0f;
    });
    const Vec3 o{-10.0f, 8.0f, -4.0f};
    const Vec3 d{2.0f, -1.0f, 1.0f};  // not unit: toi is in units of its length
    // Ray height 8 - t against ground 0.5 (-10 + 2t) + 0.25 (-4 + t) + 1 = 1.25 t - 5.
    const float want = 13.0f / 2.25f;
    const auto hit = t.raycast(o, d, 20.0f);
    ASSERT_TRUE(hit.has_value());
    EXPECT_NEAR(hit->toi, want, 1e-3f);
    const Vec3 p = o + d * hit->toi;
    EXPECT_GE(p.y, t.height_at(p.x, p.z));  // lo is above the surface
    const float len = std::sqrt((0.25f + 0.0625f) + 1.0f);
    EXPECT_NEAR(hit->normal.x, -0.5f / len, 1e-5f);
    EXPECT_NEAR(hit->normal.y, 1.0f / len, 1e-5f);
    EXPECT_NEAR(hit->normal.z, -0.25f / len, 1e-5f);
    // Cut short before the crossing: no hit.
    EXPECT_FALSE(t.raycast(o, d, want - 0.1f).has_value());
}

// Rays that keep x, z or both from sample to sample, each meeting the plane where it should.
TEST(TerrainRaycast, RaysAlongAnAxisOrStraightDownFindTheCrossing) {
    // h = 0.5 x + 0.25 z + 1 on cells of 1.5.
    const Terrain t = make_terrain(20, 1.5f, [](auto ix, auto iz) {
        const float x = static_cast<float>(ix) * 1.5f - 15.0f;
        const float z = static_cast<float>(iz) * 1.5f - 15.0f;
        return 0.5f * x + 0.25f * z + 1.0f;
    });
    struct Case {
        const char* name;
        Vec3 o, d;
        float want;
    };
    const Case cases[] = {
        // 6 - t against 0.5 * 2 + 0.25 (t - 10) + 1.
        {"along z", {2.0f, 6.0f, -10.0f}, {0.0f, -1.0f, 1.0f}, 6.5f / 1.25f},
        // 6 - 0.5 t against 0.5 (t - 10) + 0.25 * 3 + 1.
        {"along x", {-10.0f, 6.0f, 3.0f}, {1.0f, -0.5f, 0.0f}, 9.25f},
        // 9 - 2 t against 3.5.
        {"straight down", {4.0f, 9.0f, 2.0f}, {0.0f, -2.0f, 0.0f}, 2.75f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hit = t.raycast(c.o, c.d, 20.0f);
        ASSERT_TRUE(hit.has_value());
        EXPECT_NEAR(hit->toi, c.want, 1e-3f);
        const Vec3 p = c.o + c.d * hit->toi;
        EXPECT_GE(p.y, t.height_at(p.x, p.z));  // lo is above the surface
        EXPECT_FALSE(t.raycast(c.o, c.d, c.want - 0.1f).has_value());
    }
}

TEST(TerrainRaycast, FindsANarrowPeakBetweenCoarseEnds) {
    // Flat 0 with one vertex at 5: a horizontal ray at 1 crosses only near that vertex.
    const Terrain t =
        make_terrain(32, 1.0f, [](auto ix, auto iz) { return ix == 20 && iz == 16 ? 5.0f : 0.0f; });
    const auto hit = t.raycast({-16.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 32.0f);
    ASSERT_TRUE(hit.has_value());
    // The peak's slope reaches height 1 at x = 4 - 0.8.
    EXPECT_NEAR(hit->toi, 16.0f + 3.2f, 1e-3f);
    EXPECT_LT(hit->normal.x, 0.0f);  // faces back towards the ray
}

TEST(TerrainRaycast, NoHitAboveTheGroundOrWithoutLength) {
    const Terrain t = flat(16, 1.0f, 2.0f);
    EXPECT_FALSE(t.raycast({0.0f, 5.0f, 0.0f}, {1.0f, -0.1f, 0.0f}, 20.0f).has_value());
    EXPECT_FALSE(t.raycast({0.0f, 5.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 0.0f).has_value());
    EXPECT_FALSE(t.raycast({0.0f, 5.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, -4.0f).has_value());
    EXPECT_FALSE(t.raycast({0.0f, 5.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, kNanHeight).has_value());
}

TEST(TerrainRaycast, EndlessRayOverLowGroundEnds) {
    // Not culled (a high vertex far away), never below the ground, no limit on its length.
    const Terrain t =
        make_terrain(16, 1.0f, [](auto ix, auto iz) { return ix == 16 && iz == 16 ? 50.0f : 0.0f; });
    EXPECT_FALSE(t.raycast({0.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, kInfHeight).has_value());
}

}  // namespace
}  // namespace veltrock::sim
