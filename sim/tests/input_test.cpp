// The packing rule of look and movement shared by the controls and the test scripts.
#include "sim/input.h"

#include <gtest/gtest.h>

#include "sim/pmath.h"

namespace veltrock::sim {
namespace {

struct YawCase {
    float yaw;
    std::uint16_t units;
};

// A yaw packs as its share of a turn times 65536, rounded and wrapped into sixteen bits: 1 rad is
// 10430.4 units and gives 10430, while -pi/2 is a quarter turn back and wraps to 49152.
TEST(InputPacking, YawIsAFractionOfATurn) {
    const YawCase cases[] = {
        {0.0f, 0},       {pm::kPi, 32768},    {-pm::kPi / 2.0f, 49152}, {1.0f, 10430},
        {-0.000001f, 0}, {2.0f * pm::kPi, 0}, {7.0f * pm::kPi, 32768},  {-2.5f * pm::kPi, 49152},
    };
    for (const YawCase& c : cases) EXPECT_EQ(yaw_units(c.yaw), c.units) << "yaw " << c.yaw;
}

struct PitchCase {
    float pitch;
    std::int16_t units;
};

// One radian is 10000 units, so 3.5 is held at 3 and gives 30000. The last two rows, 1234.5 and
// -0.5 units, pin halves to round away from zero.
TEST(InputPacking, PitchIsHeldWithinThreeRadians) {
    const PitchCase cases[] = {
        {0.0f, 0}, {3.5f, 30000}, {-3.5f, -30000}, {0.12345f, 1235}, {-0.00005f, -1},
    };
    for (const PitchCase& c : cases)
        EXPECT_EQ(pitch_units(c.pitch), c.units) << "pitch " << c.pitch;
}

TEST(InputPacking, NotANumberPacksAsZero) {
    const float nan = pm::sqrt(-1.0f);
    EXPECT_EQ(yaw_units(nan), 0);
    EXPECT_EQ(pitch_units(nan), 0);
    EXPECT_EQ(pack_move(nan, 0.5f).first, 0);
    EXPECT_EQ(pack_keys(1, 0, nan), (std::pair<std::int8_t, std::int8_t>{0, 0}));
}

struct KeysCase {
    int forward, right;
    float yaw;
    std::int8_t move_x, move_z;
};

// At yaw 0 forward is -z and right is +x; a quarter turn swings forward to -x. Both keys together
// are shortened to 0.7071 per axis, and 0.7071 * 127 = 89.8 packs as 90.
TEST(InputPacking, KeysTurnWithTheYawAndStayWithinLengthOne) {
    const KeysCase cases[] = {
        {1, 0, 0.0f, 0, -127}, {1, 1, 0.0f, 90, -90},  {1, 0, pm::kPi / 2.0f, -127, 0},
        {-1, 0, 0.0f, 0, 127}, {0, -1, 0.0f, -127, 0}, {0, 0, 1.3f, 0, 0},
    };
    for (const KeysCase& c : cases) {
        const auto [x, z] = pack_keys(c.forward, c.right, c.yaw);
        EXPECT_EQ(x, c.move_x) << c.forward << "," << c.right << " yaw " << c.yaw;
        EXPECT_EQ(z, c.move_z) << c.forward << "," << c.right << " yaw " << c.yaw;
    }
}

// Only moves longer than one are shortened: 0.5 * 127 = 63.5 packs as 64, but (3, 4) becomes (0.6,
// 0.8) and packs as 76 and 102.
TEST(InputPacking, ShortMovesAreKept) {
    EXPECT_EQ(pack_move(0.5f, 0.0f), (std::pair<std::int8_t, std::int8_t>{64, 0}));
    EXPECT_EQ(pack_move(3.0f, 4.0f), (std::pair<std::int8_t, std::int8_t>{76, 102}));
}

}  // namespace
}  // namespace veltrock::sim
