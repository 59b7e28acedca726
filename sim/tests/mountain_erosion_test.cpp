/*
 * Checks the parts of the erosion stage one by one: the brush, the droplet starts, the carving and
 * the smoothing pass. The grid tests build a height field and an erodibility field of equal size,
 * run erode_heights or smooth_heights in place and look at the changed heights. Erosion divides
 * heights by 25 and multiplies them back, so even untouched ground is compared with the rescaled
 * value and not with the input.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sim/mountain.h"
#include "sim/tests/mountain_grids.h"

namespace veltrock::sim::mountain {
namespace {

using testing::grid_of;

// The raw weight falls off as 1 - 0.4 * distance, so a diagonal at 1.41421 gets 0.43431. The total
// is 1 + 4 * 0.6 + 4 * 0.43431 + 4 * 0.2 = 5.93726, by which each weight is divided. The order of
// the taps matters because float sums depend on it.
TEST(ErosionBrush, ThirteenTapsInRowOrderWithNormalisedWeights) {
    const auto brush = erosion_brush();
    const std::pair<int, int> offsets[13] = {{0, -2}, {-1, -1}, {0, -1}, {1, -1}, {-2, 0},
                                             {-1, 0}, {0, 0},   {1, 0},  {2, 0},  {-1, 1},
                                             {0, 1},  {1, 1},   {0, 2}};
    float sum = 0.0f;
    for (std::size_t k = 0; k < kBrushTaps; ++k) {
        EXPECT_EQ(brush[k].dx, offsets[k].first) << k;
        EXPECT_EQ(brush[k].dz, offsets[k].second) << k;
        sum += brush[k].weight;
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    // Raw weights 1 at the centre, 0.6 at distance 1, 0.43431 on the diagonals, 0.2 at 2.
    const float centre = brush[6].weight;
    EXPECT_NEAR(brush[5].weight / centre, 0.6f, 1e-6f);
    EXPECT_NEAR(brush[1].weight / centre, 0.43431f, 1e-5f);
    EXPECT_NEAR(brush[0].weight / centre, 0.2f, 1e-6f);
    EXPECT_NEAR(centre, 1.0f / 5.9372583f, 1e-6f);
}

TEST(Droplets, FirstStartAndTwoDrawsEach) {
    std::uint32_t s = kErosionSeed;
    const DropletStart first = next_droplet_start(s);
    EXPECT_EQ(first.x, 198.05142f);
    EXPECT_EQ(first.z, 477.4455f);
    // Each draw adds 0x6D2B79F5 to the Mulberry32 state, so two draws add 0xDA56F3EA, wrapping at
    // 32 bits. x is drawn before z, and both map from [0, 1) to the range from 2 to 798.
    EXPECT_EQ(s, kErosionSeed + 0xDA56F3EAu);
    Mulberry32 rng{kErosionSeed};
    rng.advance(2);
    const DropletStart second = next_droplet_start(s);
    EXPECT_EQ(second.x, rng.next() * 796.0f + 2.0f);
    EXPECT_EQ(second.z, rng.next() * 796.0f + 2.0f);
}

TEST(Erosion, FlatGroundOnlyRescales) {
    // Zero gradient everywhere: every droplet ends at its first step.
    std::vector<float> h(kGridPoints, 7.3f);
    const std::vector<float> erod(kGridPoints, 1.0f);
    erode_heights(h, erod);
    // ASSERT_EQ stops at the first wrong point, where EXPECT_EQ could print a failure for each
    // point of the grid.
    for (const float v : h) ASSERT_EQ(v, (7.3f / 25.0f) * 25.0f);
}

TEST(Erosion, NoErodibilityLeavesASlopeAloneAndSmoothingToo) {
    const std::vector<float> slope =
        grid_of([](std::size_t i, std::size_t j) { return i * 0.7f + j * 0.11f; });
    const std::vector<float> erod(kGridPoints, 0.0f);
    std::vector<float> h = slope;
    erode_heights(h, erod);
    for (std::size_t k = 0; k < kGridPoints; ++k) ASSERT_EQ(h[k], (slope[k] / 25.0f) * 25.0f);
    const std::vector<float> before = h;
    smooth_heights(h, erod);
    EXPECT_EQ(h, before);
}

// Droplets that start in the eastern half run west and drop sediment there, so the western half
// may rise. Digging is scaled by the erodibility of each cell, and 0 there means that no height
// may fall below its rescaled value.
TEST(Erosion, CarvesOnlyWhereErodible) {
    // Downhill towards i = 0; the western half cannot be worn down, only built up.
    const std::vector<float> slope =
        grid_of([](std::size_t i, std::size_t j) { return i * 0.5f + std::sin(j * 0.05f) * 3.0f; });
    std::vector<float> erod(kGridPoints, 1.0f);
    for (std::size_t j = 0; j < kGridSide; ++j) {
        for (std::size_t i = 0; i < 400; ++i) erod[grid_index(i, j)] = 0.0f;
    }
    std::vector<float> h = slope;
    erode_heights(h, erod);
    std::size_t lowered = 0;
    for (std::size_t k = 0; k < kGridPoints; ++k) {
        const float rescaled = (slope[k] / 25.0f) * 25.0f;
        if (erod[k] == 0.0f) {
            ASSERT_GE(h[k], rescaled) << k;
        } else if (h[k] < rescaled) {
            ++lowered;
        }
    }
    EXPECT_GT(lowered, 10000u);
}

TEST(Smoothing, OneSimultaneousPassScaledByErodibility) {
    std::vector<float> h(kGridPoints, 0.0f);
    const std::size_t spike = grid_index(300, 200);
    const std::size_t edge = grid_index(0, 500);
    h[spike] = 8.0f;
    h[edge] = 8.0f;
    std::vector<float> erod(kGridPoints, 1.0f);
    erod[grid_index(301, 200)] = 0.5f;
    // The pass must read the old heights throughout. Updated in place in row order, two neighbours
    // of the spike would already be 1 when it is reached, and it would end at 4.25 instead of 4.
    smooth_heights(h, erod);
    EXPECT_EQ(h[spike], 4.0f);      // 8 + 0.5 * (0 - 8)
    EXPECT_EQ(h[spike - 1], 1.0f);  // 0 + 0.5 * (8 / 4)
    EXPECT_EQ(h[spike + 1], 0.5f);  // erodibility 0.5 halves the pull
    EXPECT_EQ(h[spike + kGridSide], 1.0f);
    EXPECT_EQ(h[spike + kGridSide + 1], 0.0f);  // diagonals are not neighbours
    EXPECT_EQ(h[edge], 8.0f);                   // the border keeps its values
    EXPECT_EQ(h[edge + 1], 1.0f);
}

}  // namespace
}  // namespace veltrock::sim::mountain
