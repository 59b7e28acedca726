// Items in hand: picking up, dropping, the held pole, the hook swing and the throw, and where
// the hands are.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/sim.h"
#include "sim/tests/avatar_steps.h"
#include "sim/tests/harness.h"

namespace veltrock::sim {
namespace {

using testing::empty_level;
using testing::Harness;
using testing::kDt;
using testing::pitch_units;
using testing::playground_with_ropes;
using testing::update_once;
using testing::with_buttons;

// Puts a climber among loose items or gives it its own rope item, feeds it buttons, and checks the
// climber, its events, the items and the ropes that result. Some tests make single updates on
// fields written by hand; others script button spans over many ticks to time a swing. An item in
// hand links two records, the climber's held_item index and the item's held flag, and they must be
// read together. A throw turns the held item into a gripped rope, while the pole tests call the
// lowering step directly, without physics ticks.
ItemSpawn fixed_item(ItemKind kind, Vec3 at, Vec3 axis = {0.0f, 1.0f, 0.0f}) {
    return {SpawnPlacement::AtPoint, kind, 1, at, axis};
}

// A climber with its feet at the origin (centre at (0, 0.85, 0)) among the given items.
Harness among(std::vector<ItemSpawn> items) {
    // The items go into the level before the harness is built, and their order in the list is
    // their index in sim.items, which the tests below use.
    Level level = empty_level();
    level.item_spawns = std::move(items);
    Harness h(std::move(level));
    h.add(0);
    h.place(0, {0.0f, 0.0f, 0.0f});
    return h;
}

// A climber on the ground holding its own rope item.
Harness holding_a_rope() {
    Harness h(playground_with_ropes());
    h.add(0);
    // Half a second of ticks, so the climber has come to rest and carries its rope item before a
    // test notes the tick.
    h.run(30);
    return h;
}

// ---- picking up and dropping ----

TEST(AvatarPickUp, APoleReachesFartherThanARope) {
    // The pole's centre is 4.15 above the climber's, about 4.84 away in a straight line. It is
    // still picked up because distance is measured to the nearest point of its length, here 2.5
    // sideways.
    Harness pole = among({fixed_item(ItemKind::Pole, {2.5f, 5.0f, 0.0f})});
    update_once(pole, 0, with_buttons(Buttons::USE));
    EXPECT_EQ(pole.climber(0).held_item, std::optional<std::uint64_t>{0});
    EXPECT_TRUE(pole.sim().items[0].held);
    EXPECT_FALSE(pole.sim().items[0].body.has_value());
    ASSERT_EQ(pole.climber(0).events.size(), 1u);
    EXPECT_EQ(pole.climber(0).events[0], AvatarEvent::picked_up(ItemKind::Pole, 0));

    // The coil's surface 2.5 from the centre: out of reach.
    Harness rope = among({fixed_item(ItemKind::Rope, {0.0f, 0.85f, 2.84f})});
    update_once(rope, 0, with_buttons(Buttons::USE));
    EXPECT_FALSE(rope.climber(0).held_item.has_value());
    EXPECT_TRUE(rope.climber(0).events.empty());
}

TEST(AvatarPickUp, OfEqualDistancesTheLowerIndexWins) {
    // The first rope is 2.66 away by its surface and out of reach, so index 0 cannot win by
    // default. The other two are both 1 away (1.34 less the coil's 0.34), which leaves the tie
    // between indices 1 and 2.
    Harness h = among({fixed_item(ItemKind::Rope, {3.0f, 0.85f, 0.0f}),
                       fixed_item(ItemKind::Rope, {1.34f, 0.85f, 0.0f}),
                       fixed_item(ItemKind::Rope, {-1.34f, 0.85f, 0.0f})});
    update_once(h, 0, with_buttons(Buttons::USE));
    EXPECT_EQ(h.climber(0).held_item, std::optional<std::uint64_t>{1});
}

TEST(AvatarPickUp, ARopeInReachWinsOnlyWhenStrictlyNearer) {
    Harness h = among({fixed_item(ItemKind::Rope, {1.34f, 0.85f, 0.0f})});  // 1 away
    Avatar& a = h.climber(0);
    const Vec3 c = h.sim().physics.center_of_mass(a.body);
    // The tie has to be exact, so the item's own measured distance is used for the rope point
    // rather than a written 1.0, which rounding could miss.
    const float d = h.sim().items[0].distance_to(h.sim(), c);
    // Written by hand because this field is normally the result of the search after physics. The
    // level holds no rope with id 5; the test looks only at the choice between the two.
    a.rope_in_reach = RopeInReach{5, 1.0f, c + Vec3{0.0f, 0.0f, d}, RopeReachKind::Take};
    update_once(h, 0, with_buttons(Buttons::USE));
    EXPECT_EQ(h.climber(0).held_item, std::optional<std::uint64_t>{0}) << "a tie picks the item";

    Harness g = among({fixed_item(ItemKind::Rope, {1.34f, 0.85f, 0.0f})});
    // The rope point is 0.9 from the centre against 1 for the item, so the item must stay where it
    // is.
    g.climber(0).rope_in_reach = RopeInReach{5, 1.0f, {0.0f, 0.85f, 0.9f}, RopeReachKind::Take};
    update_once(g, 0, with_buttons(Buttons::USE));
    EXPECT_FALSE(g.climber(0).held_item.has_value()) << "the nearer rope is taken instead";
    EXPECT_FALSE(g.sim().items[0].held);
}

TEST(AvatarDropItem, APoleLeavesStandingBesideTheClimber) {
    Harness h = among({fixed_item(ItemKind::Pole, {1.0f, 5.0f, 0.0f})});
    update_once(h, 0, with_buttons(Buttons::USE));
    Avatar& a = h.climber(0);
    ASSERT_TRUE(a.held_item.has_value());
    // An angle off the axes, so that swapped or wrongly signed sines and cosines would show in the
    // position below.
    a.facing = 0.5f;
    // The use button while holding does nothing; the drop button in the same tick still drops.
    update_once(h, 0, with_buttons(Buttons::USE | Buttons::DROP));
    EXPECT_FALSE(a.held_item.has_value());
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0], AvatarEvent::dropped(0));
    const Item& pole = h.sim().items[0];
    EXPECT_FALSE(pole.held);
    ASSERT_TRUE(pole.body.has_value());
    EXPECT_TRUE(pole.dropped);
    EXPECT_EQ(pole.dropper, 0);
    const Vec3 c = h.sim().physics.center_of_mass(a.body);
    const Vec3 at = h.sim().physics.translation(*pole.body);
    // Facing f points along (sin f, cos f), so (cos f, -sin f) is at right angles to it. At 0.5
    // the pole's centre lands 0.702 along x and -0.384 along z from the climber's centre, 0.8 to
    // the side.
    EXPECT_NEAR(at.x, c.x + 0.8f * std::cos(0.5f), 1e-5f);
    EXPECT_NEAR(at.y, c.y + 3.3f, 1e-5f);
    EXPECT_NEAR(at.z, c.z - 0.8f * std::sin(0.5f), 1e-5f);
    const Vec3 axis = h.sim().physics.rotation(*pole.body).rotate({0.0f, 1.0f, 0.0f});
    // 1.0225 is 1 + 0.15 squared, the squared length of (0.15, 1, 0), so the axis leans about
    // 0.148 along the world's x. A lean turned with the facing would give about 0.130 here.
    EXPECT_NEAR(axis.x, 0.15f / std::sqrt(1.0225f), 1e-5f);
}

