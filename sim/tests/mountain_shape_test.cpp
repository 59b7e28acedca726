/*
 * Pins the functions behind the mountain's raw shape: the terrace levels, two curves from 0 to 1,
 * the profile and the base height. The profile is the mountain alone, from 0 on the plain to at
 * most 370, and base_height adds broad noise and a cap at the summit. Points far out, where the
 * profile is exactly 0, let the noise be checked by itself.
 */
#include <gtest/gtest.h>

#include "sim/mountain.h"

namespace veltrock::sim::mountain {
namespace {

TEST(TerraceLevels, SeventyFiveLevelsFromMinus200To704) {
    const std::vector<float> levels = terrace_levels();
    ASSERT_EQ(levels.size(), 75u);
    EXPECT_EQ(levels[0], -200.0f);
    EXPECT_EQ(levels[1], -187.84814f);
    EXPECT_EQ(levels[2], -172.52483f);
    EXPECT_EQ(levels.back(), 704.3822f);
    // Only the last level reaches 700; the one before it is still below.
    EXPECT_LT(levels[73], 700.0f);
    for (std::size_t k = 1; k < levels.size(); ++k) {
        const float gap = levels[k] - levels[k - 1];
        EXPECT_GE(gap, 8.0f) << k;
        EXPECT_LT(gap, 16.0f) << k;
    }
}

TEST(Erodibility, ZeroOnThePlainOneFrom25) {
    for (const float p : {-10.0f, 0.0f, 3.99f, 4.0f}) EXPECT_EQ(erodibility(p), 0.0f) << p;
    for (const float p : {25.0f, 25.01f, 100.0f, 370.0f}) EXPECT_EQ(erodibility(p), 1.0f) << p;
    // 14.5 is halfway from 4 to 25, where the curve gives exactly one half.
    EXPECT_EQ(erodibility(14.5f), 0.5f);
    float last = 0.0f;
    for (float p = 4.0f; p <= 25.0f; p += 0.25f) {
        const float e = erodibility(p);
        // The weight may stay level but never drops as the profile rises.
        EXPECT_GE(e, last) << p;
        last = e;
    }
}

// Without the clamp the usual cubic t * t * (3 - 2t) would give -539 at 7.
TEST(Smoothstep, ClampsBeforeTheCurve) {
    EXPECT_EQ(smoothstep(-3.0f), 0.0f);
    EXPECT_EQ(smoothstep(0.0f), 0.0f);
    EXPECT_EQ(smoothstep(0.5f), 0.5f);
    EXPECT_EQ(smoothstep(1.0f), 1.0f);
    EXPECT_EQ(smoothstep(7.0f), 1.0f);
}

class BaseShape : public ::testing::Test {
  protected:
    const Noise noise{kNoiseSeed};
};

TEST_F(BaseShape, ProfileIsHighAtTheCentreAndZeroFarOut) {
    EXPECT_GT(mountain_profile(noise, 0.0f, -150.0f), 300.0f);
    EXPECT_LE(mountain_profile(noise, 0.0f, -150.0f), 370.0f);
    // Far beyond any reach (about 629 yd at most) q is 1 and P exactly 0.
    for (const auto& [x, z] : {std::pair{-600.0f, -600.0f}, {600.0f, 600.0f}, {-600.0f, 450.0f}}) {
        EXPECT_EQ(mountain_profile(noise, x, z), 0.0f) << x << " " << z;
    }
    // Samples the whole terrain from -600 to 600 every 30 yd, edges included.
    for (int i = 0; i <= 40; ++i) {
        for (int j = 0; j <= 40; ++j) {
            const float P = mountain_profile(noise, i * 30.0f - 600.0f, j * 30.0f - 600.0f);
            ASSERT_GE(P, 0.0f);
            ASSERT_LE(P, 370.0f);
        }
    }
}

TEST_F(BaseShape, PlainHeightIsTheBroadNoiseAlone) {
    // P = 0 and more than 80 yd from the centre: no gullies, crags or summit cap.
    for (const auto& [x, z] : {std::pair{-600.0f, -600.0f}, {600.0f, 600.0f}, {-597.0f, 451.5f}}) {
        ASSERT_EQ(mountain_profile(noise, x, z), 0.0f);
        const float F3 = noise.fbm(x * 0.003f + 1.3f, z * 0.003f + 2.1f, 3);
        const float F4 = noise.fbm(x * 0.02f - 3.0f, z * 0.02f + 8.0f, 3);
        // Exact equality needs the same grouping of the additions as in base_height.
        EXPECT_EQ(base_height(noise, x, z), F4 * 1.2f + (F3 * 5.0f + 6.0f)) << x << " " << z;
    }
}

TEST_F(BaseShape, SummitCapRaisesTheCentre) {
    // Within 80 yd of (0, -150) the cap adds up to 40 yd on top of P.
    const float P = mountain_profile(noise, 0.0f, -150.0f);
    const float h = base_height(noise, 0.0f, -150.0f);
    // At the very centre the cap must show nearly its full 40 yd, whatever the noise adds.
    EXPECT_GT(h, P + 30.0f);
    // A caller that already has the profile can pass it in and get the identical height.
    EXPECT_EQ(base_height_from_profile(noise, 0.0f, -150.0f, P), h);
}

}  // namespace
}  // namespace veltrock::sim::mountain
