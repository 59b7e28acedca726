// Items: spawning, picking up and releasing, reach distance, the dropper, pushes and settling.
#include "sim/items.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sim/sim.h"
#include "sim/tests/avatar_steps.h"
#include "sim/tests/expect_vec.h"
#include "sim/tests/harness.h"

namespace veltrock::sim {
namespace {

using testing::empty_level;
using testing::expect_near;
using testing::Harness;
using testing::kDt;

// The tests rely on the items standing in sim.items in the order of these spawns, so spawn 0 is
// item 0.
Level with_items(std::vector<ItemSpawn> spawns) {
    Level level = empty_level();
    level.item_spawns = std::move(spawns);
    return level;
}

// For AtPoint the second vector is the direction of the item's axis and need not have unit length.
// AlongSegment spawns, written out in full further down, take two end points in the same two
// fields.
ItemSpawn fixed_at(ItemKind kind, Vec3 at, Vec3 dir = {0.0f, 1.0f, 0.0f}) {
    return {SpawnPlacement::AtPoint, kind, 1, at, dir};
}

// Takes an item into a climber's hands as the start option does.
void hand_over(Harness& h, std::uint64_t item, std::uint8_t climber) {
    // The link between item and climber has two sides: pick_up records the holder on the item, and
    // held_item records the item on the climber. Both are needed, or the two would disagree about
    // who holds what.
    h.sim().items[item].pick_up(h.sim(), climber);
    h.climber(climber).held_item = item;
}

// Straight down is opposite to the default axis +y, so the two directions leave the turning axis
// undefined; the result must still be the one fixed quaternion with z = 1 and w = 0. The lengths 3
// and 2 check that the direction is normalised.
TEST(ItemSpawn, DirectionStraightDownIsAHalfTurnAboutZ) {
    Sim sim{with_items({fixed_at(ItemKind::Pole, {0, 6, 0}, {0, -3, 0}),
                        fixed_at(ItemKind::Pole, {4, 6, 0}, {0, 2, 0})})};
    EXPECT_EQ(sim.physics.rotation(*sim.items[0].body), (Quat{0.0f, 0.0f, 1.0f, 0.0f}));
    EXPECT_EQ(sim.physics.rotation(*sim.items[1].body), Quat::identity());
}

// The ends lie 5 to either side of the centre, the one against the axis first: centre x = 1 gives
// -4 and 6. Once the pole is picked up there are no ends to report.
TEST(ItemPoleEnds, TenApartAlongTheAxis) {
    Sim sim{with_items(
        {fixed_at(ItemKind::Pole, {1, 6, 2}, {1, 0, 0}), fixed_at(ItemKind::Rope, {0, 1, 0})})};
    const auto ends = sim.items[0].pole_ends(sim);
    ASSERT_TRUE(ends);
    expect_near(ends->first, {-4.0f, 6.0f, 2.0f}, 1e-5f);
    expect_near(ends->second, {6.0f, 6.0f, 2.0f}, 1e-5f);
    sim.items[0].pick_up(sim, 0);
    EXPECT_FALSE(sim.items[0].pole_ends(sim));
}

struct ItemDistanceCase {
    Vec3 point;
    float expected;
};

// The distance goes to the nearest point of the segment, not to its endless line. From (8, 1, 4)
// that point is the tip (5, 1, 0), so the offsets 3 and 4 give 5.
class ItemDistanceTable : public ::testing::TestWithParam<ItemDistanceCase> {};

// A pole from (-5, 1, 0) to (5, 1, 0) and a coil at (0, 1, 10).
TEST_P(ItemDistanceTable, DistanceToThePoleSegment) {
    Sim sim{with_items({fixed_at(ItemKind::Pole, {0, 1, 0}, {1, 0, 0})})};
    EXPECT_NEAR(sim.items[0].distance_to(sim, GetParam().point), GetParam().expected, 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(, ItemDistanceTable,
                         ::testing::Values(ItemDistanceCase{{0, 1, 2}, 2.0f},  // beside the middle
                                           ItemDistanceCase{{3, 4, 0}, 3.0f},  // above, off centre
                                           ItemDistanceCase{{8, 1, 4}, 5.0f},  // beyond a tip
                                           ItemDistanceCase{{-5, 1, 0}, 0.0f}));  // on a tip

// The rim radius 0.34 is taken off the distance to the centre, and the result stops at 0: a point
// 0.1 from the centre gives 0 and not -0.24. A held item reports infinity, even at the spot where
// it lay, so no finite reach can include it.
TEST(ItemDistance, ACoilCountsFromItsRimAndAHeldItemIsOutOfReach) {
    Sim sim{with_items({fixed_at(ItemKind::Rope, {0, 1, 10})})};
    EXPECT_NEAR(sim.items[0].distance_to(sim, {0, 1, 13}), 3.0f - 0.34f, 1e-5f);
    EXPECT_EQ(sim.items[0].distance_to(sim, {0.1f, 1, 10}), 0.0f);
    sim.items[0].pick_up(sim, 3);
    EXPECT_EQ(sim.items[0].distance_to(sim, {0, 1, 10}), std::numeric_limits<float>::infinity());
}

// The arguments of release are position, axis and velocity. While dropped is set, the collider's
// filter leaves out group 2, which is what lets the coil pass through climbers. The collider must
// also be entered in collider_owners, so that a hit on it can be traced back to item 0.
TEST(ItemRelease, TheFormerHolderBecomesTheDropper) {
    Harness h(with_items({fixed_at(ItemKind::Rope, {5, 1, 5})}));
    h.add(2);
    hand_over(h, 0, 2);
    Item& item = h.sim().items[0];
    item.release(h.sim(), {5, 1, 5}, {0, 1, 0}, {1, 0, 0});
    EXPECT_FALSE(item.held);
    EXPECT_TRUE(item.dropped);
    EXPECT_EQ(item.dropper, 2);
    ASSERT_TRUE(item.body && item.collider);
    const PhysicsWorld& world = h.sim().physics;
    EXPECT_EQ(world.body_type(*item.body), BodyType::Dynamic);  // a fixed spawn is fixed no more
    EXPECT_EQ(world.linvel(*item.body), (Vec3{1, 0, 0}));
    EXPECT_EQ(world.groups(*item.collider),
              (InteractionGroups{Group::kG3, Group::kAll & ~Group::kG2}));
    const auto owner = h.sim().collider_owners.find(*item.collider);
    ASSERT_NE(owner, h.sim().collider_owners.end());
    EXPECT_EQ(owner->second, ColliderOwner::item(0));
}

// Releasing at the centre of mass starts the coil inside the climber, the case the filter exists
// for. The dropped state has no fixed duration here: it outlasts 60 ticks of overlap and ends
// after the climber has walked clear.
TEST(ItemDropper, AReleasedCoilPassesThroughItsDropperUntilItIsClear) {
    Harness h(with_items({fixed_at(ItemKind::Rope, {5, 1, 5})}));
    h.add(0);
    h.run(30);
    hand_over(h, 0, 0);
    const Vec3 centre = h.sim().physics.center_of_mass(h.climber(0).body);
    Item& item = h.sim().items[0];
    item.release(h.sim(), centre, {0, 1, 0}, {});
    h.run(60);
    // It fell through the climber and lies at its feet, still inside it.
    ASSERT_TRUE(item.body);
    EXPECT_NEAR(h.sim().physics.translation(*item.body).y, 0.07f, 0.03f);
    EXPECT_TRUE(item.dropped);
    // Lying inside the dropper does not count as being pushed by it.
    EXPECT_FALSE(item.pushed);
    // The climber walks away: the coil becomes solid for climbers again.
    h.script().during(0, h.sim().tick, h.sim().tick + 40).move(1.0f, 0.0f);
    h.run(40);
    EXPECT_FALSE(item.dropped);
    EXPECT_EQ(h.sim().physics.groups(*item.collider), (InteractionGroups{Group::kG3, Group::kAll}));
}

TEST(ItemDropper, AVanishedDropperReleasesTheFilterOnTheNextTick) {
    Harness h(with_items({fixed_at(ItemKind::Rope, {5, 1, 5})}));
    h.add(0);
    h.run(10);
    hand_over(h, 0, 0);
    Item& item = h.sim().items[0];
    item.release(h.sim(), h.sim().physics.center_of_mass(h.climber(0).body), {0, 1, 0}, {});
    // One tick with the climber still present shows that the filter holds, so its end below can be
    // put down to the removal.
    h.run(1);
    ASSERT_TRUE(item.dropped);
    // The climber's side of the link is cleared by hand, since the item has already been released
    // when the avatar is removed.
    h.climber(0).held_item.reset();
    h.sim().remove_avatar(0);
    h.run(1);
    EXPECT_FALSE(item.dropped);
}

TEST(ItemPush, AWalkingClimberShovesAPoleAStandingOneOnlyTouchesIt) {
    // A free pole lying across the climber's way.
    Harness h(with_items(
        {{SpawnPlacement::AlongSegment, ItemKind::Pole, 0, {1.2f, 0.07f, -5}, {1.2f, 0.07f, 5}}}));
    h.add(0);
    h.place(0, {0.0f, 0.0f, 0.0f});
    h.script().during(0, 0, 200).move(1.0f, 0.0f);
    // Walking until the first push brings the climber into contact with the pole; the direct
    // push_test calls below depend on that contact.
    ASSERT_TRUE(h.run_until([](const Sim& s) { return s.items[0].pushed; }, 120));
    Sim& sim = h.sim();
    Item& pole = sim.items[0];
    const BodyHandle body = *pole.body;
    const float m = 1.0f / sim.physics.inv_mass(body);
    ASSERT_GT(m, 0.9f);
    ASSERT_LT(m, 1.1f);

    // The pushes of one tick, measured alone: climber at 4 along x, pole still.
    const Avatar& a = h.climber(0);
    // The velocities are set by hand and push_test is called without a tick, so contact solving
    // and friction cannot change the result: 4 along x gives the pole 1.2 and no vertical speed.
    sim.physics.set_linvel(a.body, {4.0f, 0.0f, 0.0f}, Activation::Wake);
    sim.physics.set_linvel(body, {}, Activation::Wake);
    sim.physics.set_angvel(body, {}, Activation::Wake);
    ASSERT_TRUE(pole.push_test(sim, sim.avatars));
    EXPECT_NEAR(sim.physics.linvel(body).x, 1.2f, 1e-4f);
    EXPECT_EQ(sim.physics.linvel(body).y, 0.0f);

    // The climber's speed is now sqrt(0.09 + 0.04) = 0.36. The call still returns true but leaves
    // the pole at rest, so its result reports the touch and not that a push was given.
    sim.physics.set_linvel(a.body, {0.3f, 0.0f, 0.2f}, Activation::Wake);
    sim.physics.set_linvel(body, {}, Activation::Wake);
    EXPECT_TRUE(pole.push_test(sim, sim.avatars));
    EXPECT_EQ(sim.physics.linvel(body), Vec3{});
}

// The pole stands within the climber's reach and overlaps its side, yet pushed stays false because
// the item is fixed.
TEST(ItemPush, FixedItemsAreNotTested) {
    Harness h(with_items({fixed_at(ItemKind::Pole, {0.6f, 1, 0})}));  // through the climber's side
    h.add(0);
    h.place(0, {0.0f, 0.0f, 0.0f});
    h.run(5);
    EXPECT_FALSE(h.sim().items[0].pushed);
}

TEST(ItemSettle, ADroppedPoleSettlesAndSleeps) {
    Harness h(with_items({fixed_at(ItemKind::Pole, {5, 1, 5})}));
    h.add(0);
    h.run(10);
    hand_over(h, 0, 0);
    // Thrown down lying level, clear of the climber.
    const Vec3 c = h.sim().physics.center_of_mass(h.climber(0).body);
    Item& pole = h.sim().items[0];
    pole.release(h.sim(), c + Vec3{0.0f, 1.2f, 3.0f}, {1.0f, 0.0f, 0.1f}, {});
    h.climber(0).held_item.reset();
    const BodyHandle body = *pole.body;
    std::uint64_t asleep_at = 0;
    float settle_before_sleep = 0.0f;
    // The callback captures locals by reference, so they must outlive the run below. The settle
    // time is stored before the sleep check, which keeps the value seen on the very tick the body
    // falls asleep; later ticks return early, and 0 in asleep_at stands for not yet.
    h.on_tick([&](const Sim& s) {
        if (asleep_at != 0) return;
        settle_before_sleep = s.items[0].settle_time;
        if (s.physics.is_sleeping(body)) asleep_at = s.tick;
    });
    h.run(120);
    ASSERT_NE(asleep_at, 0u) << "the pole never went to sleep";
    EXPECT_GE(settle_before_sleep, 0.25f);
    const Vec3 p = h.sim().physics.translation(body);
    EXPECT_NEAR(p.y, 0.07f, 0.01f);
    // The pole's own y axis is its length, so a y part near 0 after rotation means that it lies
    // level.
    EXPECT_NEAR(h.sim().physics.rotation(body).rotate({0, 1, 0}).y, 0.0f, 0.01f);
    EXPECT_EQ(h.sim().physics.linvel(body), Vec3{});
    EXPECT_EQ(h.sim().physics.angvel(body), Vec3{});
    EXPECT_EQ(pole.settle_time, 0.0f);  // asleep: no longer counted
    EXPECT_FALSE(pole.dropped);
}

struct DampCase {
    Vec3 v;
    Vec3 expected;
};

class ItemDampTable : public ::testing::TestWithParam<DampCase> {};

TEST_P(ItemDampTable, SettlingDampsButNeverSlowsAFall) {
    Harness h(with_items(
        {{SpawnPlacement::AlongSegment, ItemKind::Pole, 0, {-5, 0.07f, 0}, {5, 0.07f, 0}}}));
    h.run(2);
    Item& pole = h.sim().items[0];
    PhysicsWorld& world = h.sim().physics;
    // A sleeping item has its settle_time cleared by update, so the body must be awake before the
    // damping can be seen.
    world.wake_up(*pole.body);
    world.set_linvel(*pole.body, GetParam().v, Activation::Wake);
    world.set_angvel(*pole.body, {}, Activation::Wake);
    pole.settle_time = 0.3f;
    pole.pushed = false;
    pole.update(h.sim(), kDt);
    const Vec3 v = world.linvel(*pole.body);
    EXPECT_FLOAT_EQ(v.x, GetParam().expected.x);
    EXPECT_FLOAT_EQ(v.y, GetParam().expected.y);
    EXPECT_FLOAT_EQ(v.z, GetParam().expected.z);
    EXPECT_FLOAT_EQ(pole.settle_time, 0.3f + kDt);
}

INSTANTIATE_TEST_SUITE_P(, ItemDampTable,
                         ::testing::Values(DampCase{{0.1f, -0.1f, 0.0f}, {0.08f, -0.1f, 0.0f}},
                                           DampCase{{0.1f, 0.1f, 0.05f}, {0.08f, 0.08f, 0.04f}},
                                           DampCase{{0.01f, 0.0f, 0.01f},
                                                    {0.0f, 0.0f, 0.0f}}));  // below 0.03: asleep

// Each of the three cases breaks one condition for settling. settle_time is put back to 0.3 every
// time, so the 0 that follows must come from that update and not from the case before.
TEST(ItemSettle, PushedOrMovingFastOrOffTheGroundDoesNotSettle) {
    Harness h(with_items(
        {{SpawnPlacement::AlongSegment, ItemKind::Pole, 0, {-5, 0.07f, 0}, {5, 0.07f, 0}}}));
    h.run(2);
    Item& pole = h.sim().items[0];
    PhysicsWorld& world = h.sim().physics;
    world.wake_up(*pole.body);
    pole.settle_time = 0.3f;
    pole.pushed = true;
    pole.update(h.sim(), kDt);
    EXPECT_EQ(pole.settle_time, 0.0f);

    pole.pushed = false;
    pole.settle_time = 0.3f;
    world.set_linvel(*pole.body, {0.0f, 0.0f, 0.0f}, Activation::Wake);
    // The centre is at rest, but 0.1 rad/s at 5 from the centre moves the tips at 0.5, so looking
    // at the linear velocity alone would miss this motion.
    world.set_angvel(*pole.body, {0.0f, 0.0f, 0.1f}, Activation::Wake);  // the tips move at 0.5
    pole.update(h.sim(), kDt);
    EXPECT_EQ(pole.settle_time, 0.0f);

    world.set_angvel(*pole.body, {}, Activation::Wake);
    world.set_translation(*pole.body, {0.0f, 1.0f, 0.0f},
                          Activation::Wake);  // 0.93 above the ground
    pole.settle_time = 0.3f;
    pole.update(h.sim(), kDt);
    EXPECT_EQ(pole.settle_time, 0.0f);
}

// One item is fixed and the other a free pole that is neither woken nor stepped here. In both
// cases update must clear the time it finds rather than add to it.
TEST(ItemSettle, FixedAndSleepingItemsKeepNoSettleTime) {
    Sim sim{with_items(
        {fixed_at(ItemKind::Rope, {0, 1, 0}),
         {SpawnPlacement::AlongSegment, ItemKind::Pole, 0, {-5, 0.07f, 3}, {5, 0.07f, 3}}})};
    for (Item& item : sim.items) {
        item.settle_time = 1.0f;
        item.update(sim, kDt);
        EXPECT_EQ(item.settle_time, 0.0f);
    }
}

}  // namespace
}  // namespace veltrock::sim
