// The simulation on the generated mountain: climbers appear on the spawn pad and stand there.
#include <gtest/gtest.h>

#include <map>

#include "sim/level.h"
#include "sim/mountain.h"
#include "sim/pmath.h"
#include "sim/sim.h"

namespace veltrock::sim {
namespace {

std::map<std::uint8_t, TickInput> idle(std::uint8_t players) {
    std::map<std::uint8_t, TickInput> inputs;
    for (std::uint8_t id = 0; id < players; ++id) inputs[id] = TickInput{};
    return inputs;
}

TEST(MountainSim, ClimbersStandOnTheSpawnPad) {
    const Level level = mountain_level();
    const float pad =
        level.terrain->heights[mountain::grid_index(mountain::kPadColumn, mountain::kPadRow)];
    Sim sim{level};
    constexpr std::uint8_t kPlayers = 4;
    for (std::uint8_t id = 0; id < kPlayers; ++id) sim.add_avatar(id);
    const auto inputs = idle(kPlayers);
    for (int t = 0; t < 90; ++t) sim.step(inputs);
    for (std::uint8_t id = 0; id < kPlayers; ++id) {
        const Avatar& a = sim.avatars.at(id);
        const Vec3 feet = sim.physics.translation(a.body);
        EXPECT_LT(pm::hypot(feet.x - 30.0f, feet.z - 430.0f), 10.0f) << int(id);
        EXPECT_NEAR(feet.y, pad, 0.05f) << int(id);
        EXPECT_TRUE(a.grounded) << int(id);
        EXPECT_FALSE(a.falling) << int(id);
    }
}

}  // namespace
}  // namespace veltrock::sim