TEST(AvatarDropItem, ARopeItemLeavesInFront) {
    Harness h = among({fixed_item(ItemKind::Rope, {1.0f, 0.85f, 0.0f})});
    update_once(h, 0, with_buttons(Buttons::USE));
    Avatar& a = h.climber(0);
    // Facing 0 is +z, so the 0.7 in front appears in z alone.
    a.facing = 0.0f;
    update_once(h, 0, with_buttons(Buttons::DROP));
    const Item& rope = h.sim().items[0];
    ASSERT_TRUE(rope.body.has_value());
    const Vec3 c = h.sim().physics.center_of_mass(a.body);
    const Vec3 at = h.sim().physics.translation(*rope.body);
    EXPECT_NEAR(at.z, c.z + 0.7f, 1e-5f);
    EXPECT_NEAR(at.y, c.y, 1e-5f);
}

// ---- the hook swing and the throw ----

TEST(AvatarHookSwing, HeldTwoSecondsItReachesFullChargeAndThrowsOnRelease) {
    Harness h = holding_a_rope();
    const std::uint64_t t0 = h.sim().tick;
    h.script().during(0, 0, t0 + 400).hold(Buttons::HOOK_MODE);
    // The end of a span is exclusive: the button is down from t0 to t0 + 119, and t0 + 120 is the
    // first tick without it.
    h.script().during(0, t0, t0 + 120).hold(Buttons::THROW);
    h.run_until(t0 + 119);
    const Avatar& a = h.climber(0);
    ASSERT_TRUE(a.hook_swing.has_value());
    // Charge is 0.1 + 0.9 * time / 1.2, capped at 1. It is full after 1.2 s and stays there, so
    // exact equality holds near two seconds.
    EXPECT_EQ(a.hook_swing->charge, 1.0f);
    EXPECT_TRUE(h.sim().ropes.empty()) << "still swinging while the button is held";
    ASSERT_EQ(h.count(0, AvatarEventKind::HookSwingStarted), 1u);
    EXPECT_EQ(h.events(0, AvatarEventKind::HookSwingStarted)[0].tick, t0);
    h.run(2);
    const auto thrown = h.events(0, AvatarEventKind::Thrown);
    ASSERT_EQ(thrown.size(), 1u);
    // The throw belongs to the tick that first sees the button up, not to the last one that saw it
    // down.
    EXPECT_EQ(thrown[0].tick, t0 + 120);
    EXPECT_EQ(thrown[0].event.value, 1.0f);
    EXPECT_EQ(h.sim().ropes.size(), 1u);
    EXPECT_FALSE(h.climber(0).hook_swing.has_value());
}

