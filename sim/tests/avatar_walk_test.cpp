// Walking, running, stepping up and jumping, driven like a player would.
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
using testing::standing_climber;
using testing::update_once;
using testing::with_buttons;

// Tests a climber on foot: jumping, walking, stepping up, stun, balance and walking with a rope in
// hand. Tests of a single rule set the climber's state, call update_once and read the velocity,
// force or torque it leaves, before a physics step changes them. Tests of whole movements script
// the input and run full ticks through the harness, then look at positions and logged events. Most
// start from standing_climber, so the body has already settled on the ground. Stick values run
// from -1 to 1 and are rounded to whole steps of 1/127.
TickInput moving(float x, float z, std::uint16_t buttons = 0) {
    TickInput in;
    in.move_x = static_cast<std::int8_t>(std::lround(x * 127.0f));
    in.move_z = static_cast<std::int8_t>(std::lround(z * 127.0f));
    in.buttons = buttons;
    return in;
}

// Climber 0 holding the end of a slack rope that lies on the ground along +x from its feet.
void hold_rope_end(Harness& h) {
    Sim& sim = h.sim();
    Avatar& a = h.climber(0);
    const Vec3 feet = sim.physics.translation(a.body);
    Rope rope;
    rope.id = 0;
    // Eight nodes 0.5 apart make a rope 3.5 long, with arc 0 at the climber's feet.
    for (int i = 0; i < 8; ++i) {
        RopeNode n;
        n.pos = {feet.x + 0.5f * static_cast<float>(i), feet.y + 0.05f, feet.z};
        n.prev = n.pos;
        rope.nodes.push_back(n);
    }
    // The rope's holder entry and the climber's grip below describe the same hold from both sides
    // and are set together.
    rope.holders[0] = 0.0f;
    sim.ropes.push_back(std::move(rope));
    RopeGrip grip;
    grip.rope = 0;
    a.rope_grip = grip;
}

float horizontal_speed(Vec3 v) {
    return std::sqrt(v.x * v.x + v.z * v.z);
}

TEST(AvatarUpdate, FirstUpdateLocksTheTiltAxes) {
    Harness h(empty_level());
    h.add(0);
    // No tick has run before this, so it really is the climber's first update. Locking x and z
    // keeps the body upright, while y stays free for turning.
    update_once(h, 0, {});
    const Avatar& a = h.climber(0);
    EXPECT_TRUE(a.upright);
    EXPECT_EQ(h.sim().physics.locked_axes(a.body), (LockedAxes{true, false, true}));
}

TEST(AvatarUpdate, EventsHoldOnlyTheCurrentTick) {
    Harness h = standing_climber();
    h.script().at(0, h.sim().tick).jump();
    h.run(1);
    ASSERT_EQ(h.climber(0).events.size(), 1u);
    // A tick without a jump has to empty the list again, or the old jump would be seen twice.
    h.run(1);
    EXPECT_TRUE(h.climber(0).events.empty());
}

// Upward speed before and after the jump. A fall is cancelled first, so -3 gives 7.5 and not 4.5,
// while a rise is kept, so 2.5 gives 10.
struct JumpCase {
    float vy_before;
    float vy_after;
};

class AvatarJumpSpeed : public ::testing::TestWithParam<JumpCase> {};

TEST_P(AvatarJumpSpeed, AddsSevenAndAHalfToTheUpwardSpeed) {
    Harness h = standing_climber();
    Avatar& a = h.climber(0);
    h.sim().physics.set_linvel(a.body, {1.0f, GetParam().vy_before, -2.0f}, Activation::Wake);
    update_once(h, 0, with_buttons(Buttons::JUMP));
    const Vec3 v = h.sim().physics.linvel(a.body);
    EXPECT_EQ(v.x, 1.0f);
    EXPECT_EQ(v.y, GetParam().vy_after);
    EXPECT_EQ(v.z, -2.0f);
    EXPECT_EQ(a.jump_cooldown, 0.25f);
    // Well past the grace time after leaving the ground, so the climber cannot use that grace to
    // jump again in the air.
    EXPECT_EQ(a.air_time, 1.0f);
    EXPECT_TRUE(a.jumped);
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0].kind, AvatarEventKind::Jumped);
}

