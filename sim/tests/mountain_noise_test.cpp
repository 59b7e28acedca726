/*
 * Pins the random generator, the gradient noise built on it and two math functions, mostly to
 * exact floats, so that a change in one rounding shows. The parts build on each other:
 * Mulberry32's draws shuffle the permutation table and then choose the gradients, sample reads
 * both tables, and fbm adds up samples. A change in the number or order of draws therefore alters
 * everything after it. The math tests stand apart and compare the mountain's own hypot and
 * pow_nonneg with the portable ones in pm.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "sim/mountain.h"
#include "sim/mountain_math.h"
#include "sim/pmath.h"

namespace veltrock::sim {
namespace {

// A draw is a whole number of steps of 2^-24, so the hex integers state it exactly: 0x159C is 5532
// steps, about 0.00033.
TEST(Mulberry32, FirstDrawsFromStateZero) {
    Mulberry32 rng{0};
    EXPECT_EQ(rng.next(), 0x4434B4 * 0x1p-24f);
    EXPECT_EQ(rng.next(), 0x159C * 0x1p-24f);
    EXPECT_EQ(rng.next(), 0x39285B * 0x1p-24f);
    EXPECT_EQ(rng.state, 3 * Mulberry32::kStep);
}

// The state moves by kStep per draw, modulo 2^32, so a later draw can be computed without making
// those before it. Three steps sum to 0x147826DDF, which wraps to 0x47826DDF.
TEST(Mulberry32, DrawAtStatePlusKIsTheKthNextDraw) {
    EXPECT_EQ(2 * Mulberry32::kStep, 0xDA56F3EAu);
    EXPECT_EQ(3 * Mulberry32::kStep, 0x47826DDFu);
    EXPECT_EQ(4 * Mulberry32::kStep, 0xB4ADE7D4u);
    EXPECT_EQ(5 * Mulberry32::kStep, 0x21D961C9u);
    EXPECT_EQ(6 * Mulberry32::kStep, 0x8F04DBBEu);
    const Mulberry32 at{0xFFFFFFF0u};  // wraps past 2^32
    Mulberry32 rng = at;
    for (std::uint32_t k = 1; k <= 6; ++k) EXPECT_EQ(rng.next(), at.draw_at(k)) << k;
    // Looking ahead with draw_at must not advance the state.
    EXPECT_EQ(at.state, 0xFFFFFFF0u);
}

TEST(Mulberry32, DrawsHave24BitsInUnitInterval) {
    Mulberry32 rng{0x12345678u};
    for (int i = 0; i < 100000; ++i) {
        const float r = rng.next();
        ASSERT_GE(r, 0.0f);
        ASSERT_LT(r, 1.0f);
        // Multiplying by 2^24 is exact in float, so a fraction left over would mean that the draw
        // had more than 24 bits.
        const float scaled = r * 16777216.0f;
        ASSERT_EQ(scaled, std::trunc(scaled));
    }
}

TEST(Noise, GeneratorSeedPermutation) {
    const Noise noise(mountain::kNoiseSeed);
    const std::uint8_t head[] = {57, 112, 186, 241, 187, 124, 121, 111};
    const std::uint8_t tail[] = {253, 193, 231, 249};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(noise.perm[k], head[k]) << k;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(noise.perm[252 + k], tail[k]) << k;

    std::array<bool, 256> seen{};
    // 256 entries that hit all 256 values can hold no duplicate, so the table is a true
    // permutation.
    for (int k = 0; k < 256; ++k) seen[noise.perm[k]] = true;
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
    for (int k = 256; k < 512; ++k) EXPECT_EQ(noise.perm[k], noise.perm[k & 255]) << k;
}

TEST(Noise, GradientsFollowTheShuffleDraws) {
    // 255 shuffle draws, then one draw per gradient, in index order.
    const Noise noise(mountain::kNoiseSeed);
    // Replays the constructor's draws with a second generator from the same seed; one draw more or
    // fewer in the shuffle would shift every gradient.
    Mulberry32 rng{mountain::kNoiseSeed};
    for (int i = 0; i < 255; ++i) rng.next();
    for (int k = 0; k < 256; ++k) {
        // The draw is a fraction of a full turn: 0.25 gives a quarter turn, a gradient of about
        // (0, 1).
        const pm::SinCos sc = pm::sincos(rng.next() * 6.2831855f);
        ASSERT_EQ(noise.grad_x[k], sc.cos) << k;
        ASSERT_EQ(noise.grad_z[k], sc.sin) << k;
    }
}

TEST(Noise, SameSeedSameBytesOtherSeedOtherTable) {
    const Noise a(1234), b(1234), c(1235);
    // A bytewise comparison covers padding as well, so Noise must not have any that is left unset.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(Noise)), 0);
    EXPECT_FALSE(a == c);
}

// At a lattice point the offset to its own corner is zero, and so is the gradient's contribution.
// The range of ±300 goes past the lattice's period of 256 on both sides.
TEST(Noise, ZeroAtLatticePoints) {
    const Noise noise(mountain::kNoiseSeed);
    for (int x = -300; x <= 300; x += 7) {
        for (int z = -300; z <= 300; z += 11) {
            ASSERT_EQ(noise.sample(static_cast<float>(x), static_cast<float>(z)), 0.0f);
        }
    }
}

TEST(Noise, NegativeCoordinatesWrapTheLattice) {
    // x = -0.5 lies in lattice column 255 (and 0 beyond it), as x = 255.5 does.
    const Noise noise(mountain::kNoiseSeed);
    for (const float z : {0.25f, 3.7f, -12.5f, 100.125f}) {
        EXPECT_EQ(noise.sample(-0.5f, z), noise.sample(255.5f, z)) << z;
        EXPECT_EQ(noise.sample(z, -0.5f), noise.sample(z, 255.5f)) << z;
        // These coordinates are exact in binary and 256 apart, so the fraction within the cell is
        // the same and the results match exactly.
        EXPECT_EQ(noise.sample(-256.75f, z), noise.sample(-0.75f, z)) << z;
    }
}

TEST(Noise, HugeCoordinatesSaturateTheLatticeIndex) {
    // Beyond 2^31 the index stays at 2147483647 (column 255) and fx is 0.
    const Noise noise(mountain::kNoiseSeed);
    // The other coordinate, 0.3, is off the lattice; with a whole number there both sides would be
    // zero whatever the column.
    EXPECT_EQ(noise.sample(3.0e9f, 0.3f), noise.sample(255.0f, 0.3f));
    EXPECT_EQ(noise.sample(1.0e30f, 0.3f), noise.sample(255.0f, 0.3f));
    EXPECT_EQ(noise.sample(-3.0e9f, 0.3f), noise.sample(0.0f, 0.3f));  // -2^31 & 255 = 0
}

TEST(Noise, SamplesStayWithinTheirRange) {
    const Noise noise(7);
    float lo = 0.0f, hi = 0.0f;
    for (int i = 0; i < 200000; ++i) {
        // Walks a grid of 613 columns, x up to about 84 and z up to about 95.
        const float v = noise.sample(static_cast<float>(i % 613) * 0.137f,
                                     static_cast<float>(i / 613) * 0.291f);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    EXPECT_GE(lo, -1.41f);
    EXPECT_LE(hi, 1.41f);
    // The noise must also swing past ±0.5, or a constant zero would pass the limits above.
    EXPECT_LT(lo, -0.5f);
    EXPECT_GT(hi, 0.5f);
}

// Each octave doubles the frequency and halves the weight, and the sum is divided by the total
// weight: 1, 1.5, then 1.75. The expected values keep the same order of additions, since another
// grouping could round differently.
TEST(Noise, FbmIsTheWeightedOctaveSum) {
    const Noise noise(mountain::kNoiseSeed);
    for (const auto& [x, z] : {std::pair{0.3f, 0.7f}, {-12.25f, 40.5f}, {123.4f, -56.7f}}) {
        EXPECT_EQ(noise.fbm(x, z, 1), noise.sample(x, z));
        const float two =
            (noise.sample(x, z) + noise.sample(x * 2.0f + 17.3f, z * 2.0f + -9.1f) * 0.5f) / 1.5f;
        EXPECT_EQ(noise.fbm(x, z, 2), two);
        // The shift grows with the octave's number, not by compounding: the third octave adds 2 *
        // 17.3 = 34.6 to 4x.
        const float three =
            ((noise.sample(x, z) + noise.sample(x * 2.0f + 17.3f, z * 2.0f + -9.1f) * 0.5f) +
             noise.sample(x * 4.0f + 2.0f * 17.3f, z * 4.0f + 2.0f * -9.1f) * 0.25f) /
            1.75f;
        EXPECT_EQ(noise.fbm(x, z, 3), three);
    }
    // With no octaves both the sum and the weight are zero, and 0 / 0 is NaN, so a caller needs at
    // least one.
    EXPECT_TRUE(std::isnan(noise.fbm(1.5f, 2.5f, 0)));
}

TEST(MountainMath, FastHypotGivesThePortableBits) {
    std::mt19937 gen(20261215);
    std::uniform_real_distribution<float> mantissa(-2.0f, 2.0f), exponent(-40.0f, 40.0f);
    // Compares bits because == would call NaN unequal to itself and -0 equal to 0.
    auto same = [](float x, float y) {
        const float a = mountain::hypot(x, y), b = pm::hypot(x, y);
        return std::memcmp(&a, &b, sizeof a) == 0;
    };
    for (int i = 0; i < 300000; ++i) {
        // First x varies over 2^±40 against 2^±4 for y, so one operand often dwarfs the other; the
        // second pair is of similar size.
        const float x = mantissa(gen) * std::exp2(exponent(gen));
        const float y = mantissa(gen) * std::exp2(exponent(gen) * 0.1f);
        ASSERT_TRUE(same(x, y)) << x << " " << y;
        const float u = mantissa(gen), v = mantissa(gen);
        ASSERT_TRUE(same(u, v)) << u << " " << v;
    }
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Zeros of both signs, subnormals, the exact 3-4-5 case, values whose squares overflow a
    // float, infinities and NaN.
    const float specials[] = {0.0f, -0.0f, 1e-45f,  1e-39f, 1.0f, 3.0f,
                              4.0f, 1e38f, 3.4e38f, inf,    -inf, nan};
    for (const float x : specials) {
        for (const float y : specials) EXPECT_TRUE(same(x, y)) << x << " " << y;
    }
}

TEST(MountainMath, PowAtZeroBaseSkipsOnlyWhereIeeeFixesTheResult) {
    for (const float e : {0.25f, 0.85f, 1.1f, 1.55f, 1.6f}) {
        EXPECT_EQ(mountain::pow_nonneg(0.0f, e), pm::pow(0.0f, e));
        EXPECT_EQ(mountain::pow_nonneg(0.5f, e), pm::pow(0.5f, e));
    }
    // For a zero base of either sign and a positive exponent that isn't an odd integer, the result
    // is +0.
    EXPECT_FALSE(std::signbit(mountain::pow_nonneg(-0.0f, 1.6f)));
}

}  // namespace
}  // namespace veltrock::sim