TEST(AvatarHookSwing, ATapSwingsOnUntilAQuarterSecond) {
    Harness h = holding_a_rope();
    const std::uint64_t t0 = h.sim().tick;
    h.script().during(0, 0, t0 + 100).hold(Buttons::HOOK_MODE);
    h.script().during(0, t0, t0 + 6).hold(Buttons::THROW);  // released after 0.1 s
    // Well past the earliest throw, with hook mode held throughout, so nothing but the minimum
    // swing time delays the release.
    h.run(60);
    // The swing time grows by dt from its first tick; the throw comes once it reaches 0.25.
    float time = 0.0f;
    std::uint64_t updates = 0;
    // Repeats the swing's own additions instead of assuming 15 ticks, since 1/60 is not exact in
    // binary and the charge below is compared for exact equality.
    while (!(time >= 0.25f)) {
        time += kDt;
        ++updates;
    }
    // At 0.25 s this is 0.9 * 0.25 / 1.2 + 0.1 = 0.2875. The order of operations matters for the
    // exact comparison.
    const float charge = std::fmin(0.9f * time / 1.2f + 0.1f, 1.0f);
    const auto thrown = h.events(0, AvatarEventKind::Thrown);
    ASSERT_EQ(thrown.size(), 1u);
    // The first addition happens in tick t0 itself, so 15 updates end in tick t0 + 14.
    EXPECT_EQ(thrown[0].tick, t0 + updates - 1);
    EXPECT_EQ(thrown[0].event.value, charge);
    EXPECT_NEAR(thrown[0].event.value, 0.2875f, 1e-6f);
}

