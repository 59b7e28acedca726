// The mountain's tree of fixed pieces, prebuilt when the level is built, against Bullet's own
// move and the full rebuild after it: both broadphases the same in every field, step by step.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>

#include "sim/mountain.h"
#include "sim/rigid_body_internal.h"
#include "sim/sim.h"
#include "sim/tests/broadphase_compare.h"

namespace veltrock::sim {
namespace {

using MountainPrebuilt = SettlingBroadphase::Prebuilt;

std::unique_ptr<Sim> spawn_eight(const Level& level, StaticTreeBuild build) {
    set_static_tree_build(build);
    auto sim = std::make_unique<Sim>(level);
    set_static_tree_build(StaticTreeBuild::Prebuilt);
    for (std::uint8_t id = 0; id < 8; ++id) sim->add_avatar(id);
    return sim;
}

MountainPrebuilt prebuilt_state(const Sim& sim) {
    return sim.physics.internals().broadphase->prebuilt();
}

struct MountainTreeCase {
    const char* name;
    StaticTreeBuild build, reference;
};

// Eight climbers' first steps at the spawn, as in the spawn benchmark. Bullet moves the level's
// pieces into its fixed set in the second step.
TEST(MountainStaticTree, PrebuiltTreesAreBulletsTrees) {
    const MountainTreeCase cases[] = {
        {"the moved tree, then Bullet's passes", StaticTreeBuild::PrebuiltLeftToBullet,
         StaticTreeBuild::LeftToBullet},
        {"the optimised tree after the move", StaticTreeBuild::Prebuilt,
         StaticTreeBuild::RebuiltAfterMove},
    };
    const Level level = mountain_level();
    const std::map<std::uint8_t, TickInput> idle;
    for (const MountainTreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Sim> built = spawn_eight(level, c.build);
        const std::unique_ptr<Sim> reference = spawn_eight(level, c.reference);
        ASSERT_EQ(prebuilt_state(*built), MountainPrebuilt::Waiting);
        ASSERT_GT(built->physics.internals().broadphase->m_sets[0].m_leaves, 100000);
        for (int step = 1; step <= 4; ++step) {
            SCOPED_TRACE(step);
            built->step(idle);
            reference->step(idle);
            EXPECT_EQ(prebuilt_state(*built),
                      step < 2 ? MountainPrebuilt::Waiting : MountainPrebuilt::Finished);
            ASSERT_EQ(testing::broadphase_difference(built->physics, reference->physics), "");
            EXPECT_EQ(built->state_hash(), reference->state_hash());
        }
        // Only the climbers stay in the moving set.
        EXPECT_EQ(built->physics.internals().broadphase->m_sets[0].m_leaves, 8);
    }
}

}  // namespace
}  // namespace veltrock::sim