INSTANTIATE_TEST_SUITE_P(, AvatarJumpSpeed,
                         ::testing::Values(JumpCase{0.0f, 7.5f}, JumpCase{-3.0f, 7.5f},
                                           JumpCase{2.5f, 10.0f}));

TEST(AvatarJump, CooldownOfAQuarterSecond) {
    Harness h = standing_climber();
    Avatar& a = h.climber(0);
    update_once(h, 0, with_buttons(Buttons::JUMP));
    ASSERT_TRUE(a.jumped);
    // Keep the climber counted as standing so that only the cooldown stands in the way.
    int ticks = 0;
    do {
        a.grounded = true;
        update_once(h, 0, with_buttons(Buttons::JUMP));
        ++ticks;
    } while (!a.jumped && ticks < 60);
    // Repeats the countdown in the same float arithmetic. A quarter second is 15 ticks on paper,
    // but fifteen rounded subtractions of 1/60 need not end at or below zero, so the count is
    // computed, not written down.
    float cooldown = 0.25f;
    int expected = 0;
    do {
        cooldown = cooldown - kDt;
        ++expected;
    } while (cooldown > 0.0f);
    EXPECT_EQ(ticks, expected);
    EXPECT_GE(static_cast<float>(ticks) * kDt, 0.25f - 1e-6f);
    EXPECT_LE(static_cast<float>(ticks) * kDt, 0.25f + kDt);
}

// The grace time for a late jump ends somewhere between the 0.1 s that still jumps and the 0.13 s
// that does not.
struct CoyoteCase {
    float air_time;
    bool jumps;
};

class AvatarCoyote : public ::testing::TestWithParam<CoyoteCase> {};

TEST_P(AvatarCoyote, JumpsShortlyAfterLeavingTheGround) {
    Harness h = standing_climber();
    Avatar& a = h.climber(0);
    a.grounded = false;
    a.air_time = GetParam().air_time;
    update_once(h, 0, with_buttons(Buttons::JUMP));
    EXPECT_EQ(a.jumped, GetParam().jumps);
}

INSTANTIATE_TEST_SUITE_P(, AvatarCoyote,
                         ::testing::Values(CoyoteCase{0.0f, true}, CoyoteCase{0.1f, true},
                                           CoyoteCase{0.13f, false}, CoyoteCase{1.0f, false}));

TEST(AvatarJump, NoJumpWhileFallingOrBarelyStanding) {
    Harness h = standing_climber();
    Avatar& a = h.climber(0);
    a.falling = true;
    update_once(h, 0, with_buttons(Buttons::JUMP));
    EXPECT_FALSE(a.jumped);
    // Cleared so that the second half depends on stand_up alone.
    a.falling = false;
    a.stand_up = 0.3f;  // grows to 0.32 in the update: still too low
    update_once(h, 0, with_buttons(Buttons::JUMP));
    EXPECT_FALSE(a.jumped);
}

TEST(AvatarJump, APlayerJumpsOnceAndLandsAgain) {
    Harness h = standing_climber();
    const std::uint64_t t0 = h.sim().tick;
    h.script().at(0, t0).jump();
    h.script().at(0, t0 + 5).jump();  // in the air: no second jump
    float apex = 0.0f;
    h.on_tick([&](const Sim& s) {
        apex = std::max(apex, s.physics.translation(s.avatars.at(0).body).y);
    });
    // The flight lasts about 2 x 7.5 / 25 = 0.6 s, or 36 ticks, so 60 ticks leave room for the
    // landing.
    h.run(60);
    const auto jumps = h.events(0, AvatarEventKind::Jumped);
    ASSERT_EQ(jumps.size(), 1u);
    EXPECT_EQ(jumps[0].tick, t0);
    // 7.5^2 / (2 x 25) = 1.125 without damping.
    EXPECT_GT(apex, 1.0f);
    EXPECT_LT(apex, 1.13f);
    const auto landings = h.events(0, AvatarEventKind::Landed);
    ASSERT_FALSE(landings.empty());
    // The last landing is the one taken, so one logged while settling would do no harm. The top of
    // the jump comes after about 18 ticks, and the landing has to lie beyond it.
    EXPECT_GT(landings.back().tick, t0 + 20);
    EXPECT_TRUE(h.climber(0).grounded);
}