TEST(AvatarHookSwing, TheDropButtonStopsTheSwing) {
    Harness h = holding_a_rope();
    const std::uint64_t t0 = h.sim().tick;
    h.script().during(0, 0, t0 + 100).hold(Buttons::HOOK_MODE);
    h.script().during(0, t0, t0 + 60).hold(Buttons::THROW);
    // One tick of the drop button while the throw button stays down for another 39 ticks. The
    // stopped swing must neither start again from the held button nor throw when it comes up at t0
    // + 60.
    h.script().at(0, t0 + 20).hold(Buttons::DROP);
    h.run(70);
    EXPECT_EQ(h.count(0, AvatarEventKind::HookSwingStopped), 1u);
    EXPECT_EQ(h.count(0, AvatarEventKind::Dropped), 0u) << "the drop only stops the swing";
    EXPECT_EQ(h.count(0, AvatarEventKind::Thrown), 0u);
    EXPECT_TRUE(h.climber(0).held_item.has_value());
    EXPECT_FALSE(h.climber(0).hook_swing.has_value());
}

TEST(AvatarHookSwing, LeavingHookModeEndsTheSwing) {
    Harness h = holding_a_rope();
    const std::uint64_t t0 = h.sim().tick;
    // Hook mode ends after five ticks with the throw button still down, so the mode alone is what
    // ends the swing.
    h.script().during(0, 0, t0 + 5).hold(Buttons::HOOK_MODE);
    h.script().during(0, t0, t0 + 60).hold(Buttons::THROW);
    h.run(10);
    EXPECT_FALSE(h.climber(0).hook_swing.has_value());
    EXPECT_FALSE(h.climber(0).hook_mode);
    // Runs past the button's release at t0 + 60; a swing that was merely hidden would throw then.
    h.run(60);
    EXPECT_TRUE(h.sim().ropes.empty());
}

TEST(AvatarHookSwing, ThePrimaryButtonSwingsTheHookInHookMode) {
    Harness h = holding_a_rope();
    const std::uint64_t t0 = h.sim().tick;
    h.script().during(0, 0, t0 + 60).hold(Buttons::HOOK_MODE);
    // A press lasting a single tick is enough: the swing carries on to its minimum of a quarter
    // second and throws within the 40 ticks.
    h.script().at(0, t0).hold(Buttons::PRIMARY | Buttons::PRIMARY_PRESSED);
    h.run(40);
    EXPECT_EQ(h.count(0, AvatarEventKind::HookSwingStarted), 1u);
    EXPECT_EQ(h.count(0, AvatarEventKind::Thrown), 1u);
}

// A throw out of the swing's last tick, read straight after the update.
const Rope& throw_with_pitch(Harness& h, float pitch) {
    Avatar& a = h.climber(0);
    // The first value is the time swung so far. At 0.3 s it is past the minimum of 0.25, so one
    // update without the throw button releases the rope.
    a.hook_swing = HookSwing{0.3f, 0.0f, 0.1f};
    a.throw_down = false;
    TickInput in = with_buttons(Buttons::HOOK_MODE);
    in.pitch = pitch_units(pitch);
    in.yaw = testing::yaw_units(1.0f);
    update_once(h, 0, in);
    // back() relies on the update having thrown. The reference points into the sim's list of
    // ropes, so read it before ropes are added or removed.
    return h.sim().ropes.back();
}

struct ElevationCase {
    float pitch;
    float elevation;
};

class AvatarThrowElevation : public ::testing::TestWithParam<ElevationCase> {};

