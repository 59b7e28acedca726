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
