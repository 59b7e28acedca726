// The mountain's tree of fixed pieces, prebuilt when the level is built, against Bullet's own
// move: both broadphases the same in every field, step by step, through the move and all of the
// incremental passes after it.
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

// Eight climbers' first steps at the spawn, as in the spawn benchmark. Bullet moves the level's
// pieces into its fixed set in the second step and re-optimises that tree in the next hundred,
// 1 347 passes a step; here those passes are made with their paths walked ahead, against
// Bullet's own.
TEST(MountainStaticTree, PrebuiltTreesAreBulletsTrees) {
    constexpr int kLastStep = 104;  // two past the last step of Bullet's passes
    const Level level = mountain_level();
    const std::map<std::uint8_t, TickInput> idle;
    const std::unique_ptr<Sim> built = spawn_eight(level, StaticTreeBuild::Prebuilt);
    const std::unique_ptr<Sim> reference = spawn_eight(level, StaticTreeBuild::LeftToBullet);
    ASSERT_EQ(prebuilt_state(*built), MountainPrebuilt::Waiting);
    ASSERT_EQ(prebuilt_state(*reference), MountainPrebuilt::None);
    ASSERT_GT(built->physics.internals().broadphase->m_sets[0].m_leaves, 100000);
    const SettlingBroadphase& broadphase = *built->physics.internals().broadphase;
    for (int step = 1; step <= kLastStep; ++step) {
        SCOPED_TRACE(step);
        built->step(idle);
        reference->step(idle);
        EXPECT_EQ(prebuilt_state(*built),
                  step < 2 ? MountainPrebuilt::Waiting : MountainPrebuilt::MovedIn);
        ASSERT_EQ(built->state_hash(), reference->state_hash());
        if (step <= 6 || step % 14 == 0 || step == kLastStep) {
            ASSERT_EQ(testing::broadphase_difference(built->physics, reference->physics), "");
        }
        if (step == 6) {
            // Only the climbers stay in the moving set; the fixed set is being re-optimised.
            EXPECT_EQ(broadphase.m_sets[0].m_leaves, 8);
            EXPECT_GT(broadphase.m_fixedleft, 0);
        }
    }
    EXPECT_EQ(broadphase.m_fixedleft, 0);
    EXPECT_GT(broadphase.m_sets[1].m_opath, 130000u);
}

}  // namespace
}  // namespace veltrock::sim