TEST_P(AvatarThrowElevation, IsClampedBetweenPointTwelveAndOnePointThreeFive) {
    Harness h = holding_a_rope();
    // Read before the throw, because the rope takes on the climber's horizontal velocity, which
    // has to be subtracted to leave the throw itself.
    const Vec3 v0 = h.velocity(0);
    const Rope& r = throw_with_pitch(h, GetParam().pitch);
    // A node stores its previous position instead of a velocity, so the movement over one tick
    // divided by the tick's length gives its speed.
    const Vec3 v = (r.nodes[0].pos - r.nodes[0].prev) / kTickSeconds - Vec3{v0.x, 0.0f, v0.z};
    const float horizontal = std::sqrt(v.x * v.x + v.z * v.z);
    EXPECT_NEAR(std::atan2(v.y, horizontal), GetParam().elevation, 1e-4f);
    // Along the look yaw: (-sin y, -cos y).
    EXPECT_NEAR(v.x / horizontal, -std::sin(1.0f), 1e-4f);
    EXPECT_NEAR(v.z / horizontal, -std::cos(1.0f), 1e-4f);
    // With one more tick the time is 0.3167 s, the charge 0.3375 and the speed 9 + 24 * 0.3375 =
    // 17.1.
    const float charge = std::fmin(0.9f * (0.3f + kDt) / 1.2f + 0.1f, 1.0f);
    EXPECT_NEAR(v.length(), 9.0f + 24.0f * charge, 1e-3f);
}

// Looking down is positive and lowers the throw. The middle cases fit 0.55 - 1.2 * pitch: 0.55 at
// 0 and 0.25 at 0.25. At 3 and -3 the same line would give -3.05 and 4.15, so the limits apply.
INSTANTIATE_TEST_SUITE_P(Pitches, AvatarThrowElevation,
                         ::testing::Values(ElevationCase{3.0f, 0.12f}, ElevationCase{-3.0f, 1.35f},
                                           ElevationCase{0.0f, 0.55f},
                                           ElevationCase{0.25f, 0.25f}));

TEST(AvatarThrow, TheThrowerGripsTheNewRopesHandEnd) {
    Harness h = holding_a_rope();
    Avatar& a = h.climber(0);
    // Kept before the throw, which clears held_item.
    const std::uint64_t item = *a.held_item;
    // A start other than 0 tells the rope's id apart from its place in the list, which is 0.
    h.sim().next_rope_id = 5;
    const Rope& r = throw_with_pitch(h, 0.0f);
    EXPECT_EQ(r.id, 5u);
    EXPECT_EQ(r.item, item);
    EXPECT_EQ(r.owner, 0);
    EXPECT_EQ(h.sim().next_rope_id, 6u);
    EXPECT_EQ(h.sim().items[item].rope, std::optional<std::uint64_t>{5});
    EXPECT_TRUE(h.sim().items[item].held) << "a thrown rope item stays in the hands";
    EXPECT_FALSE(a.held_item.has_value());
    ASSERT_TRUE(a.rope_grip.has_value());
    EXPECT_EQ(a.rope_grip->rope, 5u);
    EXPECT_EQ(a.rope_grip->climb_dir, -1.0f);
    EXPECT_FALSE(a.rope_grip->climbing);
    // Yaw y looks along (-sin y, -cos y) while facing f points along (sin f, cos f), so the same
    // direction differs by half a turn.
    EXPECT_NEAR(a.facing, 1.0f + pm::kPi, 1e-4f);
    ASSERT_FALSE(a.events.empty());
    EXPECT_EQ(a.events.back().kind, AvatarEventKind::Thrown);

    // The head leaves a raised hand in front; the chain runs from it back to the hand.
    const Vec3 hand = a.hand_position(h.sim());
    // Nodes lie 0.5 apart, with the count rounded and at least one segment. A head 1.2 from the
    // hand would give round(2.4) = 2 segments and three nodes.
    const float count = std::round((hand - r.nodes[0].pos).length() / 0.5f);
    EXPECT_EQ(static_cast<float>(r.nodes.size() - 1), std::fmax(count, 1.0f));
    EXPECT_EQ(r.holders.at(0), 0.5f * static_cast<float>(r.nodes.size() - 1));
    // The rope out and the coil in hand add up to 40: with two segments out, 1 is held at and 39
    // stays coiled.
    EXPECT_EQ(r.coiled, 40.0f - r.holders.at(0));
    EXPECT_TRUE(r.paying_out);
}

