// Determinism with climbers that walk, run, jump and carry and drop an item.
#include <gtest/gtest.h>

#include <vector>

#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace veltrock::sim {
namespace {

struct CrowdRun {
    std::vector<std::uint64_t> hashes;
    std::size_t jumps = 0;
    std::size_t landings = 0;
    float travelled = 0.0f;  // summed horizontal distance of all climbers
};

CrowdRun crowd(std::uint64_t ticks) {
    CrowdRun run;
    std::map<std::uint8_t, Vec3> last;
    testing::run_walking_crowd(ticks, [&](const Sim& sim) {
        run.hashes.push_back(sim.state_hash());
        for (const auto& [id, a] : sim.avatars) {
            for (const AvatarEvent& e : a.events) {
                run.jumps += e.kind == AvatarEventKind::Jumped;
                run.landings += e.kind == AvatarEventKind::Landed;
            }
            const Vec3 p = sim.physics.translation(a.body);
            if (last.count(id)) run.travelled += (p - last[id]).length_xz();
            last[id] = p;
        }
    });
    return run;
}

TEST(HarnessScript, PacksTheKeysLikeTheGame) {
    testing::Script script;
    script.during(0, 0, 10).look(0.0f).keys(1, 0);
    script.during(1, 0, 10).look(0.0f).keys(1, 1);
    script.during(2, 0, 10).keys(1, 0).look(1.5707964f, -0.25f);  // the later look turns the keys
    script.at(2, 4).hold(Buttons::JUMP);
    script.during(2, 6, 8).move(0.6f, 0.8f).run();

    const TickInput a = script.input(0, 3);
    EXPECT_EQ(a.move_x, 0);
    EXPECT_EQ(a.move_z, -127);
    EXPECT_EQ(a.forward, 1);
    const TickInput b = script.input(1, 3);
    EXPECT_EQ(b.move_x, 90);
    EXPECT_EQ(b.move_z, -90);
    const TickInput c = script.input(2, 3);
    EXPECT_EQ(c.move_x, -127);
    EXPECT_EQ(c.move_z, 0);
    EXPECT_EQ(c.yaw, 16384);
    EXPECT_EQ(c.pitch, -2500);
    EXPECT_EQ(c.buttons, 0);
    EXPECT_EQ(script.input(2, 4).buttons, Buttons::JUMP);  // a press lasts its tick only
    EXPECT_EQ(script.input(2, 5).buttons, 0);
    const TickInput d = script.input(2, 6);  // a world-frame move replaces the keys
    EXPECT_EQ(d.move_x, 76);
    EXPECT_EQ(d.move_z, 102);
    EXPECT_EQ(d.buttons, Buttons::RUN);
    EXPECT_EQ(script.input(2, 10), TickInput{});
    EXPECT_EQ(script.inputs(3).size(), 3u);
    EXPECT_EQ(script.end(), 10u);
}

TEST(SimDeterminism, AWalkingJumpingCrowdAgreesEveryTickFor1200Ticks) {
    const CrowdRun a = crowd(1200);
    const CrowdRun b = crowd(1200);
    ASSERT_EQ(a.hashes.size(), 1200u);
    ASSERT_EQ(b.hashes.size(), 1200u);
    for (std::size_t t = 0; t < a.hashes.size(); ++t) {
        ASSERT_EQ(a.hashes[t], b.hashes[t]) << "tick " << t + 1;
    }
    // The scenario really moves: the crowd jumps and walks a long way.
    EXPECT_GT(a.jumps, 100u);
    EXPECT_GT(a.landings, 100u);
    EXPECT_GT(a.travelled, 400.0f);
}

}  // namespace
}  // namespace veltrock::sim