TEST(AvatarJump, RestartAndJumpInOneTickJumpsFromTheStartSpot) {
    Harness h = standing_climber();
    const Vec3 start = h.feet(0);
    const std::uint64_t t0 = h.sim().tick;
    h.script().during(0, t0, t0 + 60).move(1.0f, 0.0f);
    h.script().at(0, t0 + 60).hold(Buttons::RESTART | Buttons::JUMP);
    h.run(60);
    ASSERT_GT(h.feet(0).x, start.x + 3.0f);
    h.run(1);
    const Avatar& a = h.climber(0);
    ASSERT_EQ(a.events.size(), 2u);
    // The order matters: the restart moves the climber first and the jump then starts from there.
    // The other way round, the jump would begin where the walk ended.
    EXPECT_EQ(a.events[0].kind, AvatarEventKind::Restarted);
    EXPECT_EQ(a.events[1].kind, AvatarEventKind::Jumped);
    EXPECT_NEAR(h.feet(0).x, start.x, 0.01f);
    EXPECT_NEAR(h.feet(0).z, start.z, 0.01f);
    // One tick of gravity has already taken 25 / 60 = 0.42 off the 7.5, leaving about 7.1.
    EXPECT_GT(h.velocity(0).y, 6.0f);
}

struct SpeedCase {
    std::uint16_t buttons;
    float low, high;
};

class AvatarWalkSpeed : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(AvatarWalkSpeed, ReachesItsTargetSpeedAndFacesTheWay) {
    Harness h = standing_climber();
    const std::uint64_t t0 = h.sim().tick;
    // 0.6 and -0.8 form a direction of length 1, so the stick is fully pushed and the climber aims
    // for its full speed.
    h.script().during(0, t0, t0 + 120).move(0.6f, -0.8f).hold(GetParam().buttons);
    h.run(120);
    const Vec3 v = h.velocity(0);
    EXPECT_GT(horizontal_speed(v), GetParam().low);
    EXPECT_LE(horizontal_speed(v), GetParam().high);
    EXPECT_NEAR(v.x / horizontal_speed(v), 0.6f, 0.02f);
    // The stick is stored in whole steps, so 0.6 and -0.8 are not kept exactly. Taking the
    // scripted input itself lets the facing be compared exactly.
    const TickInput in = h.script().input(0, t0);
    EXPECT_EQ(h.climber(0).facing, pm::atan2(static_cast<float>(in.move_x) / 127.0f,
                                             static_cast<float>(in.move_z) / 127.0f));
    // Let go: the climber brakes to a stop on the ground.
    h.run(30);
    EXPECT_LT(horizontal_speed(h.velocity(0)), 0.05f);
}

INSTANTIATE_TEST_SUITE_P(, AvatarWalkSpeed,
                         ::testing::Values(SpeedCase{0, 4.5f, 5.0f},
                                           SpeedCase{Buttons::RUN, 8.0f, 8.5f}));

TEST(AvatarWalk, NoForceInTheAirWithoutInputButBrakingOnTheGround) {
    Harness h = standing_climber();
    Avatar& a = h.climber(0);
    PhysicsWorld& world = h.sim().physics;
    world.set_linvel(a.body, {3.0f, 0.0f, 0.0f}, Activation::Wake);
    update_once(h, 0, {});
    EXPECT_LT(world.user_force(a.body).x, -1.0f);  // braking towards zero

    a.grounded = false;
    // Far beyond the grace time, so the climber counts as airborne for certain.
    a.air_time = 0.5f;
    update_once(h, 0, {});
    EXPECT_EQ(world.user_force(a.body), Vec3{});
}

TEST(AvatarWalk, AirControlIsWeak) {
    Harness h = standing_climber();
    Avatar& a = h.climber(0);
    PhysicsWorld& world = h.sim().physics;
    a.grounded = false;
    a.air_time = 0.5f;
    update_once(h, 0, moving(1.0f, 0.0f));
    // (5 - 0) x 1.6 x mass 1 along x, nothing vertical.
    const Vec3 f = world.user_force(a.body);
    // Small next to the ground, where the walking force is capped at 70 for the same push.
    EXPECT_FLOAT_EQ(f.x, 8.0f);
    EXPECT_EQ(f.y, 0.0f);
    EXPECT_EQ(f.z, 0.0f);
}

struct StepCase {
    float top;
    bool steps_up;
};

