// A settled world's tree of fixed pieces, prebuilt or left to Bullet's own move, and what
// happens when the level changes between settling and the move.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/rigid_body.h"
#include "sim/rigid_body_internal.h"
#include "sim/tests/broadphase_compare.h"

namespace veltrock::sim {
namespace {

constexpr float kSettleDt = 1.0f / 60.0f;
const Vec3 kSettleGravity{0.0f, -25.0f, 0.0f};

using SettledPrebuilt = SettlingBroadphase::Prebuilt;

enum class SettleChange : std::uint8_t {
    None,
    PieceAdded,
    PieceRemoved,
    SleepingBody,
    OnlyAStillBall
};

ColliderHandle settled_box(PhysicsWorld& w, Vec3 at, Vec3 half) {
    ColliderDesc d;
    d.shape = Shape::cuboid(half);
    d.translation = at;
    return w.insert_collider(d);
}

BodyHandle settled_ball(PhysicsWorld& w, Vec3 at, bool sleeping, float gravity_scale = 1.0f) {
    BodyDesc b;
    b.translation = at;
    b.sleeping = sleeping;
    b.gravity_scale = gravity_scale;
    const BodyHandle body = w.insert_body(b);
    ColliderDesc c;
    c.shape = Shape::ball(0.4f);
    w.insert_collider_with_parent(c, body);
    return body;
}

// A floor of 900 boxes of uneven heights and two slabs apart, settled, then changed, and balls
// dropped on the floor; or only a weightless ball hovering just clear of both slabs, so that no
// box in the broadphase changes before the move and its cleanup pass runs for the move alone.
PhysicsWorld settled_world(StaticTreeBuild build, SettleChange change,
                           std::vector<BodyHandle>* balls = nullptr) {
    PhysicsWorld w(kSettleGravity);
    std::vector<ColliderHandle> pieces;
    for (int i = 0; i < 30; ++i) {
        for (int k = 0; k < 30; ++k) {
            const float h = 0.2f + 0.05f * static_cast<float>((i * 7 + k * 3) % 5);
            pieces.push_back(settled_box(w, {1.2f * i, h, 1.2f * k}, {0.55f, h, 0.55f}));
        }
    }
    settled_box(w, {50.0f, 0.2f, 0.0f}, {0.5f, 0.2f, 0.5f});
    settled_box(w, {51.05f, 0.2f, 0.0f}, {0.5f, 0.2f, 0.5f});
    set_static_tree_build(build);
    w.settle_static_tree();
    set_static_tree_build(StaticTreeBuild::Prebuilt);
    if (change == SettleChange::PieceAdded) settled_box(w, {5.0f, 1.0f, 5.0f}, {0.5f, 0.5f, 0.5f});
    if (change == SettleChange::PieceRemoved) w.remove_collider(pieces[417]);
    if (change == SettleChange::SleepingBody) settled_ball(w, {20.0f, 3.0f, 20.0f}, true);
    if (change == SettleChange::OnlyAStillBall) {
        settled_ball(w, {50.525f, 0.81f, 0.0f}, false, 0.0f);
        return w;
    }
    for (int i = 0; i < 6; ++i) {
        const BodyHandle ball = settled_ball(w, {2.0f + 4.1f * i, 1.3f, 3.0f + 3.3f * i}, false);
        if (balls != nullptr) balls->push_back(ball);
    }
    return w;
}

struct SettleCase {
    const char* name;
    SettleChange change;
    SettledPrebuilt outcome;  // of the prebuilt tree, after Bullet's move
};

// Whether Bullet's move takes the prebuilt tree or makes its own, the broadphase is the same
// as with Bullet's own move, step by step.
TEST(StaticTree, PrebuiltOrNotTheBroadphaseIsBulletsOwn) {
    const SettleCase cases[] = {
        {"as settled", SettleChange::None, SettledPrebuilt::MovedIn},
        {"a piece added after settling", SettleChange::PieceAdded, SettledPrebuilt::Dropped},
        {"a piece removed after settling", SettleChange::PieceRemoved, SettledPrebuilt::Dropped},
        {"only a still ball", SettleChange::OnlyAStillBall, SettledPrebuilt::MovedIn},
        {"a body left asleep, moved with the pieces", SettleChange::SleepingBody,
         SettledPrebuilt::Dropped},
    };
    for (const SettleCase& c : cases) {
        SCOPED_TRACE(c.name);
        PhysicsWorld built = settled_world(StaticTreeBuild::Prebuilt, c.change);
        PhysicsWorld reference = settled_world(StaticTreeBuild::LeftToBullet, c.change);
        EXPECT_EQ(built.internals().broadphase->prebuilt(), SettledPrebuilt::Waiting);
        for (int step = 1; step <= 12; ++step) {
            SCOPED_TRACE(step);
            built.step(kSettleGravity, kSettleDt);
            reference.step(kSettleGravity, kSettleDt);
            ASSERT_EQ(testing::broadphase_difference(built, reference), "");
        }
        EXPECT_EQ(built.internals().broadphase->prebuilt(), c.outcome);
        EXPECT_GT(built.internals().broadphase->m_sets[1].m_leaves, 890);
        EXPECT_GE(built.internals().broadphase->getOverlappingPairCache()->getNumOverlappingPairs(),
                  2);
    }
}

// A ball put to sleep while Bullet's passes re-optimise the fixed set goes into that set two
// steps later, which restarts the passes' count; woken, it goes back to the moving set.
TEST(StaticTree, BodiesComingToRestDuringThePassesAreAsInBullets) {
    constexpr int kPieces = 902;
    std::vector<BodyHandle> built_balls, reference_balls;
    PhysicsWorld built = settled_world(StaticTreeBuild::Prebuilt, SettleChange::None, &built_balls);
    PhysicsWorld reference =
        settled_world(StaticTreeBuild::LeftToBullet, SettleChange::None, &reference_balls);
    const SettlingBroadphase& broadphase = *built.internals().broadphase;
    bool restarted = false;
    for (int step = 1; step <= 60; ++step) {
        SCOPED_TRACE(step);
        if (step == 20) {
            EXPECT_GT(broadphase.m_fixedleft, 0);
            built.sleep(built_balls[2]);
            reference.sleep(reference_balls[2]);
        }
        if (step == 40) {
            built.wake_up(built_balls[2]);
            reference.wake_up(reference_balls[2]);
        }
        built.step(kSettleGravity, kSettleDt);
        reference.step(kSettleGravity, kSettleDt);
        ASSERT_EQ(testing::broadphase_difference(built, reference), "");
        restarted = restarted || (broadphase.m_sets[1].m_leaves == kPieces + 1 &&
                                  broadphase.m_fixedleft == kPieces + 1);
    }
    EXPECT_TRUE(restarted);
    EXPECT_EQ(broadphase.m_sets[1].m_leaves, kPieces);
}

}  // namespace
}  // namespace veltrock::sim