TEST(AvatarThrow, WithoutAHeldItemNothingHappens) {
    Harness h(empty_level());
    h.add(0);
    Sim& sim = h.sim();
    h.climber(0).throw_rope(1.0f, sim, sim.items, sim.ropes, sim.next_rope_id);
    EXPECT_TRUE(sim.ropes.empty());
    // The counter is passed in to be advanced, so a throw that does nothing must not use up an id.
    EXPECT_EQ(sim.next_rope_id, 0u);
    EXPECT_FALSE(h.climber(0).rope_grip.has_value());
}

// ---- the held pole ----

struct PoleRun {
    Harness h = among({fixed_item(ItemKind::Pole, {1.0f, 5.0f, 0.0f})});
    // The context gets these in place of the sim's ropes and counter, so a lowering step leaves
    // the sim's own untouched.
    std::vector<Rope> ropes;
    std::uint64_t next_rope_id = 0;
    TickInput input;

    PoleRun() {
        update_once(h, 0, with_buttons(Buttons::USE));
        h.climber(0).facing = 0.0f;
    }
    // One lowering step at a velocity along +z, the facing direction.
    bool lower(float speed, bool grounded, float move) {
        Avatar& a = h.climber(0);
        // No physics runs between steps, so the ground state is whatever the caller says.
        a.grounded = grounded;
        Avatar::UpdateContext ctx{input,        kDt,    h.sim().items,           ropes,
                                  next_rope_id, Quat{}, Vec3{0.0f, 0.0f, speed}, Vec3{}};
        ctx.move_len = move;
        return a.lower_pole(h.sim(), ctx);
    }
};

TEST(AvatarPole, RunningOnTheGroundLowersThePoleHalfWayInAboutAnEighthOfASecond) {
    PoleRun run;
    int ticks = 0;
    // Each step closes a fixed share of the gap to 1: after 7 ticks the value is 0.487, after 8 it
    // is 0.533. The limit of 60 stops the loop if the pole never comes down.
    while (run.h.climber(0).pole_lowering <= 0.5f && ticks < 60) {
        run.lower(3.0f, true, 1.0f);
        ++ticks;
    }
    // 0.175 s x ln 2 = 0.121 s: the eighth tick.
    EXPECT_EQ(ticks, 8);
    EXPECT_NEAR(run.h.climber(0).pole_lowering, 1.0f - std::exp(-8.0f * kDt / 0.175f), 1e-5f);
}

struct SinkCase {
    float speed;
    bool grounded;
    float move;
};

class AvatarPoleSinks : public ::testing::TestWithParam<SinkCase> {};

TEST_P(AvatarPoleSinks, WhenSlowStillOrAirborne) {
    PoleRun run;
    run.h.climber(0).pole_lowering = 0.8f;
    run.lower(GetParam().speed, GetParam().grounded, GetParam().move);
    // One tick keeps exp(-0.0952), about 0.909, of the value: 0.8 becomes 0.727.
    EXPECT_NEAR(run.h.climber(0).pole_lowering, 0.8f * std::exp(-kDt / 0.175f), 1e-5f);
}

// Compared with the run that lowers the pole (3, grounded, 1), each case changes one value, so any
// single missing condition is enough to make it sink.
INSTANTIATE_TEST_SUITE_P(Cases, AvatarPoleSinks,
                         ::testing::Values(SinkCase{2.4f, true, 1.0f}, SinkCase{3.0f, false, 1.0f},
                                           SinkCase{3.0f, true, 0.05f}));