// A block in front of a climber at the origin: its face at x = 1.5, 3 deep and 4 wide.
Level block_level(float top) {
    Level level = empty_level();
    // Centre height and half height are both half of top, so the block stands on y = 0 and ends at
    // top.
    add_box(level, {3.0f, top / 2.0f, 0.0f}, {1.5f, top / 2.0f, 2.0f});
    return level;
}

class AvatarStepUp : public ::testing::TestWithParam<StepCase> {};

TEST_P(AvatarStepUp, LiftsOntoAStepButNotOntoAWall) {
    Harness h = standing_climber(block_level(GetParam().top));
    h.place(0, {0.9f, 0.0f, 0.0f});  // 0.6 from the face
    h.run(5);
    Avatar& a = h.climber(0);
    ASSERT_TRUE(a.grounded);
    // Removes what is left of the settling motion, so the vertical speed read below comes from
    // this update alone.
    h.sim().physics.set_linvel(a.body, {}, Activation::Wake);
    update_once(h, 0, moving(1.0f, 0.0f));
    const float vy = h.sim().physics.linvel(a.body).y;
    if (GetParam().steps_up) {
        EXPECT_EQ(vy, 4.5f);
    } else {
        EXPECT_EQ(vy, 0.0f);
    }
}

// The highest step a climber takes lies between these two, above 0.6 and below 1.
INSTANTIATE_TEST_SUITE_P(, AvatarStepUp,
                         ::testing::Values(StepCase{0.6f, true}, StepCase{1.0f, false}));

class AvatarStepUpWalk : public ::testing::TestWithParam<StepCase> {};

TEST_P(AvatarStepUpWalk, WalkingIntoABlock) {
    Harness h = standing_climber(block_level(GetParam().top));
    h.script().during(0, h.sim().tick, h.sim().tick + 40).move(1.0f, 0.0f);
    h.run(40);
    const Vec3 feet = h.feet(0);
    if (GetParam().steps_up) {
        // Being at the block's height and past x = 2 means standing on it, as its face is at 1.5.
        // In the other case the feet stop short of 1.1, held off by the body's own width.
        EXPECT_NEAR(feet.y, GetParam().top, 0.05f);
        EXPECT_GT(feet.x, 2.0f);
    } else {
        EXPECT_LT(feet.y, 0.1f);
        EXPECT_LT(feet.x, 1.1f);
    }
}

INSTANTIATE_TEST_SUITE_P(, AvatarStepUpWalk,
                         ::testing::Values(StepCase{0.5f, true}, StepCase{1.0f, false}));

TEST(AvatarStairs, UpThePlaygroundStaircase) {
    // Twelve steps of 0.5 up to the platform whose top is at 6.
    Harness h(playground_level());
    h.add(0);
    h.run(5);
    h.place(0, {16.0f, 0.0f, 20.0f});
    h.run(30);
    // From x = 16 to 31 is 15 units, or 180 ticks at the full walking speed of 5. The limit of 200
    // leaves about 20 ticks for starting off and for the steps.
    h.script().during(0, h.sim().tick, h.sim().tick + 200).move(1.0f, 0.0f);
    ASSERT_TRUE(h.run_until(
        [](const Sim& s) { return s.physics.translation(s.avatars.at(0).body).x > 31.0f; }, 200));
    EXPECT_NEAR(h.feet(0).y, 6.0f, 0.1f);
}

TEST(AvatarStun, AHardLandingTakesControlAwayUntilTheStunIsOver) {
    Harness h(empty_level());
    h.add(0);
    h.place(0, {0.0f, 12.0f, 0.0f});
    // The player holds forward and hammers jump all the way down and after the landing.
    for (std::uint64_t t = 0; t < 200; t += 6) h.script().at(0, t).jump();
    h.script().during(0, 0, 200).move(0.0f, 1.0f);
    // Falling 12 under a gravity of 25 takes about 0.98 s, or 59 ticks, so 120 is ample.
    ASSERT_TRUE(h.run_until([](const Sim& s) { return s.avatars.at(0).stun > 0.0f; }, 120));
    // The counter has already moved on to the next tick, so the landing happened one earlier.
    const std::uint64_t landed = h.sim().tick - 1;
    const Avatar& a = h.climber(0);
    EXPECT_EQ(a.stand_up, 0.3f);
    EXPECT_GE(a.stun, 1.0f);
    h.run_until([](const Sim& s) { return s.avatars.at(0).stun <= 0.0f; }, 200);
    EXPECT_EQ(h.climber(0).stand_up, 1.0f);
    // Jumps before the landing are allowed; what must not appear is one at the landing or during
    // the stun, although jump is still pressed every sixth tick.
    for (const auto& jump : h.events(0, AvatarEventKind::Jumped)) EXPECT_LT(jump.tick, landed);
}

