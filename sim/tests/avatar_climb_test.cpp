// The climber's activities besides the rope: planting and riding the pole, climbing a trunk,
// hanging from a ledge and climbing over it.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/sim.h"
#include "sim/tests/avatar_steps.h"
#include "sim/tests/harness.h"

namespace veltrock::sim {
namespace {

using testing::add_box;
using testing::empty_level;
using testing::Harness;
using testing::kDt;

// A climber standing still at the origin facing +z, settled on the ground.
Harness standing(Level level = empty_level(), Vec3 feet = {0.0f, 0.0f, 0.0f}) {
    Harness h(std::move(level));
    h.add(0);
    h.place(0, feet, 0.0f);
    h.run(45);
    return h;
}

// One climber update outside a step, as the step would run it.
void update(Harness& h, const TickInput& input) {
    Sim& sim = h.sim();
    h.climber(0).update(input, kDt, sim, sim.items, sim.ropes, sim.next_rope_id);
}

TickInput with(std::uint16_t buttons) {
    TickInput in;
    in.buttons = buttons;
    return in;
}

bool has_event(const Avatar& a, AvatarEventKind kind) {
    for (const AvatarEvent& e : a.events) {
        if (e.kind == kind) return true;
    }
    return false;
}

// A free pole lying on the ground well away from the origin, handed to the climber.
Level level_with_pole() {
    Level level = empty_level();
    level.item_spawns.push_back({SpawnPlacement::AlongSegment,
                                 ItemKind::Pole,
                                 0,
                                 {20.0f, 0.2f, 20.0f},
                                 {30.0f, 0.2f, 20.0f}});
    return level;
}

void hand_pole(Harness& h) {
    Sim& sim = h.sim();
    sim.items.at(0).pick_up(sim, 0);
    h.climber(0).held_item = 0;
}

// ---- planting ----

TEST(PolePlant, FlatGroundPlantsTheTipSixPointTwoAhead) {
    Harness h = standing();
    Avatar& a = h.climber(0);
    const Vec3 com = h.sim().physics.center_of_mass(a.body);
    a.plant_pole(h.sim());
    ASSERT_TRUE(has_event(a, AvatarEventKind::PolePlanted));
    EXPECT_EQ(a.pole_ride.state, PoleRideState::Planted);
    EXPECT_NEAR(a.pole_ride.tip.x, com.x, 1e-5f);
    EXPECT_NEAR(a.pole_ride.tip.z, com.z + 6.2f, 1e-5f);
    EXPECT_NEAR(a.pole_ride.tip.y, 0.0f, 1e-3f);
    const Vec3 grip = com + Vec3{0.0f, 0.3f, 0.0f};
    EXPECT_NEAR(a.pole_ride.length, (grip - a.pole_ride.tip).length(), 1e-5f);
    EXPECT_NEAR(a.pole_ride.length, 6.3f, 0.01f);
    EXPECT_EQ(a.pole_ride.plant_facing, (Vec3{0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(a.pole_ride.timer, 0.0f);
    EXPECT_FALSE(a.upright);
}

TEST(PolePlant, StandingStillLaunchesAtRightAnglesToThePole) {
    Harness h = standing();
    Avatar& a = h.climber(0);
    PhysicsWorld& world = h.sim().physics;
    world.set_linvel(a.body, {0.0f, 0.0f, 0.0f}, Activation::Wake);
    a.plant_pole(h.sim());
    ASSERT_EQ(a.pole_ride.state, PoleRideState::Planted);
    const Vec3 v = world.linvel(a.body);
    EXPECT_NEAR(v.length(), 2.5f, 1e-4f);
    const Vec3 grip = world.center_of_mass(a.body) + Vec3{0.0f, 0.3f, 0.0f};
    const Vec3 pole = (grip - a.pole_ride.tip).normalized();
    EXPECT_NEAR(v.dot(pole), 0.0f, 1e-4f);
    EXPECT_GT(v.z, 0.0f);  // forward and up over the tip
    EXPECT_GT(v.y, 0.0f);
    // Tipped backward about (-cos f, 0, sin f) for facing +z.
    EXPECT_EQ(world.angvel(a.body).x, -4.5f);
    EXPECT_EQ(a.pole_ride.plant_speed, 0.0f);
}

TEST(PolePlant, RunningSpeedAddsToTheLaunch) {
    Harness h = standing();
    Avatar& a = h.climber(0);
    PhysicsWorld& world = h.sim().physics;
    world.set_linvel(a.body, {0.0f, 0.0f, 8.0f}, Activation::Wake);
    a.plant_pole(h.sim());
    ASSERT_EQ(a.pole_ride.state, PoleRideState::Planted);
    EXPECT_NEAR(world.linvel(a.body).length(), 16.9f, 1e-4f);
    EXPECT_EQ(a.pole_ride.plant_speed, 8.0f);
}

TEST(PolePlant, WallFiveAheadPlantsAtFourPointTwo) {
    Level level = empty_level();
    add_box(level, {0.0f, 3.0f, 5.5f}, {4.0f, 3.0f, 0.5f});  // face at z = 5
    Harness h = standing(std::move(level));
    Avatar& a = h.climber(0);
    const Vec3 com = h.sim().physics.center_of_mass(a.body);
    a.plant_pole(h.sim());
    ASSERT_TRUE(has_event(a, AvatarEventKind::PolePlanted));
    EXPECT_NEAR(a.pole_ride.tip.z, com.z + 4.2f, 1e-5f);
    EXPECT_NEAR(a.pole_ride.tip.y, 0.0f, 1e-3f);
}

TEST(PolePlant, GroundTooHighEverywhereHasNothingToPlantOn) {
    Level level = empty_level();
    add_box(level, {0.0f, 0.35f, 7.0f}, {4.0f, 0.35f, 5.0f});  // a step 0.7 high from z = 2
    Harness h = standing(std::move(level));
    Avatar& a = h.climber(0);
    const Vec3 v = h.sim().physics.linvel(a.body);
    a.plant_pole(h.sim());
    EXPECT_TRUE(has_event(a, AvatarEventKind::NothingToPlantOn));
    EXPECT_FALSE(has_event(a, AvatarEventKind::PolePlanted));
    EXPECT_FALSE(a.pole_ride.active());
    EXPECT_EQ(h.sim().physics.linvel(a.body), v);
}

// ---- riding ----

struct Ride {
    Harness h;
    Vec3 chest;
};

// A climber hanging in the air whose chest is at `lean` from a planted tip, with a riding state
// set by hand. The body is not stepped: the tests call the update directly.
Ride riding(Level level, Vec3 lean, float length, Vec3 velocity, bool with_pole) {
    Ride r{standing(std::move(level), {0.0f, 6.0f, 0.0f}), {}};
    Avatar& a = r.h.climber(0);
    PhysicsWorld& world = r.h.sim().physics;
    world.set_translation(a.body, {0.0f, 6.0f, 0.0f}, Activation::Wake);
    world.set_linvel(a.body, velocity, Activation::Wake);
    if (with_pole) hand_pole(r.h);
    r.chest = world.center_of_mass(a.body) + Vec3{0.0f, 0.3f, 0.0f};
    a.pole_ride.state = PoleRideState::Riding;
    a.pole_ride.tip = r.chest - lean;
    a.pole_ride.length = length;
    a.pole_ride.plant_facing = {1.0f, 0.0f, 0.0f};
    a.primary_down = true;
    return r;
}

TEST(PoleRide, VaultPushesAlongThePlantFacingAndKicksThePoleAway) {
    Ride r = riding(level_with_pole(), {3.0f, 4.0f, 0.0f}, 5.0f, {1.0f, 2.0f, 0.0f}, true);
    Avatar& a = r.h.climber(0);
    PhysicsWorld& world = r.h.sim().physics;
    update(r.h, with(Buttons::JUMP | Buttons::PRIMARY));
    const Vec3 v = world.linvel(a.body);
    EXPECT_NEAR(v.x, 1.0f + 6.554f, 1e-3f);
    EXPECT_NEAR(v.y, 2.0f + 4.588f, 1e-3f);
    EXPECT_NEAR(v.z, 0.0f, 1e-6f);
    EXPECT_FALSE(a.pole_ride.active());
    EXPECT_FALSE(a.held_item);
    EXPECT_TRUE(a.pole_cooldown);
    EXPECT_EQ(a.jump_cooldown, 0.3f);
    ASSERT_EQ(a.events.size(), 3u);
    EXPECT_EQ(a.events[0].kind, AvatarEventKind::PoleRideEnded);
    EXPECT_EQ(a.events[1], AvatarEvent::dropped(0));
    EXPECT_EQ(a.events[2].kind, AvatarEventKind::PoleLeap);
    const Item& pole = r.h.sim().items.at(0);
    ASSERT_TRUE(pole.body);
    // Kicked back, against the plant facing.
    EXPECT_LT(world.linvel(*pole.body).x, 0.0f);
}

TEST(PoleRide, ReleasingThePrimaryEndsTheRideWithThePoleInHand) {
    Ride r = riding(level_with_pole(), {0.0f, 5.0f, 0.0f}, 5.0f, {}, true);
    Avatar& a = r.h.climber(0);
    a.pole_lowering = 1.0f;
    update(r.h, TickInput{});
    EXPECT_FALSE(a.pole_ride.active());
    EXPECT_EQ(a.held_item, std::optional<std::uint64_t>(0));
    EXPECT_EQ(a.pole_lowering, 0.7f);
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0].kind, AvatarEventKind::PoleRideEnded);
}

TEST(PoleRide, RadialSpringPullsInAtTenPerUnitBeyondThePoleLength) {
    for (const float radial : {-3.0f, 0.0f, 4.0f}) {
        Ride r = riding(empty_level(), {0.0f, 6.0f, 0.0f}, 5.0f, {2.0f, radial, 0.0f}, false);
        Avatar& a = r.h.climber(0);
        update(r.h, with(Buttons::PRIMARY));
        const Vec3 v = r.h.sim().physics.linvel(a.body);
        EXPECT_NEAR(v.y, -10.0f, 1e-4f) << radial;
        EXPECT_EQ(v.x, 2.0f);  // across the pole: untouched
        EXPECT_EQ(a.pole_ride.state, PoleRideState::Riding);
        EXPECT_NEAR(a.pole_ride.lean.y, 1.0f, 1e-6f);
    }
}

// A slab across the pole at a fraction of the way from the tip to the chest (pole straight up).
Level slab_at(float tip_y, float fraction, float length) {
    Level level = level_with_pole();
    const float under = tip_y + fraction * length;
    add_box(level, {0.0f, under + 0.1f, 0.0f}, {1.5f, 0.1f, 1.5f});
    return level;
}

TEST(PoleRide, ObstacleNearTheTipSlipsOnlyStrictlyInsideThirtyPercent) {
    struct Case {
        float fraction;
        bool slips;
    };
    // The climber's chest is at 7.15 (feet 6), the tip 5 below it.
    const float chest_y = 6.0f + 0.85f + 0.3f;
    for (const Case c : {Case{0.25f, true}, Case{0.299f, true}, Case{0.3f, false},
                         Case{0.301f, false}, Case{0.5f, false}}) {
        Ride r =
            riding(slab_at(chest_y - 5.0f, c.fraction, 5.0f), {0.0f, 5.0f, 0.0f}, 5.0f, {}, true);
        Avatar& a = r.h.climber(0);
        ASSERT_NEAR(r.chest.y, chest_y, 1e-4f);
        update(r.h, with(Buttons::PRIMARY));
        EXPECT_EQ(has_event(a, AvatarEventKind::PoleSlipped), c.slips) << c.fraction;
        EXPECT_EQ(a.pole_ride.active(), !c.slips) << c.fraction;
        if (c.slips) {
            EXPECT_FALSE(a.held_item);
            EXPECT_EQ(a.stand_up, 0.15f);
            ASSERT_EQ(a.events.size(), 3u);
            EXPECT_EQ(a.events[0].kind, AvatarEventKind::PoleRideEnded);
            EXPECT_EQ(a.events[1].kind, AvatarEventKind::PoleSlipped);
            EXPECT_EQ(a.events[2], AvatarEvent::dropped(0));
        }
    }
}

TEST(PoleRide, ObstacleAlongThePoleBouncesAndBonksOnlyWhenFast) {
    // Pole leaning along (0.6, 0.8) with a wall (normal -x) crossing it at 40 %; the tangent of the
    // wall across the pole is (-0.8, 0.6, 0).
    const Vec3 kh{-0.8f, 0.6f, 0.0f};
    struct Case {
        float into;  // speed toward the wall across the pole
        bool bonk;
    };
    for (const Case c : {Case{2.0f, true}, Case{0.5f, false}}) {
        Level level = empty_level();
        // The tip will be at chest - (3, 4, 0) = (-3, 3.15, 0); the wall's face sits 1.2 out.
        add_box(level, {-1.55f, 4.0f, 0.0f}, {0.25f, 4.0f, 3.0f});
        const Vec3 v0 = kh * -c.into;
        Ride r = riding(std::move(level), {3.0f, 4.0f, 0.0f}, 5.0f, v0, false);
        Avatar& a = r.h.climber(0);
        update(r.h, with(Buttons::PRIMARY));
        const Vec3 v = r.h.sim().physics.linvel(a.body);
        EXPECT_EQ(has_event(a, AvatarEventKind::Bonk), c.bonk) << c.into;
        // The inward part is removed and a third of it reflected.
        EXPECT_NEAR(v.dot(kh), 0.35f * c.into, 1e-4f) << c.into;
        EXPECT_EQ(a.pole_ride.state, PoleRideState::Riding);
    }
}

// ---- trunk ----

constexpr float kTrunkX = 4.0f;
constexpr float kTop = 12.0f;

Level trunk_level(std::vector<Ledge> ledges = {}) {
    Level level = empty_level();
    LedgeColumn c;
    c.center_x = kTrunkX;
    c.center_z = 0.0f;
    c.base_y = 0.0f;
    c.radius = 1.0f;
    c.top_y = kTop;
    c.top_taper = 1.0f;
    c.ledges = std::move(ledges);
    level.columns.push_back(c);
    return level;
}

// A climber on the trunk's -x side, the climb just started.
Harness on_trunk(Level level) {
    Harness h = standing(std::move(level), {kTrunkX - 1.62f, 0.0f, 0.0f});
    Avatar& a = h.climber(0);
    a.events.clear();
    a.start_trunk_climb(0, h.sim());
    return h;
}

TEST(TrunkClimb, StartWrapsTheRopeAroundTheTrunk) {
    Harness h = on_trunk(trunk_level());
    const Avatar& a = h.climber(0);
    ASSERT_EQ(a.events, std::vector{AvatarEvent::of(AvatarEventKind::TrunkClimbStarted)});
    EXPECT_EQ(h.sim().physics.linvel(a.body), Vec3{});
    h.run(1);
    EXPECT_TRUE(a.trunk.active());
    EXPECT_NEAR(a.trunk.angle, -pm::kPi / 2.0f, 1e-3f);
    EXPECT_NEAR(a.trunk.distance, 1.62f, 1e-5f);
    EXPECT_EQ(h.sim().physics.gravity_scale(a.body), 0.0f);
    EXPECT_NEAR(a.facing, pm::kPi / 2.0f, 1e-3f);  // toward the trunk
}

TEST(TrunkClimb, WalkingClimbRisesPointFiveFivePerCycle) {
    Harness h = on_trunk(trunk_level());
    const std::uint64_t t0 = h.sim().tick;
    h.script().during(0, t0, t0 + 1000).keys(1, 0).look(pm::kPi / 2.0f);
    h.run(1);
    const float start = h.climber(0).trunk.height;
    for (int cycle = 1; cycle <= 4; ++cycle) {
        h.run(42);  // 0.7 s
        EXPECT_NEAR(h.climber(0).trunk.height - start, 0.55f * static_cast<float>(cycle), 0.03f)
            << cycle;
    }
    EXPECT_NEAR(h.feet(0).y, h.climber(0).trunk.height, 0.1f);
}

TEST(TrunkClimb, RunningClimbIsFaster) {
    Harness h = on_trunk(trunk_level());
    const std::uint64_t t0 = h.sim().tick;
    h.script().during(0, t0, t0 + 1000).keys(1, 0).look(pm::kPi / 2.0f).run();
    const float start = h.climber(0).trunk.height;
    h.run(420);  // 13 cycles of 0.538 s
    EXPECT_NEAR(h.climber(0).trunk.height - start, 7.0f * 1.021f, 0.05f);
}

TEST(TrunkClimb, StopsTwoPointOneBelowTheTop) {
    Harness h = on_trunk(trunk_level());
    const std::uint64_t t0 = h.sim().tick;
    h.script().during(0, t0, t0 + 2000).keys(1, 0).look(pm::kPi / 2.0f).run();
    h.run(900);
    EXPECT_EQ(h.climber(0).trunk.height, kTop - 2.1f);
    EXPECT_NEAR(h.feet(0).y, kTop - 2.1f, 0.05f);
}

TEST(TrunkClimb, LedgeUndersideStopsTheHeadJustBelowIt) {
    // Underside 2.5 above the feet, on the far side of the trunk.
    Harness h = on_trunk(trunk_level({Ledge{2.7f, 0.0f, 2.0f, 0.2f}}));
    const std::uint64_t t0 = h.sim().tick;
    h.script().during(0, t0, t0 + 600).keys(1, 0).look(pm::kPi / 2.0f);
    h.run(400);
    const Avatar& a = h.climber(0);
    EXPECT_NEAR((a.trunk.height + 1.95f) - 2.5f, -0.05f, 1e-5f);
}

TEST(TrunkClimb, SlidingDownToTheGroundReleases) {
    Harness h = on_trunk(trunk_level());
    const std::uint64_t t0 = h.sim().tick;
    h.script().during(0, t0, t0 + 300).keys(1, 0).look(pm::kPi / 2.0f);
    h.script().during(0, t0 + 300, t0 + 310);  // let go of the key: the climber holds on
    h.script().during(0, t0 + 310, t0 + 800).keys(-1, 0).look(pm::kPi / 2.0f);
    h.run(310);
    const Avatar& a = h.climber(0);
    const float top = a.trunk.height;
    ASSERT_GT(top, 3.0f);
    EXPECT_EQ(a.trunk.slide, 0.0f);
    h.run(60);
    EXPECT_EQ(a.trunk.state, TrunkState::Sliding);
    EXPECT_LT(a.trunk.slide, 2.6f);
    EXPECT_GT(a.trunk.slide, 2.0f);
    ASSERT_TRUE(h.run_until([](const Sim& s) { return !s.avatars.at(0).trunk.active(); }, 400));
    EXPECT_EQ(h.count(0, AvatarEventKind::GripReleased), 1u);
    EXPECT_EQ(h.sim().physics.gravity_scale(a.body), 1.0f);
}

TEST(TrunkClimb, JumpLeapsOffAwayFromTheTrunk) {
    Harness h = on_trunk(trunk_level());
    const std::uint64_t t0 = h.sim().tick;
    h.script().during(0, t0, t0 + 100).keys(1, 0).look(pm::kPi / 2.0f);
    h.script().at(0, t0 + 100).jump();
    h.run(101);
    const Avatar& a = h.climber(0);
    EXPECT_FALSE(a.trunk.active());
    EXPECT_EQ(h.count(0, AvatarEventKind::LeapedOff), 1u);
    EXPECT_EQ(h.count(0, AvatarEventKind::GripReleased), 1u);
    EXPECT_EQ(h.sim().physics.gravity_scale(a.body), 1.0f);
    EXPECT_LT(h.velocity(0).x, -4.0f);  // away from the trunk (-x side)
}

TEST(TrunkClimb, SideKeyGoesAroundAtOnePointTwoAlongTheCircle) {
    Harness h = on_trunk(trunk_level());
    const std::uint64_t t0 = h.sim().tick;
    h.script().during(0, t0, t0 + 100).keys(0, 1).look(pm::kPi / 2.0f);
    h.run(1);
    const float a0 = h.climber(0).trunk.angle;
    h.run(60);
    EXPECT_NEAR(std::fabs(h.climber(0).trunk.angle - a0) * 1.62f, 1.2f, 0.01f);
}

// ---- ledge ----

// A rope whose head rests on a surface at `catch_point` and whose other end is at the hands.
Rope rope_over(Vec3 catch_point, Vec3 hand) {
    Rope rope;
    rope.id = 7;
    rope.segment = 0.5f;
    RopeNode head;
    head.pos = catch_point;
    head.contact = true;
    head.normal = {0.0f, 1.0f, 0.0f};
    RopeNode end;
    end.pos = hand;
    rope.nodes = {head, end};
    rope.holders[0] = 0.5f;
    return rope;
}

TEST(LedgeHang, HangClimbsOverOntoAPlaygroundBox) {
    // The playground's smallest cube: 3 high, its near face at z = -30.
    Harness h = standing(playground_level(), {-38.5f, 0.0f, -29.3f});
    Avatar& a = h.climber(0);
    Sim& sim = h.sim();
    const Vec3 hand = sim.physics.center_of_mass(a.body) + Vec3{0.0f, 0.25f, -0.35f};
    Rope rope = rope_over({-38.5f, 3.0f, -30.4f}, hand);
    a.rope_grip = RopeGrip{};
    a.rope_grip->rope = 7;
    a.rope_grip->climbing = true;
    ASSERT_TRUE(a.grab_ledge_at(hand, rope, 0.5f, -1.0f, sim));
    EXPECT_TRUE(rope.holders.empty());
    EXPECT_FALSE(a.rope_grip);
    EXPECT_EQ(a.ledge.state, LedgeState::Hanging);
    EXPECT_NEAR(a.ledge.top, 3.0f, 1e-4f);
    EXPECT_NEAR(a.ledge.edge.z, -30.0f, 1e-3f);
    EXPECT_NEAR(a.ledge.normal.z, -1.0f, 1e-6f);
    EXPECT_EQ(a.ledge.depth, 0.75f);
    EXPECT_NEAR(a.facing, pm::kPi, 1e-5f);

    const std::uint64_t grabbed = sim.tick;
    ASSERT_TRUE(h.run_until([](const Sim& s) { return !s.avatars.at(0).ledge.active(); }, 80));
    const auto climbed = h.events(0, AvatarEventKind::LedgeClimbed);
    ASSERT_EQ(climbed.size(), 1u);
    // About the 66th tick of the hang, as the summed tick lengths reach 1.1.
    EXPECT_GE(climbed[0].tick - grabbed, 65u);
    EXPECT_LE(climbed[0].tick - grabbed, 66u);
    h.run(40);
    EXPECT_NEAR(h.feet(0).y, 3.0f, 0.05f);
    EXPECT_LT(h.feet(0).z, -30.5f);
    EXPECT_TRUE(a.grounded);
    EXPECT_EQ(sim.physics.gravity_scale(a.body), 1.0f);
}

TEST(LedgeHang, CatchPointTooFarBelowTheHandsOrAlongTheRopeIsIgnored) {
    Harness h = standing(playground_level(), {-38.5f, 0.0f, -29.3f});
    Avatar& a = h.climber(0);
    Sim& sim = h.sim();
    const Vec3 hand{-38.5f, 3.5f, -29.6f};
    Rope low = rope_over({-38.5f, 3.0f, -30.4f}, hand);  // 0.5 below the hands
    EXPECT_FALSE(a.grab_ledge_at(hand, low, 0.5f, -1.0f, sim));
    // The only contact more than 2.4 of arc along the rope from the grip: beyond the search.
    Rope far = rope_over({-38.5f, 3.0f, -30.4f}, hand);
    far.nodes.resize(7, far.nodes[1]);
    EXPECT_FALSE(a.grab_ledge_at({-38.5f, 1.1f, -29.6f}, far, 3.0f, -1.0f, sim));
    // Found from half a unit closer.
    EXPECT_TRUE(a.grab_ledge_at({-38.5f, 1.1f, -29.6f}, far, 2.5f, -1.0f, sim));
}

TEST(LedgeHang, GrabLedgeMeasuresTheCatchPointFromTheClimbingHands) {
    // A climber hanging on a rope to climb it holds its hands 0.95 above its centre, so the
    // reach of 0.4 below the hands lies well above the centre and the plain hand position.
    struct Case {
        float below_hands;  // how far the catch point on the top lies below the hands
        bool grabbed;
    };
    constexpr float kTopY = 3.0f;
    for (const Case c : {Case{0.3f, true}, Case{0.45f, false}}) {
        Level level = empty_level();
        add_box(level, {0.0f, kTopY / 2.0f, 3.0f}, {2.0f, kTopY / 2.0f, 2.0f});  // face at z = 1
        Harness h = standing(std::move(level));
        Avatar& a = h.climber(0);
        Sim& sim = h.sim();
        const float feet_y = (kTopY + c.below_hands) - 0.95f - 0.85f;
        h.place(0, {0.0f, feet_y, 0.0f}, 0.0f);
        a.events.clear();
        a.rope_grip = RopeGrip{};
        a.rope_grip->rope = 7;
        a.rope_grip->climbing = true;
        const Vec3 hand = a.hand_position(sim);
        ASSERT_NEAR(hand.y, kTopY + c.below_hands, 1e-4f);
        // Measured from the centre or from the hands of a climber not on a rope, the catch point
        // would be in reach in both cases.
        ASSERT_GT(kTopY, sim.physics.center_of_mass(a.body).y + 0.25f - 0.4f);

        Rope rope = rope_over({0.0f, kTopY, 1.4f}, hand);
        EXPECT_EQ(a.grab_ledge(rope, 0.5f, -1.0f, sim), c.grabbed) << c.below_hands;
        EXPECT_EQ(a.ledge.active(), c.grabbed) << c.below_hands;
        EXPECT_EQ(has_event(a, AvatarEventKind::LedgeGrabbed), c.grabbed) << c.below_hands;
        // Taken: the hands leave the rope for the edge; ignored: the climber keeps climbing.
        EXPECT_EQ(a.rope_grip.has_value(), !c.grabbed) << c.below_hands;
        EXPECT_EQ(rope.holders.count(0), c.grabbed ? 0u : 1u) << c.below_hands;
        if (c.grabbed) {
            EXPECT_NEAR(a.ledge.top, kTopY, 1e-4f);
            EXPECT_NEAR(a.ledge.edge.z, 1.0f, 1e-3f);
        }
    }
}

// ---- determinism ----

struct ScenarioRun {
    std::vector<std::uint64_t> hashes;
    bool planted = false, vaulted = false, climbed = false, slid_off = false, hung = false;
};

ScenarioRun climbing_scenario() {
    ScenarioRun run;
    testing::run_climbing_scenario(420, [&](const Sim& sim) {
        run.hashes.push_back(sim.state_hash());
        for (const auto& [id, a] : sim.avatars) {
            for (const AvatarEvent& e : a.events) {
                run.vaulted |= e.kind == AvatarEventKind::PoleLeap;
                run.slid_off |= e.kind == AvatarEventKind::GripReleased;
                run.hung |= e.kind == AvatarEventKind::LedgeClimbed;
            }
            run.planted |= a.pole_ride.active();
            run.climbed |= a.trunk.active() && a.trunk.height > 2.0f;
        }
    });
    return run;
}

TEST(ClimbDeterminism, TwoRunsOfTheClimbingScenarioAgreeEveryTick) {
    const ScenarioRun a = climbing_scenario();
    const ScenarioRun b = climbing_scenario();
    // The scenario really exercises every activity.
    EXPECT_TRUE(a.planted);
    EXPECT_TRUE(a.vaulted);
    EXPECT_TRUE(a.climbed);
    EXPECT_TRUE(a.slid_off);
    EXPECT_TRUE(a.hung);
    ASSERT_EQ(a.hashes.size(), b.hashes.size());
    for (std::size_t t = 0; t < a.hashes.size(); ++t) {
        ASSERT_EQ(a.hashes[t], b.hashes[t]) << "tick " << t;
    }
}

}  // namespace
}  // namespace veltrock::sim
