/*
 * Pins down the number handling that the simulation builds on: conversions from float to integer,
 * minimum and maximum with NaN, the portable math functions, and vector and quaternion arithmetic.
 * Conversions are tested by table and by a sweep over bit patterns, since their edge cases lie at
 * the ends of the integer ranges. Where two routes must agree to the bit the tests compare
 * exactly, and elsewhere they allow a small tolerance.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "sim/numeric.h"
#include "sim/pmath.h"
#include "sim/vec.h"

namespace veltrock::sim {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(SatCast, TruncatesTowardZeroAndSaturates) {
    struct Case {
        float in;
        // The expected values are held as 64-bit integers so that one row can serve signed and
        // unsigned targets of different widths.
        std::int64_t i8, u8, i16, u16, i32;
    };
    const Case cases[] = {
        {0.0f, 0, 0, 0, 0, 0},
        {1.9f, 1, 1, 1, 1, 1},
        {-1.9f, -1, 0, -1, 0, -1},
        {-0.5f, 0, 0, 0, 0, 0},
        {127.9f, 127, 127, 127, 127, 127},
        {128.0f, 127, 128, 128, 128, 128},
        {-129.0f, -128, 0, -129, 0, -129},
        {300.0f, 127, 255, 300, 300, 300},
        {70000.0f, 127, 255, 32767, 65535, 70000},
        {-70000.0f, -128, 0, -32768, 0, -70000},
        {3e9f, 127, 255, 32767, 65535, 2147483647},
        {-3e9f, -128, 0, -32768, 0, -2147483647 - 1},
        {kInf, 127, 255, 32767, 65535, 2147483647},
        {-kInf, -128, 0, -32768, 0, -2147483647 - 1},
        {kNan, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sat_cast<std::int8_t>(c.in), c.i8);
        EXPECT_EQ(sat_cast<std::uint8_t>(c.in), c.u8);
        EXPECT_EQ(sat_cast<std::int16_t>(c.in), c.i16);
        EXPECT_EQ(sat_cast<std::uint16_t>(c.in), c.u16);
        EXPECT_EQ(sat_cast<std::int32_t>(c.in), c.i32);
    }
    EXPECT_EQ(sat_cast<std::uint64_t>(1e30f), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(sat_cast<std::int64_t>(-1e30f), std::numeric_limits<std::int64_t>::min());
    // This is 2^32 - 256, the largest float below 2^32, so it must convert exactly and not
    // saturate.
    EXPECT_EQ(sat_cast<std::uint32_t>(4294967040.0f), 4294967040u);
}

// The same integer as the plain sat_cast of the library's floor, over a spread of bit patterns
// (both signs, every exponent), the integers near 0 and each side of them, the ends of the exact
// range and the values that are not numbers.
TEST(FloorToI64, MatchesSatCastOfFloorBitForBit) {
    const auto check = [](float f) {
        EXPECT_EQ(floor_to_i64(f), sat_cast<std::int64_t>(pm::floor(f))) << f;
    };
    // The counter has 64 bits because a 32-bit one would wrap and never exceed the limit. The step
    // is odd, so the low mantissa bits vary too, over about a million patterns.
    for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 4093) {
        check(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    }
    for (int i = -300; i <= 300; ++i) {
        const float f = static_cast<float>(i) * 0.5f;
        check(f);
        // Neighbours of whole numbers are where floor changes: the float just below -2 must give
        // -3, while -2 itself gives -2.
        check(std::nextafter(f, -kInf));
        check(std::nextafter(f, kInf));
    }
    // Twice this is 2^63, one past the largest int64, while -2^63 still fits. The nextafter toward
    // 0 in the loop below then tests the last floats inside the range.
    const float two62 = 4611686018427387904.0f;
    for (float f : {two62, -two62, 2.0f * two62, -2.0f * two62, 9.3e18f, -9.3e18f, 1e30f, -1e30f,
                    kInf, -kInf, kNan, -0.0f, 8388608.0f, -8388607.5f, 1e-40f, -1e-40f}) {
        check(f);
        check(std::nextafter(f, 0.0f));
    }
}

TEST(NanAwareMinMax, ReturnsTheOtherOperand) {
    EXPECT_EQ(fmin(kNan, 2.0f), 2.0f);
    EXPECT_EQ(fmin(2.0f, kNan), 2.0f);
    EXPECT_EQ(fmax(kNan, -3.0f), -3.0f);
    EXPECT_EQ(fmax(-3.0f, kNan), -3.0f);
    EXPECT_EQ(fmin(1.0f, -1.0f), -1.0f);
    EXPECT_EQ(fmax(1.0f, -1.0f), 1.0f);
    EXPECT_TRUE(std::isnan(fmin(kNan, kNan)));
    // Clamping keeps a NaN, unlike a single fmin or fmax with one NaN operand, so a caller cannot
    // use clampf to remove it.
    EXPECT_TRUE(std::isnan(clampf(kNan, 0.0f, 1.0f)));
    EXPECT_EQ(clampf(5.0f, 0.0f, 1.0f), 1.0f);
}

TEST(PortableMath, MatchesReferenceValues) {
    EXPECT_NEAR(pm::sin(1.0f), 0.84147098f, 1e-7f);
    EXPECT_NEAR(pm::cos(1.0f), 0.54030231f, 1e-7f);
    const pm::SinCos sc = pm::sincos(0.5f);
    // Exact equality matters here: code may take the pair or the separate functions and must get
    // the same bits.
    EXPECT_EQ(sc.sin, pm::sin(0.5f));
    EXPECT_EQ(sc.cos, pm::cos(0.5f));
    EXPECT_NEAR(pm::atan2(1.0f, -1.0f), 2.3561945f, 1e-6f);
    EXPECT_NEAR(pm::acos(-1.0f), pm::kPi, 1e-6f);
    EXPECT_NEAR(pm::exp(1.0f), 2.7182817f, 1e-6f);
    EXPECT_NEAR(pm::pow(2.0f, 10.0f), 1024.0f, 1e-3f);
    EXPECT_EQ(pm::hypot(3.0f, 4.0f), 5.0f);
}

TEST(Vec3, LengthUsesWrittenOrderAndNormalizeFallsBack) {
    const Vec3 v{1e-3f, 2.0f, 3.0f};
    // Float addition is not associative, so the brackets fix the order as (x * x + y * y) + z * z;
    // another grouping could differ in the last bit.
    EXPECT_EQ(v.length_squared(), (1e-3f * 1e-3f + 2.0f * 2.0f) + 3.0f * 3.0f);
    EXPECT_EQ(Vec3{}.normalized_or_zero(), Vec3{});
    EXPECT_FALSE(Vec3{}.can_normalize());
    const Vec3 n = Vec3{0.0f, 3.0f, 4.0f}.normalized();
    EXPECT_FLOAT_EQ(n.y, 0.6f);
    EXPECT_FLOAT_EQ(n.z, 0.8f);
}

TEST(Quat, RotatesAboutYAsTheLevelExpects) {
    // A turn by -a about y carries the x axis onto (cos a, 0, sin a).
    const float a = 0.7f;
    // A unit quaternion holds the sine and cosine of half the angle, hence the division by 2.
    const Quat q{0.0f, pm::sin(-a / 2.0f), 0.0f, pm::cos(-a / 2.0f)};
    const Vec3 r = q.rotate({1.0f, 0.0f, 0.0f});
    EXPECT_NEAR(r.x, pm::cos(a), 1e-6f);
    EXPECT_NEAR(r.y, 0.0f, 1e-6f);
    EXPECT_NEAR(r.z, pm::sin(a), 1e-6f);
    const Quat id = q * q.conjugate();
    EXPECT_NEAR(id.w, 1.0f, 1e-6f);
}

}  // namespace
}  // namespace veltrock::sim