TEST(AvatarBalance, AClimberOnItsBackGetsAUnitRightingTorque) {
    Harness h = standing_climber();
    Avatar& a = h.climber(0);
    PhysicsWorld& world = h.sim().physics;
    // Tipped 150 degrees about x: up points mostly down.
    world.set_rotation(a.body, Quat::from_axis_angle({1.0f, 0.0f, 0.0f}, 2.6179938f),
                       Activation::Wake);
    // With no spin there is nothing to damp, which leaves the spring's share alone in the torque.
    world.set_angvel(a.body, {}, Activation::Wake);
    update_once(h, 0, {});
    EXPECT_LT(a.up.y, 0.0f);
    EXPECT_FALSE(a.upright);
    // The tilt axes have to be free again, or the torque could not turn the body back up.
    EXPECT_EQ(world.locked_axes(a.body), LockedAxes{});
    // The tilt spring acts on the normalised axis: 0.12 x 16^2 x stand_up^2.
    const Vec3 t = world.user_torque(a.body);
    // At 150 degrees the axis between up and the vertical has length sin 150 = 0.5. Without
    // normalising it the torque would be 15.36 instead of 30.72, weakest when the climber lies
    // most nearly upside down.
    EXPECT_NEAR(std::sqrt(t.x * t.x + t.z * t.z), 0.12f * 256.0f, 1e-3f);
    EXPECT_LT(t.x, 0.0f);  // back the short way, against the tip
}

struct LimitCase {
    bool rope;
    float limit;
};

class AvatarForceLimitTable : public ::testing::TestWithParam<LimitCase> {};

TEST_P(AvatarForceLimitTable, WalkingForceIsCapped) {
    Harness h = standing_climber();
    Avatar& a = h.climber(0);
    if (GetParam().rope) hold_rope_end(h);  // no pull felt
    update_once(h, 0, moving(1.0f, 0.0f));
    const Vec3 f = h.sim().physics.user_force(a.body);
    // From rest: 5 x 12 + 22 = 82 along x before the cap, per unit mass.
    EXPECT_NEAR(f.length(), GetParam().limit, 1e-3f);
    EXPECT_GT(f.x, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(, AvatarForceLimitTable,
                         ::testing::Values(LimitCase{false, 70.0f}, LimitCase{true, 30.0f}));

TEST(AvatarRopeWalk, RunningAgainstAHeavyPullIsDraggedAlongIt) {
    Harness h = standing_climber();
    Avatar& a = h.climber(0);
    hold_rope_end(h);
    RopePull pull;
    pull.felt_weight = 10.0f;
    // The drag follows this raw weight: the felt 10 is below 48 and would give none. The upper
    // bound of 1.5 would be reached at a raw weight of 84.
    pull.raw_weight = 60.0f;
    pull.direction = {1.0f, 0.0f, 0.0f};
    a.rope_pull = pull;
    update_once(h, 0, moving(-1.0f, 0.0f, Buttons::RUN));
    EXPECT_EQ(a.facing, pm::atan2(1.0f, 0.0f));  // faces where the rope pulls
    EXPECT_EQ(a.speed_factor, 3.75f);
    EXPECT_FLOAT_EQ(a.rope_walk_factor, 0.7f);
    // g = min(2 (60 - 48) / 48, 1.5) = 0.5: dragged at 0.35 x 0.5 along the pull.
    const Vec3 v = h.sim().physics.linvel(a.body);
    EXPECT_FLOAT_EQ(v.x, 0.175f);
    EXPECT_EQ(v.z, 0.0f);
    // While dragged, the climber gets its speed set directly, and the stick pushed the other way
    // adds no walking force against it.
    EXPECT_EQ(h.sim().physics.user_force(a.body).x, 0.0f);
}

}  // namespace
}  // namespace veltrock::sim
