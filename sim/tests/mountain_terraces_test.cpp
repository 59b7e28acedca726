/*
 * Checks the steps that shape the mountain's height grid, each against values worked out by hand
 * or by repeating the noise it depends on. The step function is tested on bare numbers first, then
 * as applied to whole grids, where slope, profile and a noise field decide which points change.
 * The rim, spawn pad and summit tests each build a synthetic grid and pass it to one function.
 * Grid points are 1.5 yards apart with index 400 at coordinate 0, which is how the index pairs
 * below turn into positions.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sim/mountain.h"
#include "sim/pmath.h"
#include "sim/tests/mountain_grids.h"

namespace veltrock::sim::mountain {
namespace {

using testing::grid_of;

TEST(TerraceValue, StepsRiseATenthOnTheTreadAndTheRestOnTheRiser) {
    const std::vector<float> levels{0.0f, 10.0f, 20.0f};
    // Riser noise -1 gives the smallest riser share, 0.3.
    EXPECT_EQ(terrace_value(levels, 10.0f, -1.0f), 10.0f);  // a level is u = 0 of the step above
    // u = 3.5 / 10 = 0.35 is half of the 0.7 tread, so the point gets half of the tread's 10 %
    // rise: 0.05 * 10 = 0.5.
    EXPECT_NEAR(terrace_value(levels, 3.5f, -1.0f), 0.5f, 1e-6f);
    EXPECT_NEAR(terrace_value(levels, 7.0f, -1.0f), 1.0f, 1e-6f);  // tread ends at 70 %
    // u = 0.85 lies halfway along the riser, (0.85 - 0.7) / 0.3 = 0.5; the power 1.7 bends the
    // remaining 90 % of the rise.
    EXPECT_NEAR(terrace_value(levels, 8.5f, -1.0f), 10.0f * (std::pow(0.5f, 1.7f) * 0.9f + 0.1f),
                1e-4f);
    EXPECT_NEAR(terrace_value(levels, 19.999f, -1.0f), 20.0f, 1e-2f);
    // The riser share is held within [0.3, 0.65].
    EXPECT_EQ(terrace_value(levels, 13.0f, 5.0f), terrace_value(levels, 13.0f, 1.4f));
    // With the riser at 0.65 the tread ends at u = 0.35, so this input sits on its end and gets
    // 1.0, twice what it got with the widest tread.
    EXPECT_NEAR(terrace_value(levels, 3.5f, 5.0f), 3.5f * 0.1f / 0.35f, 1e-5f);
}

TEST(Terraces, FlatOrLowGroundKeepsItsHeight) {
    const Noise noise(kNoiseSeed);
    const std::vector<float> levels = terrace_levels();
    const std::vector<float> flat(kGridPoints, 50.0f);
    const std::vector<float> high(kGridPoints, 370.0f);
    EXPECT_EQ(terrace_heights(flat, levels, noise, high), flat);  // slope 0

    const std::vector<float> steep =
        grid_of([](std::size_t i, std::size_t j) { return i * 2.0f + j * 0.5f; });
    const std::vector<float> low(kGridPoints, 30.0f);
    EXPECT_EQ(terrace_heights(steep, levels, noise, low), steep);  // profile at most 30
}

TEST(Terraces, SteepRoughHighGroundBecomesSteps) {
    const Noise noise(kNoiseSeed);
    const std::vector<float> levels = terrace_levels();
    const std::vector<float> steep =
        grid_of([](std::size_t i, std::size_t j) { return i * 2.0f + j * 0.5f; });
    const std::vector<float> high(kGridPoints, 370.0f);
    const std::vector<float> out = terrace_heights(steep, levels, noise, high);
    std::size_t changed = 0;
    for (std::size_t j = 0; j < kGridSide; ++j) {
        for (std::size_t i = 0; i < kGridSide; ++i) {
            const std::size_t k = grid_index(i, j);
            const float x = grid_coord(i), z = grid_coord(j);
            // This must repeat the roughness noise of terrace_heights exactly, with the same
            // frequency, offsets and two octaves; otherwise the points predicted as smooth would
            // not be the ones it leaves alone.
            const float N = noise.fbm(x * 0.01f + 77.0f, z * 0.01f - 31.0f, 2);
            if (N <= -0.25f) {
                ASSERT_EQ(out[k], steep[k]) << i << " " << j;  // smooth patches stay
            } else if (out[k] != steep[k]) {
                ++changed;
            }
        }
    }
    // A rough point may keep its height, so single points are not required to change; a tenth of
    // the grid is, which an unchanged copy of the input would fail.
    EXPECT_GT(changed, kGridPoints / 10);
}

TEST(RimFalloff, KeepsTheInsideAndSinksTheOutsideToMinus1_5) {
    const Noise noise(kNoiseSeed);
    std::vector<float> h(kGridPoints, 20.0f);
    apply_rim_falloff(h, noise);
    for (std::size_t j = 0; j < kGridSide; j += 5) {
        for (std::size_t i = 0; i < kGridSide; i += 5) {
            const float x = grid_coord(i), z = grid_coord(j);
            const float d = superellipse_distance(x, z) +
                            noise.fbm(x * 0.004f - 60.0f, z * 0.004f + 33.0f, 3) * 30.0f;
            const float v = h[grid_index(i, j)];
            // Noise moves the rim by up to tens of yards, so the bands are judged by the disturbed
            // distance d. Nothing is asserted for d between 490 and 495 or between 580 and 585.
            if (d <= 490.0f) {
                ASSERT_EQ(v, 20.0f) << i << " " << j;
            } else if (d >= 585.0f) {
                ASSERT_EQ(v, -1.5f) << i << " " << j;
            } else if (d > 495.0f && d < 580.0f) {
                ASSERT_TRUE(v < 20.0f && v > -1.5f) << i << " " << j;
            }
        }
    }
    EXPECT_EQ(h[grid_index(400, 400)], 20.0f);
    EXPECT_EQ(h[grid_index(0, 0)], -1.5f);
}

TEST(SpawnPad, ReadsGridPoint420_686AndFlattensTenYards) {
    // Columns differ by 0.01 and rows by 0.1, so reading the pad height from a wrong grid point
    // shows up in the value.
    std::vector<float> h =
        grid_of([](std::size_t i, std::size_t j) { return i * 0.01f + j * 0.1f; });
    const std::vector<float> before = h;
    const float pad = flatten_spawn_pad(h);
    EXPECT_EQ(pad, 420 * 0.01f + 686 * 0.1f);  // x = 30, z = 429, not the row of z = 430
    for (std::size_t j = 0; j < kGridSide; ++j) {
        for (std::size_t i = 0; i < kGridSide; ++i) {
            const float d = pm::hypot(grid_coord(i) - 30.0f, grid_coord(j) - 430.0f);
            const std::size_t k = grid_index(i, j);
            // Distance is measured from z = 430 although the height was read at z = 429. The ring
            // between 10 and 24 yards is not checked.
            if (d <= 10.0f) {
                ASSERT_EQ(h[k], pad) << i << " " << j;
            } else if (d >= 24.0f) {
                ASSERT_EQ(h[k], before[k]) << i << " " << j;
            }
        }
    }
}

TEST(Summit, FirstHighestPointNearTheCentre) {
    std::vector<float> h(kGridPoints, 0.0f);
    h[grid_index(400, 700)] = 900.0f;  // far from (0, -150): ignored
    h[grid_index(420, 300)] = 50.0f;   // (30, -150)
    // This point is (-30, -135). Equal heights go to the lower index, so row 300 wins over row
    // 310.
    h[grid_index(380, 310)] = 50.0f;   // same height, later index
    h[grid_index(400, 380)] = 49.0f;
    const Vec3 summit = find_summit(h);
    EXPECT_EQ(summit, Vec3(30.0f, 50.0f, -150.0f));
}

}  // namespace
}  // namespace veltrock::sim::mountain
