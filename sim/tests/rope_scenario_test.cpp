// Ropes thrown by climbers on the playground, played through the scripted-input harness.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace veltrock::sim {
namespace {

using testing::Harness;
using testing::playground_with_ropes;
using testing::throwing_crowd_script;

float fastest_node(const Rope& r) {
    float fastest = 0.0f;
    for (const RopeNode& n : r.nodes)
        fastest = std::max(fastest, (n.pos - n.prev).length() * 60.0f);
    return fastest;
}

TEST(RopeScenario, AThrownRopeFallsAndComesToRestOnTheGround) {
    Harness h(playground_with_ropes());
    h.add(0);
    // Looking along -x, over open ground; a tap of the throw button in hook mode.
    h.script().during(0, 0, 900).look(pm::kPi / 2.0f, 0.0f).hold(Buttons::HOOK_MODE);
    h.script().at(0, 60).hold(Buttons::THROW);
    float highest = 0.0f;
    h.on_tick([&](const Sim& sim) {
        if (!sim.ropes.empty()) highest = std::max(highest, sim.ropes[0].nodes[0].pos.y);
    });
    h.run_until(61);
    ASSERT_TRUE(h.sim().ropes.empty());
    h.run_until(76);
    ASSERT_EQ(h.sim().ropes.size(), 1u);
    ASSERT_EQ(h.count(0, AvatarEventKind::Thrown), 1u);

    // In flight it rises above the hand and unreels.
    h.run_until(100);
    EXPECT_TRUE(h.sim().ropes[0].paying_out);
    EXPECT_GT(highest, 2.5f);

    // Within four seconds of the throw it lies still on the ground.
    const bool rests = h.run_until(
        [](const Sim& sim) {
            return !sim.ropes[0].paying_out && fastest_node(sim.ropes[0]) < 0.01f;
        },
        240);
    ASSERT_TRUE(rests);
    const Rope& r = h.sim().ropes[0];
    EXPECT_EQ(r.anchored, 0u);
    EXPECT_GT(r.nodes.size(), 20u);
    EXPECT_LT(r.nodes[0].pos.x, -8.0f) << "the head flew off along -x";
    EXPECT_NEAR(r.nodes[0].pos.y, 0.16f, 0.01f);
    ASSERT_EQ(r.holders.count(0), 1u);
    EXPECT_EQ(r.holders.at(0), r.arc_length()) << "the thrower still holds its end";
    for (std::size_t i = 1; i + 4 < r.nodes.size(); ++i) {
        EXPECT_NEAR(r.nodes[i].pos.y, 0.045f, 0.01f) << "node " << i << " lies on the ground";
    }

    // And stays there. The ground holds the head and the rope far from the hand; next to the
    // hand the hanging part's weight drags the last metres toward it at a few millimetres per
    // second, slower and slower (friction acts on the nodes' velocity, not on the constraints).
    const std::vector<RopeNode> rest = r.nodes;
    const float speed_before = fastest_node(r);
    h.run(180);
    const Rope& later = h.sim().ropes[0];
    ASSERT_EQ(later.nodes.size(), rest.size());
    EXPECT_EQ(later.nodes[0].pos, rest[0].pos) << "the head does not move at all";
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const float moved = (later.nodes[i].pos - rest[i].pos).length();
        EXPECT_LT(moved, i < rest.size() / 3 ? 1e-4f : 0.02f) << "node " << i;
    }
    EXPECT_LT(fastest_node(later), speed_before);
    EXPECT_LT(fastest_node(later), 0.005f);
}

// Two worlds from the same inputs, ropes flying, landing and dragged about, agree tick by tick.
std::vector<std::uint64_t> run_throwing_crowd(std::uint64_t ticks) {
    Harness h(playground_with_ropes());
    for (std::uint8_t id = 0; id < 8; ++id) h.add(id);
    h.script() = throwing_crowd_script(8, ticks);
    std::vector<std::uint64_t> hashes;
    h.on_tick([&](const Sim& sim) { hashes.push_back(sim.state_hash()); });
    h.run(ticks);
    EXPECT_EQ(h.sim().ropes.size(), 8u);
    return hashes;
}

TEST(RopeDeterminism, TwoWorldsWithThrownRopesAgreeEveryTick) {
    const std::vector<std::uint64_t> a = run_throwing_crowd(600);
    const std::vector<std::uint64_t> b = run_throwing_crowd(600);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t t = 0; t < a.size(); ++t) ASSERT_EQ(a[t], b[t]) << "tick " << t + 1;
}

// The same crowd's state as recorded with Bullet's own tree of fixed pieces, well after their
// ropes first land: the order of pairs and contacts depends on that tree's shape, and a tree
// built another way shows here (from tick 1912 for the top-down rebuild).
TEST(RopeDeterminism, ThrowingCrowdPlaysTheRecordedStates) {
    struct Expected {
        std::uint64_t tick;
        std::uint64_t hash;
    };
    constexpr Expected kExpected[] = {
        {500, 0xf2913197b37c24f1ull},  {1000, 0xac858892477e273cull},
        {1500, 0xaa7f520b1836756eull}, {2000, 0x93ac057f5af02f8dull},
        {2500, 0xa7aec3059b6c1cddull}, {3000, 0x66d1d4acb88bb2c2ull},
    };
    const std::vector<std::uint64_t> hashes = run_throwing_crowd(3000);
    ASSERT_EQ(hashes.size(), 3000u);
    for (const Expected& e : kExpected) {
        EXPECT_EQ(hashes[e.tick - 1], e.hash) << "tick " << e.tick;
    }
}

TEST(RopeStateHash, RopeNodesAndHoldersEnterTheHash) {
    Harness h(playground_with_ropes());
    h.add(0);
    h.script().during(0, 0, 60).hold(Buttons::HOOK_MODE);
    h.script().at(0, 1).hold(Buttons::THROW);
    h.run(60);
    Sim& sim = h.sim();
    ASSERT_EQ(sim.ropes.size(), 1u);
    const std::uint64_t base = sim.state_hash();
    Rope& r = sim.ropes[0];
    r.nodes[3].pos.y += 0.001f;
    EXPECT_NE(sim.state_hash(), base);
    r.nodes[3].pos.y -= 0.001f;
    const float arc = r.holders.at(0);
    r.holders[0] = arc + 0.5f;
    EXPECT_NE(sim.state_hash(), base);
    r.holders[0] = arc;
    r.nodes[3].prev.x += 1.0f;  // velocities do not enter
    EXPECT_EQ(sim.state_hash(), base);
}

}  // namespace
}  // namespace veltrock::sim