TEST(AvatarPole, TheCooldownHoldsThePoleUpUntilAQuarterSecondOnTheGround) {
    PoleRun run;
    Avatar& a = run.h.climber(0);
    a.pole_cooldown = true;
    a.pole_lowering = 0.7f;
    a.ground_time = 0.2f;
    run.lower(3.0f, true, 1.0f);
    EXPECT_TRUE(a.pole_cooldown);
    // With 0.06 s in place of 0.175 s the pole drops from 0.7 to about 0.53 in one tick, even
    // though the climber runs on the ground.
    EXPECT_NEAR(a.pole_lowering, 0.7f * std::exp(-kDt / 0.06f), 1e-5f) << "sinks fast";
    a.ground_time = 0.26f;
    run.lower(3.0f, true, 1.0f);
    EXPECT_FALSE(a.pole_cooldown);
}

TEST(AvatarPole, APrimaryPressWithThePoleLoweredPastHalfWayTriesToPlantIt) {
    PoleRun run;
    Avatar& a = run.h.climber(0);
    a.pole_lowering = 0.4f;
    update_once(run.h, 0, with_buttons(Buttons::PRIMARY | Buttons::PRIMARY_PRESSED));
    EXPECT_TRUE(a.events.empty()) << "not lowered far enough";
    // Without movement the pole sinks a little in the updates that follow. At the usual rate 0.9
    // becomes about 0.82 and then 0.74, still past the half way a press needs.
    a.pole_lowering = 0.9f;
    update_once(run.h, 0, {});
    update_once(run.h, 0, with_buttons(Buttons::PRIMARY | Buttons::PRIMARY_PRESSED));
    ASSERT_EQ(a.events.size(), 1u);
    // Either event shows that the press was taken as a try; whether the tip finds something to
    // stand on is not the point here.
    EXPECT_TRUE(a.events[0].kind == AvatarEventKind::PolePlanted ||
                a.events[0].kind == AvatarEventKind::NothingToPlantOn);
}

TEST(AvatarTrunkStart, APrimaryPressWithTheRopeItemBesideATrunkStartsTheClimb) {
    Harness h = holding_a_rope();
    // Beside the playground's column at (-14, -7) of radius 0.9.
    h.place(0, {-14.0f - 1.6f, 0.0f, -7.0f}, pm::kPi / 2.0f);
    // The climber stands 1.6 from the column's axis and faces +x, towards it, as half of pi points
    // along (1, 0).
    update_once(h, 0, with_buttons(Buttons::PRIMARY | Buttons::PRIMARY_PRESSED));
    const Avatar& a = h.climber(0);
    EXPECT_TRUE(a.trunk.active());
    EXPECT_EQ(a.trunk.column, 0u);
    ASSERT_FALSE(a.events.empty());
    EXPECT_EQ(a.events.back().kind, AvatarEventKind::TrunkClimbStarted);
    EXPECT_TRUE(a.held_item.has_value()) << "the rope item stays in the hands";

    // In hook mode the same press swings the hook instead.
    Harness g = holding_a_rope();
    g.place(0, {-14.0f - 1.6f, 0.0f, -7.0f}, pm::kPi / 2.0f);
    update_once(g, 0,
                with_buttons(Buttons::HOOK_MODE | Buttons::PRIMARY | Buttons::PRIMARY_PRESSED));
    EXPECT_FALSE(g.climber(0).trunk.active());
    EXPECT_TRUE(g.climber(0).hook_swing.has_value());
}

