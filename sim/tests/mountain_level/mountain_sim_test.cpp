// The simulation on the generated mountain: climbers appear on the spawn pad and stand there.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "sim/level.h"
#include "sim/mountain.h"
#include "sim/pmath.h"
#include "sim/rigid_body_internal.h"
#include "sim/sim.h"
#include "sim/tests/harness.h"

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

// Eight climbers walking about the spawn and throwing their ropes: with the far triangles left
// out of their contacts against the terrain the state is the same, tick by tick, as with every
// triangle sent through Bullet.
std::vector<std::uint64_t> crowd_hashes(const Level& level, bool cull, std::uint64_t& culled) {
    set_far_triangle_cull(cull);
    const std::uint64_t before = far_triangles_culled();
    testing::Harness h(level);
    set_far_triangle_cull(true);
    for (std::uint8_t id = 0; id < 8; ++id) h.add(id);
    constexpr std::uint64_t kTicks = 600;
    h.script() = testing::throwing_crowd_script(8, kTicks);
    std::vector<std::uint64_t> hashes;
    h.on_tick([&hashes](const Sim& s) { hashes.push_back(s.state_hash()); });
    h.run(kTicks);
    culled = far_triangles_culled() - before;
    return hashes;
}

TEST(MountainSim, CrowdIsTheSameTickByTickWithEveryTerrainTriangle) {
    const Level level = mountain_level();
    std::uint64_t culled_off = 0, culled_on = 0;
    const std::vector<std::uint64_t> every = crowd_hashes(level, false, culled_off);
    const std::vector<std::uint64_t> fast = crowd_hashes(level, true, culled_on);
    EXPECT_EQ(culled_off, 0u);
    EXPECT_GT(culled_on, 10000u);
    ASSERT_EQ(every.size(), fast.size());
    for (std::size_t t = 0; t < every.size(); ++t) ASSERT_EQ(every[t], fast[t]) << "tick " << t + 1;
}

// The same crowd's state as recorded with Bullet's own tree of the mountain's fixed pieces: the
// order of pairs and contacts depends on when that tree fills and how, and a change to either
// shows here.
TEST(MountainSim, CrowdPlaysTheRecordedStates) {
    struct Expected {
        std::uint64_t tick;
        std::uint64_t hash;
    };
    constexpr Expected kExpected[] = {
        {100, 0x502879914c7f9be2ull}, {200, 0xf34c26a5539988bdull}, {300, 0x10125b98885bbeafull},
        {400, 0x41cc61ac80114d23ull}, {500, 0xdff6f53a9b0e9598ull}, {600, 0x560e43ac82f09961ull},
    };
    std::uint64_t culled = 0;
    const std::vector<std::uint64_t> hashes = crowd_hashes(mountain_level(), true, culled);
    ASSERT_EQ(hashes.size(), 600u);
    for (const Expected& e : kExpected) {
        EXPECT_EQ(hashes[e.tick - 1], e.hash) << "tick " << e.tick;
    }
}

}  // namespace
}  // namespace veltrock::sim