TEST(AvatarDropItem, TheDropButtonEndsATrunkClimb) {
    Harness h = holding_a_rope();
    h.place(0, {-14.0f - 1.6f, 0.0f, -7.0f}, pm::kPi / 2.0f);
    update_once(h, 0, with_buttons(Buttons::PRIMARY | Buttons::PRIMARY_PRESSED));
    Avatar& a = h.climber(0);
    ASSERT_TRUE(a.trunk.active());
    // Unlike the hook swing, where the drop button only stops the swing, one press here both lets
    // go of the trunk and drops the item, in that order.
    update_once(h, 0, with_buttons(Buttons::DROP));
    EXPECT_FALSE(a.trunk.active());
    // Normal gravity must be back once the climb ends, or the climber would not fall as before.
    EXPECT_EQ(h.sim().physics.gravity_scale(a.body), 1.0f);
    ASSERT_GE(a.events.size(), 2u);
    EXPECT_EQ(a.events[0].kind, AvatarEventKind::GripReleased);
    // The climber's own rope item is the last one in the level, hence the index.
    EXPECT_EQ(a.events[1], AvatarEvent::dropped(h.sim().items.size() - 1)) << "and the rope item";
    EXPECT_FALSE(a.held_item.has_value());
}

// ---- the hands ----

TEST(AvatarHands, PlainHandsAreInFrontOfAndAboveTheCentre) {
    Harness h(empty_level());
    h.add(0);
    // Away from the origin, so that an offset returned without the centre added would fail.
    h.place(0, {1.0f, 2.0f, 3.0f});
    const Avatar& a = h.climber(0);
    const Vec3 c = h.sim().physics.center_of_mass(a.body);
    const Vec3 hand = a.hand_position(h.sim());
    EXPECT_NEAR(hand.x, c.x, 1e-6f);
    EXPECT_NEAR(hand.y, c.y + 0.25f, 1e-6f);
    EXPECT_NEAR(hand.z, c.z + 0.35f, 1e-6f);
}

// A pose is chosen by whether climbing is set and by which optional values are present. An empty
// hang is not the same as 0: without it the hands are overhead at 0.95, with 0 they are low and
// 1.15 in front.
struct GripPoseCase {
    bool climbing;
    std::optional<float> hang;
    std::optional<float> blend;
    float brace;
    Vec3 offset;  // from the centre, the body facing +z
};

class AvatarGripHands : public ::testing::TestWithParam<GripPoseCase> {};

TEST_P(AvatarGripHands, FollowTheGripPose) {
    Harness h(empty_level());
    h.add(0);
    h.place(0, {0.0f, 5.0f, 0.0f});
    Avatar& a = h.climber(0);
    RopeGrip grip;
    grip.climbing = GetParam().climbing;
    grip.hang = GetParam().hang;
    // A blend mixes the end-holding and hanging poses. Half way between (0.25, 0.35) and (0.95, 0)
    // in height and reach is (0.6, 0.175), as in the last case.
    grip.climb_blend = GetParam().blend;
    grip.brace = GetParam().brace;
    a.rope_grip = grip;
    const Vec3 c = h.sim().physics.center_of_mass(a.body);
    const Vec3 d = a.hand_position(h.sim()) - c;
    EXPECT_NEAR(d.x, GetParam().offset.x, 1e-5f);
    EXPECT_NEAR(d.y, GetParam().offset.y, 1e-5f);
    EXPECT_NEAR(d.z, GetParam().offset.z, 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(
    Poses, AvatarGripHands,
    ::testing::Values(
        GripPoseCase{false, {}, {}, 0.0f, {0.0f, 0.25f, 0.35f}},      // holding the end
        GripPoseCase{true, {}, {}, 0.0f, {0.0f, 0.95f, 0.0f}},        // hanging, hands up
        GripPoseCase{true, 0.0f, {}, 0.0f, {0.0f, -0.55f, 1.15f}},    // hands low in front
        GripPoseCase{true, 1.0f, {}, 1.0f, {0.0f, 0.2f, 0.3f}},       // braced against a wall
        GripPoseCase{false, {}, 0.5f, 0.0f, {0.0f, 0.6f, 0.175f}}));  // half way to climbing

}  // namespace
}  // namespace veltrock::sim
