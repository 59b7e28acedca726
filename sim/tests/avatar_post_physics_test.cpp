// The climber after the physics step: ground, landing, falling, reach searches, ride ends.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "sim/sim.h"
#include "sim/terrain.h"
#include "sim/tests/avatar_steps.h"
#include "sim/tests/harness.h"

namespace veltrock::sim {
namespace {

using testing::empty_level;
using testing::Harness;
using testing::standing_climber;

// Checks what the climber works out once physics has moved it: ground and contact state, landings
// and falls, the item, trunk and rope within reach, and when a pole ride is over. Many tests put a
// climber in place, write the fields the step reads, such as falling, prev_vy, rope_grip or
// held_item, call the step once and read the results. Others run whole ticks and compare recorded
// events with velocities noted each tick. The step reads the climber's current state, so those
// fields must be set before the call, and tests that call it repeatedly must restore what the
// previous case changed.
void post_physics(Harness& h, std::uint8_t id) {
    Sim& sim = h.sim();
    h.climber(id).post_physics(sim, sim.items, sim.ropes);
}

// A plane rising along +x at the given angle, 32 x 32 around the origin.
std::shared_ptr<const Terrain> slope(float degrees) {
    // The height gained per unit along x, about 0.839 at 40 degrees.
    const float rise = std::tan(degrees * 3.14159265f / 180.0f);
    constexpr std::uint64_t kCells = 8;
    constexpr float kCell = 4.0f;
    std::vector<float> heights;
    // Nine samples a side bound eight cells. Rows run along z and x varies fastest within a row.
    for (std::uint64_t iz = 0; iz <= kCells; ++iz) {
        for (std::uint64_t ix = 0; ix <= kCells; ++ix) {
            // Subtracting 16, half the width, puts height 0 at the origin: ix = 4 gives 4 * 4 - 16
            // = 0. The height does not depend on z.
            heights.push_back(rise * (static_cast<float>(ix) * kCell - 16.0f));
        }
    }
    return std::make_shared<const Terrain>(kCells, kCell, std::move(heights));
}

Level slope_level(float degrees) {
    Level level = empty_level();
    level.terrain = slope(degrees);
    // A capsule of radius 0.5 resting on a slope has its lowest point 0.5 * (1 / cos - 1) above
    // the surface straight below, 0.278 at 50 degrees. Starting at 0.3 keeps it from beginning
    // inside the ground.
    level.spawn = {0.0f, 0.3f, 0.0f};
    return level;
}

// ---- ground probe ----

TEST(AvatarGround, FlatGroundIsGroundThroughTheRay) {
    Harness h = standing_climber();
    const Avatar& a = h.climber(0);
    EXPECT_TRUE(a.grounded);
    EXPECT_TRUE(a.touching);
    EXPECT_EQ(a.ground_normal, (Vec3{0.0f, 1.0f, 0.0f}));
    EXPECT_EQ(a.ground_owner.kind, OwnerKind::Ground);
    // Holds a surface normal when the climber leans on something too steep to stand on; on flat
    // ground it is empty.
    EXPECT_FALSE(a.steep_contact);
}

TEST(AvatarGround, StandingOnABoxNamesTheBox) {
    Level level = empty_level();
    level.boxes.push_back({3.0f, 0.0f, 0.0f, {}});
    level.spawn = {0.0f, 3.2f, 0.0f};
    Harness h = standing_climber(std::move(level));
    const Avatar& a = h.climber(0);
    EXPECT_TRUE(a.grounded);
    EXPECT_EQ(a.ground_owner.kind, OwnerKind::Box);
    // The owner tells which kind of thing is stood on and, for a box, its size.
    EXPECT_EQ(a.ground_owner.box_size, 3.0f);
}

TEST(AvatarGround, AFiftyDegreeSlopeIsNoGround) {
    Harness h(slope_level(50.0f));
    h.add(0);
    // Counted so that the test cannot pass by never touching the slope: the checks on the steep
    // contact run only in ticks that have one.
    int steep_ticks = 0;
    h.on_tick([&](const Sim& s) {
        const Avatar& a = s.avatars.at(0);
        EXPECT_FALSE(a.grounded) << "tick " << s.tick;
        if (a.steep_contact) {
            ++steep_ticks;
            EXPECT_NEAR(a.steep_contact->y, std::cos(50.0f * 3.14159265f / 180.0f), 1e-3f);
            // The steep surface is reported apart; the ground normal stays straight up and no
            // owner is named.
            EXPECT_EQ(a.ground_normal, (Vec3{0.0f, 1.0f, 0.0f}));
            EXPECT_EQ(a.ground_owner.kind, OwnerKind::None);
        }
    });
    h.run(30);
    EXPECT_GT(steep_ticks, 20);
    // Nothing holds it there: it slides down the slope.
    EXPECT_LT(h.feet(0).x, -1.0f);
}

TEST(AvatarGround, AFortyDegreeSlopeIsGroundAndTheClimberStandsOnIt) {
    Harness h(slope_level(40.0f));
    h.add(0);
    h.run(30);
    const Avatar& a = h.climber(0);
    EXPECT_TRUE(a.grounded);
    EXPECT_NEAR(a.ground_normal.y, std::cos(40.0f * 3.14159265f / 180.0f), 1e-3f);
    EXPECT_EQ(a.ground_owner.kind, OwnerKind::Ground);
    // The slope hold cancels the sliding part of gravity.
    const Vec3 before = h.feet(0);
    // Two more seconds, long enough for a small leftover slide per tick to add up past the
    // tolerance.
    h.run(120);
    EXPECT_NEAR(h.feet(0).x, before.x, 0.1f);
    EXPECT_NEAR(h.feet(0).y, before.y, 0.1f);
}

TEST(AvatarGround, TouchingOnlyAWallIsNotTouching) {
    Level level = empty_level();
    testing::add_box(level, {1.5f, 10.0f, 0.0f}, {1.0f, 10.0f, 5.0f});  // face at x = 0.5
    Harness h(std::move(level));
    h.add(0);
    // Six up beside a wall that reaches from 0 to 20, so in three ticks the wall is the one thing
    // it can touch.
    h.place(0, {0.0f, 6.0f, 0.0f});
    h.sim().physics.set_linvel(h.climber(0).body, {2.0f, 0.0f, 0.0f}, Activation::Wake);
    h.run(3);
    const Avatar& a = h.climber(0);
    // Without a contact reported by the physics, the checks below would hold for a climber in free
    // air and say nothing about walls.
    ASSERT_FALSE(h.sim().physics.contact_pairs_with(a.collider).empty());
    EXPECT_FALSE(a.touching);
    EXPECT_FALSE(a.grounded);
    EXPECT_EQ(a.contact_normal, (Vec3{0.0f, 1.0f, 0.0f}));
}

TEST(AvatarGround, TimersCountGroundAndAirTime) {
    Harness h = standing_climber();
    const Avatar& a = h.climber(0);
    EXPECT_EQ(a.air_time, 0.0f);
    EXPECT_GT(a.ground_time, 0.5f);
    // Moving the climber into the air must clear the ground time at once and count air time from
    // zero: three ticks give 0.05 s.
    h.place(0, {0.0f, 5.0f, 0.0f});
    h.run(3);
    EXPECT_EQ(a.ground_time, 0.0f);
    EXPECT_FLOAT_EQ(a.air_time, 3.0f / 60.0f);
}

// ---- landing and falling ----

struct LandingCase {
    // The vertical speed before the impact, negative downwards.
    float prev_vy;
    bool hard;
};

class AvatarLandingTable : public ::testing::TestWithParam<LandingCase> {};

TEST_P(AvatarLandingTable, OnlyLandingsFasterThanSeventeenStun) {
    Harness h = standing_climber();
    Avatar& a = h.climber(0);
    // The climber already stands, so setting falling and the earlier speed makes this one call
    // look like the moment of impact.
    a.falling = true;
    a.prev_vy = GetParam().prev_vy;
    post_physics(h, 0);
    EXPECT_FALSE(a.falling);
    if (GetParam().hard) {
        // 0.06 for each unit of speed beyond 17, on top of 1, with 2.5 as the most: -20 gives
        // 1.18, while -60 would give 3.58 and is capped.
        const float expected = std::fmin((-17.0f - GetParam().prev_vy) * 0.06f + 1.0f, 2.5f);
        EXPECT_EQ(a.stun, expected);
        EXPECT_EQ(a.stand_up, 0.3f);
        ASSERT_EQ(a.events.size(), 1u);
        EXPECT_EQ(a.events[0].kind, AvatarEventKind::HardLanding);
        EXPECT_EQ(a.events[0].value, -GetParam().prev_vy);
    } else {
        EXPECT_EQ(a.stun, 0.0f);
        EXPECT_EQ(a.stand_up, 1.0f);
        EXPECT_TRUE(a.events.empty());
    }
}

// Exactly -17 counts as a soft landing, so the comparison is strict.
INSTANTIATE_TEST_SUITE_P(, AvatarLandingTable,
                         ::testing::Values(LandingCase{-20.0f, true}, LandingCase{-16.0f, false},
                                           LandingCase{-17.0f, false}, LandingCase{-60.0f, true}));

// The same case as in the table but against a written-out number, so that a mistake shared by the
// formula and its copy in the test would show.
TEST(AvatarLanding, FromMinusTwentyTheStunIs1_18) {
    Harness h = standing_climber();
    Avatar& a = h.climber(0);
    a.falling = true;
    a.prev_vy = -20.0f;
    post_physics(h, 0);
    EXPECT_NEAR(a.stun, 1.18f, 1e-6f);
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0].value, 20.0f);
}

// 43 beyond the limit would come to 3.58 without the cap.
TEST(AvatarLanding, StunIsCappedAtTwoAndAHalf) {
    Harness h = standing_climber();
    Avatar& a = h.climber(0);
    a.falling = true;
    a.prev_vy = -60.0f;
    post_physics(h, 0);
    EXPECT_EQ(a.stun, 2.5f);
}

struct DropCase {
    float height;
    bool hard;
};

class AvatarDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(AvatarDrop, FallingFromAHeight) {
    Harness h(empty_level());
    h.add(0);
    h.place(0, {0.0f, GetParam().height, 0.0f});
    // The run starts at tick 0, so an entry's index is the tick it was taken in and can be
    // compared with the ticks of events.
    std::vector<float> vy;  // after each step
    h.on_tick([&](const Sim& s) { vy.push_back(s.physics.linvel(s.avatars.at(0).body).y); });
    h.run(150);

    // Falling is announced in the first tick faster than 14 downward.
    const auto falls = h.events(0, AvatarEventKind::Falling);
    ASSERT_EQ(falls.size(), 1u);
    // Finds the first tick faster than 14 downwards from the recorded speeds. It is independent of
    // the climber's own falling flag.
    std::size_t first_fast = 0;
    while (first_fast < vy.size() && !(vy[first_fast] < -14.0f)) ++first_fast;
    EXPECT_EQ(falls[0].tick, first_fast);

    const auto hard = h.events(0, AvatarEventKind::HardLanding);
    const auto landed = h.events(0, AvatarEventKind::Landed);
    ASSERT_FALSE(landed.empty());
    // The last landing is the impact looked for; an earlier one may have been recorded as well.
    const std::uint64_t impact = landed.back().tick;
    if (GetParam().hard) {
        ASSERT_EQ(hard.size(), 1u);
        // After the impact tick the physics has already stopped the body, so the event has to
        // carry the speed kept from the tick before, vy[impact - 1].
        EXPECT_EQ(hard[0].tick, impact);
        // The speed of the tick before the impact.
        EXPECT_EQ(hard[0].event.value, -vy[impact - 1]);
        EXPECT_GT(hard[0].event.value, 17.0f);
    } else {
        EXPECT_TRUE(hard.empty());
        EXPECT_EQ(h.climber(0).stun, 0.0f);
    }
    EXPECT_FALSE(h.climber(0).falling);
}

// 5 high reaches about 15.8 (no stun); 10 high about 22.
INSTANTIATE_TEST_SUITE_P(, AvatarDrop,
                         ::testing::Values(DropCase{5.0f, false}, DropCase{10.0f, true}));

TEST(AvatarFalling, GrippingARopeEndsTheFallWithoutALanding) {
    Harness h(empty_level());
    h.add(0);
    h.place(0, {0.0f, 30.0f, 0.0f});
    // Two thirds of a second of falling is enough to pass 14 downwards and set the flag, while
    // most of the 30 is still below the climber.
    h.run(40);
    Avatar& a = h.climber(0);
    ASSERT_TRUE(a.falling);
    // An empty grip is enough: the step ends the fall because there is a grip, and no landing
    // event or stun may come of it.
    a.rope_grip = RopeGrip{};
    post_physics(h, 0);
    EXPECT_FALSE(a.falling);
    EXPECT_EQ(a.stun, 0.0f);
    EXPECT_TRUE(a.events.empty());
}

// ---- items in reach ----

struct Placed {
    ItemKind kind;
    float distance;  // from the climber's centre
};

struct ReachCase {
    std::vector<Placed> items;
    ItemInReach expected;
};

class AvatarItemReachTable : public ::testing::TestWithParam<ReachCase> {};

TEST_P(AvatarItemReachTable, NearestItemWithinItsReach) {
    // Fixed upright items around a climber whose centre is at (0, 0.85, 0), one per side.
    Level level = empty_level();
    const Vec3 centre{0.0f, 0.85f, 0.0f};
    const Vec3 sides[] = {{1, 0, 0}, {0, 0, 1}, {-1, 0, 0}, {0, 0, -1}};
    for (std::size_t i = 0; i < GetParam().items.size(); ++i) {
        const Placed& p = GetParam().items[i];
        // A rope item's distance is measured to the surface of its coil, 0.34 from its centre, so
        // a rope meant to be 2.1 away is put at 2.44. A pole is measured to its axis.
        const float d = p.kind == ItemKind::Pole ? p.distance : p.distance + 0.34f;
        level.item_spawns.push_back(
            {SpawnPlacement::AtPoint, p.kind, 1, centre + sides[i] * d, {0.0f, 1.0f, 0.0f}});
    }
    Harness h(std::move(level));
    h.add(0);
    h.place(0, {0.0f, 0.0f, 0.0f});
    h.run(1);
    // Put back after the tick, so that any movement in it does not change the distances.
    h.place(0, {0.0f, 0.0f, 0.0f});
    const Vec3 c = h.sim().physics.center_of_mass(h.climber(0).body);
    for (std::size_t i = 0; i < GetParam().items.size(); ++i) {
        // Confirms the layout first; the cases lie at least 0.1 from a limit, far more than this
        // tolerance.
        ASSERT_NEAR(h.sim().items[i].distance_to(h.sim(), c), GetParam().items[i].distance, 1e-4f);
    }
    post_physics(h, 0);
    EXPECT_EQ(h.climber(0).item_in_reach, GetParam().expected);
}

// The fourth case has both kinds within their own reach and the nearer wins. In the last one each
// lies 0.1 beyond its own limit, so neither is offered.
INSTANTIATE_TEST_SUITE_P(
    , AvatarItemReachTable,
    ::testing::Values(
        ReachCase{{{ItemKind::Pole, 2.5f}}, ItemInReach::Pole},  // pole reach 2.6
        ReachCase{{{ItemKind::Rope, 2.5f}}, ItemInReach::None},  // rope reach 2.2
        ReachCase{{{ItemKind::Rope, 2.1f}}, ItemInReach::Rope},
        ReachCase{{{ItemKind::Pole, 2.4f}, {ItemKind::Rope, 1.5f}}, ItemInReach::Rope},
        ReachCase{{{ItemKind::Pole, 2.7f}, {ItemKind::Rope, 2.3f}}, ItemInReach::None}));

// A pole and a rope item at bit-equal distances from the centre: the lower index counts.
class AvatarItemReachTie : public ::testing::TestWithParam<bool> {};

TEST_P(AvatarItemReachTie, EqualDistancesGoToTheLowerIndex) {
    const bool pole_first = GetParam();
    // Each try needs a new world, as the pole's place is fixed when the level is built; the
    // pointer lets one harness replace another.
    const auto world = [&](float pole_x) {
        Level level = empty_level();
        const ItemSpawn pole{
            SpawnPlacement::AtPoint, ItemKind::Pole, 1, {pole_x, 0.85f, 0.0f}, {0, 1, 0}};
        const ItemSpawn rope{
            SpawnPlacement::AtPoint, ItemKind::Rope, 1, {0.0f, 0.85f, 2.34f}, {0, 1, 0}};
        level.item_spawns = pole_first ? std::vector{pole, rope} : std::vector{rope, pole};
        auto h = std::make_unique<Harness>(std::move(level));
        h->add(0);
        h->place(0, {0.0f, 0.0f, 0.0f});
        return h;
    };
    // Nudge the pole until both distances are the same float.
    float x = 2.0f;
    std::unique_ptr<Harness> h = world(x);
    // The rope's distance less the pole's, whichever of them comes first in the list. Below zero
    // the pole is farther.
    const auto gap = [&] {
        const Sim& sim = h->sim();
        const Vec3 c = sim.physics.center_of_mass(h->climber(0).body);
        return sim.items[pole_first ? 1 : 0].distance_to(sim, c) -
               sim.items[pole_first ? 0 : 1].distance_to(sim, c);
    };
    // Moves the pole by the smallest step a float allows, towards the climber while it is farther
    // and away while it is nearer, starting from about the rope's distance of 2.
    for (int i = 0; i < 64 && gap() != 0.0f; ++i) {
        x = std::nextafter(x, gap() < 0.0f ? 0.0f : 10.0f);
        h = world(x);
    }
    ASSERT_EQ(gap(), 0.0f);
    post_physics(*h, 0);
    // Both orders are tried, so the result must follow the index and not a preference for one
    // kind.
    EXPECT_EQ(h->climber(0).item_in_reach, pole_first ? ItemInReach::Pole : ItemInReach::Rope);
}

INSTANTIATE_TEST_SUITE_P(, AvatarItemReachTie, ::testing::Bool());

TEST(AvatarItemReach, NothingWithFullHandsOrAGrippedRope) {
    Level level = empty_level();
    level.item_spawns.push_back(
        {SpawnPlacement::AtPoint, ItemKind::Pole, 1, {1.0f, 0.85f, 0.0f}, {0.0f, 1.0f, 0.0f}});
    Harness h(std::move(level));
    h.add(0);
    h.run(2);
    Avatar& a = h.climber(0);
    // The pole has to be offered with free hands first, or the two empty results below would prove
    // nothing.
    ASSERT_EQ(a.item_in_reach, ItemInReach::Pole);
    a.rope_grip = RopeGrip{};
    post_physics(h, 0);
    EXPECT_EQ(a.item_in_reach, ItemInReach::None);
    // The grip is taken away again so that the second empty result is due to the held item alone.
    a.rope_grip.reset();
    a.held_item = 0;
    post_physics(h, 0);
    EXPECT_EQ(a.item_in_reach, ItemInReach::None);
}

// ---- trunks in reach ----

LedgeColumn column_at(float x, float z, float radius = 1.0f, float top = 10.0f) {
    LedgeColumn c;
    c.center_x = x;
    c.center_z = z;
    c.radius = radius;
    c.top_y = top;
    // The trunk narrows towards its top, which is why a radius of 1 is already about 0.993 at
    // height 1.
    c.top_taper = 0.92f;
    return c;
}

// Expected is an index into the columns. At 2.8 the gap is 1.307 and within 1.4, at 3.0 it is
// 1.507 and not. Of trunks at 2.8 and 2.5 the second is nearer, and at equal distances the first
// is chosen.
struct TrunkCase {
    std::vector<LedgeColumn> columns;
    Vec3 feet;
    std::optional<std::uint64_t> expected;
};

class AvatarFindTrunkTable : public ::testing::TestWithParam<TrunkCase> {};

TEST_P(AvatarFindTrunkTable, NearestTrunkWithinReach) {
    Level level = empty_level();
    level.columns = GetParam().columns;
    Harness h(std::move(level));
    h.add(0);
    h.place(0, GetParam().feet);
    // Asked directly, so the search runs although this climber carries no rope item; that
    // condition belongs to the hint, tested further down.
    EXPECT_EQ(h.climber(0).find_trunk(h.sim()), GetParam().expected);
}

LedgeColumn rooted(LedgeColumn c) {
    ColumnPath limb;
    limb.kind = PathKind::Limb;
    // The limb starts at height 8, far above the feet, so it is not what comes within reach.
    // Having it makes the trunk count as rooted: at 3.2 the gap shrinks from 1.707 to 3.2 - 1.358
    // - 0.5 = 1.342.
    limb.points = {{c.center_x, 8.0f, c.center_z}, {c.center_x, 9.0f, c.center_z + 2.0f}};
    limb.radii = {0.3f, 0.3f};
    c.paths.push_back(limb);
    return c;
}

// A trunk of radius 1 at the feet's height + 1 is about 0.993 thick: the gap to the capsule is
// d - 1.493, and 1.4 is the reach. A rooted trunk flares to about 1.358 there.
INSTANTIATE_TEST_SUITE_P(
    , AvatarFindTrunkTable,
    ::testing::Values(TrunkCase{{column_at(2.8f, 0.0f)}, {0, 0, 0}, 0},
                      TrunkCase{{column_at(3.0f, 0.0f)}, {0, 0, 0}, std::nullopt},
                      TrunkCase{{column_at(2.8f, 0.0f), column_at(0.0f, -2.5f)}, {0, 0, 0}, 1},
                      TrunkCase{{column_at(2.5f, 0.0f), column_at(-2.5f, 0.0f)}, {0, 0, 0}, 0},
                      TrunkCase{{column_at(2.5f, 0.0f)}, {0, 7.9f, 0}, std::nullopt},  // top - 2.1
                      TrunkCase{{column_at(2.5f, 0.0f)}, {0, 7.8f, 0}, 0},
                      TrunkCase{{column_at(3.2f, 0.0f)}, {0, 0, 0}, std::nullopt},
                      TrunkCase{{rooted(column_at(3.2f, 0.0f))}, {0, 0, 0}, 0}));

TEST(AvatarFindTrunk, TheHintNeedsTheRopeItemOutOfHookMode) {
    Level level = empty_level();
    level.columns = {column_at(2.6f, 0.0f)};
    // Gives the climber a rope item in its hands from the start, which the hint depends on.
    level.own_rope = true;
    Harness h(std::move(level));
    h.add(0);
    h.place(0, {0.0f, 0.0f, 0.0f});
    Avatar& a = h.climber(0);
    ASSERT_TRUE(a.held_item);
    post_physics(h, 0);
    EXPECT_EQ(a.trunk_in_reach, std::optional<std::uint64_t>(0));
    a.hook_mode = true;
    post_physics(h, 0);
    EXPECT_FALSE(a.trunk_in_reach);
    // Hook mode is off again, so the missing item alone must now remove the hint.
    a.hook_mode = false;
    a.held_item.reset();
    post_physics(h, 0);
    EXPECT_FALSE(a.trunk_in_reach);
}

// ---- ropes in reach ----

// A rope from `from` to `to` with nodes 0.5 apart, not paying out.
Rope rope_from_to(std::uint64_t id, Vec3 from, Vec3 to) {
    Rope r;
    r.id = id;
    r.segment = 0.5f;
    const Vec3 d = to - from;
    // A length of 10 gives 20 segments and 21 nodes. The ends must be at least 0.25 apart, or n
    // would be 0 and the division below would have no meaning. Use lengths that are multiples of
    // 0.5 to keep the spacing exact.
    const int n = static_cast<int>(std::lround(d.length() / 0.5f));
    for (int i = 0; i <= n; ++i) {
        RopeNode node;
        node.pos = from + d * (static_cast<float>(i) / static_cast<float>(n));
        // Equal positions mean that the node is at rest.
        node.prev = node.pos;
        r.nodes.push_back(node);
    }
    return r;
}

TEST(AvatarRopeReach, ARopeOnTheGroundIsTakenByItsEnd) {
    Harness h = standing_climber();
    h.sim().ropes.push_back(rope_from_to(7, {1.0f, 0.05f, 5.0f}, {1.0f, 0.05f, -5.0f}));
    post_physics(h, 0);
    const RopeInReach& r = h.climber(0).rope_in_reach;
    ASSERT_EQ(r.kind, RopeReachKind::Take);
    EXPECT_EQ(r.rope, 7u);
    // The arc and the point are two forms of one place and must agree.
    EXPECT_EQ(r.point, h.sim().ropes[0].point_at(r.arc));
    // Points are tried every 0.25 along the rope, so the chosen arc is a whole number of steps.
    EXPECT_EQ(std::fmod(r.arc, 0.25f), 0.0f);
    // Looking along -z the best point lies ahead of the climber.
    EXPECT_LT(r.point.z, 0.0f);
}

TEST(AvatarRopeReach, AHangingRopeIsClimbed) {
    Harness h = standing_climber();
    h.sim().ropes.push_back(rope_from_to(3, {0.8f, 12.0f, 0.0f}, {0.8f, 0.0f, 0.0f}));
    post_physics(h, 0);
    const RopeInReach& r = h.climber(0).rope_in_reach;
    ASSERT_EQ(r.kind, RopeReachKind::Climb);
    // Of the points in reach, up to 2.7 above the feet, climbing takes those more than 0.5 up.
    EXPECT_GT(r.point.y, 0.5f);
    EXPECT_LE(r.point.y, 2.7f);
}

TEST(AvatarRopeReach, NoneWhilePayingOutOrWithAnItemInHand) {
    Level level = empty_level();
    level.item_spawns.push_back(
        {SpawnPlacement::AlongSegment, ItemKind::Pole, 0, {20, 0.1f, 0}, {30, 0.1f, 0}});
    Harness h = standing_climber(std::move(level));
    Rope rope = rope_from_to(1, {1.0f, 0.05f, 5.0f}, {1.0f, 0.05f, -5.0f});
    rope.paying_out = true;
    h.sim().ropes.push_back(rope);
    post_physics(h, 0);
    EXPECT_EQ(h.climber(0).rope_in_reach.kind, RopeReachKind::None);
    // Now free to take, so the item in hand is the remaining reason for finding nothing.
    h.sim().ropes[0].paying_out = false;
    // The item and the climber each record the hold, so both are set, as a real pick-up would
    // leave them.
    h.sim().items[0].pick_up(h.sim(), 0);
    h.climber(0).held_item = 0;
    post_physics(h, 0);
    EXPECT_EQ(h.climber(0).rope_in_reach.kind, RopeReachKind::None);
}

TEST(AvatarRopeReach, KeepsClearOfOtherHands) {
    Harness h = standing_climber();
    Rope rope = rope_from_to(1, {1.0f, 0.05f, 5.0f}, {1.0f, 0.05f, -5.0f});
    h.sim().ropes.push_back(rope);
    post_physics(h, 0);
    const float best = h.climber(0).rope_in_reach.arc;
    // Another climber's hand goes exactly where the free search ended, so the best point has to
    // move.
    h.sim().ropes[0].holders[9] = best;
    post_physics(h, 0);
    const RopeInReach& r = h.climber(0).rope_in_reach;
    ASSERT_EQ(r.kind, RopeReachKind::Take);
    // At least 0.6 along the rope is left between the hands, and the rope itself is still offered.
    EXPECT_GE(std::fabs(r.arc - best), 0.6f);
}

struct ReachEdgeCase {
    float across;  // from the feet, along x
    float up;      // from the feet
    bool found;
};

class AvatarRopeReachEdge : public ::testing::TestWithParam<ReachEdgeCase> {};

TEST_P(AvatarRopeReachEdge, FoundJustInsideTheReachAndNotJustOutside) {
    const ReachEdgeCase c = GetParam();
    Harness h = standing_climber();
    // Offsets are taken from the body's actual position, since the settled height may differ
    // slightly from 0 and the cases lie only 0.01 from a limit.
    const Vec3 f = h.sim().physics.translation(h.climber(0).body);
    // A far rope first, so that the near one is not the only rope searched.
    h.sim().ropes.push_back(
        rope_from_to(2, f + Vec3{30.0f, 0.0f, 5.0f}, f + Vec3{30.0f, 0.0f, -5.0f}));
    // The rope runs 5 to either side, so the point abreast of the climber is at arc 5, a multiple
    // of 0.25 that the search visits.
    h.sim().ropes.push_back(
        rope_from_to(6, f + Vec3{c.across, c.up, 5.0f}, f + Vec3{c.across, c.up, -5.0f}));
    post_physics(h, 0);
    const RopeInReach& r = h.climber(0).rope_in_reach;
    EXPECT_EQ(r.kind != RopeReachKind::None, c.found);
    if (c.found) {
        EXPECT_EQ(r.rope, 6u);
    }
}

// Pairs on either side of each limit: 1.4 sideways both ways, 0.3 below the feet and 2.7 above
// them.
INSTANTIATE_TEST_SUITE_P(Edges, AvatarRopeReachEdge,
                         ::testing::Values(ReachEdgeCase{1.39f, 0.05f, true},
                                           ReachEdgeCase{1.41f, 0.05f, false},
                                           ReachEdgeCase{-1.39f, 1.0f, true},
                                           ReachEdgeCase{-1.41f, 1.0f, false},
                                           ReachEdgeCase{0.5f, -0.29f, true},
                                           ReachEdgeCase{0.5f, -0.31f, false},
                                           ReachEdgeCase{0.5f, 2.69f, true},
                                           ReachEdgeCase{0.5f, 2.71f, false}));

TEST(AvatarRopeReach, EqualScoresGoToTheEarlierRope) {
    Harness h = standing_climber();
    h.sim().ropes.push_back(rope_from_to(5, {1.0f, 0.05f, 5.0f}, {1.0f, 0.05f, -5.0f}));
    // Same points, lower id, later in the list: the order in the list decides, not the id.
    h.sim().ropes.push_back(rope_from_to(4, {1.0f, 0.05f, 5.0f}, {1.0f, 0.05f, -5.0f}));
    post_physics(h, 0);
    EXPECT_EQ(h.climber(0).rope_in_reach.rope, 5u);
}

TEST(AvatarRopeReach, HoldingAnEndOnlyClimbingPointsOfThatRopeAwayFromTheGrip) {
    Harness h = standing_climber();
    Rope hanging = rope_from_to(3, {0.8f, 12.0f, 0.0f}, {0.8f, 0.0f, 0.0f});
    const float grip = hanging.arc_length();  // the end on the ground
    // The climber's own hand, at arc 12 on the ground.
    hanging.holders[0] = grip;
    h.sim().ropes.push_back(hanging);
    // For free hands this would be a rope to take, as in the test of the rope on the ground, but
    // with an end already in hand it must not be offered.
    h.sim().ropes.push_back(rope_from_to(8, {1.0f, 0.05f, 5.0f}, {1.0f, 0.05f, -5.0f}));
    Avatar& a = h.climber(0);
    a.rope_grip = RopeGrip{};
    a.rope_grip->rope = 3;
    post_physics(h, 0);
    ASSERT_EQ(a.rope_in_reach.kind, RopeReachKind::Climb);
    EXPECT_EQ(a.rope_in_reach.rope, 3u);
    // Height on this rope is 12 less the arc, so staying 2 from the grip means at least 2 up. With
    // the upper reach of 2.7 that leaves a narrow band of points.
    EXPECT_GE(std::fabs(a.rope_in_reach.arc - grip), 2.0f);
    EXPECT_GT(a.rope_in_reach.point.y - h.feet(0).y, 0.5f);
}

// ---- the end of a pole ride ----

TEST(AvatarPoleRide, EndsWhenVaultedOverOrTooLong) {
    Harness h = standing_climber();
    Avatar& a = h.climber(0);
    const auto ride = [](PoleRideState state, Vec3 lean, float timer) {
        PoleRide r;
        r.state = state;
        // Lean is judged against this direction: past upright towards +z means that the climber
        // has gone over the tip.
        r.plant_facing = {0.0f, 0.0f, 1.0f};
        r.lean = lean;
        r.timer = timer;
        r.length = 10.0f;
        return r;
    };
    // Just planted: never ended here.
    a.pole_ride = ride(PoleRideState::Planted, {0.0f, 0.0f, 1.0f}, 9.0f);
    post_physics(h, 0);
    EXPECT_EQ(a.pole_ride.state, PoleRideState::Planted);

    // Riding, upright over the tip and on the ground, just started: goes on.
    a.pole_ride = ride(PoleRideState::Riding, {0.0f, 1.0f, 0.0f}, 0.2f);
    post_physics(h, 0);
    EXPECT_EQ(a.pole_ride.state, PoleRideState::Riding);

    // Over the top.
    a.pole_lowering = 0.9f;
    // Leans about 0.87 forward and 0.49 up. The short time of 0.1 rules out the time limit as the
    // cause.
    a.pole_ride = ride(PoleRideState::Riding, Vec3{0.0f, 0.5f, 0.9f}.normalized(), 0.1f);
    post_physics(h, 0);
    EXPECT_FALSE(a.pole_ride.active());
    EXPECT_EQ(a.pole_lowering, 0.7f);
    EXPECT_TRUE(a.pole_cooldown);
    // Starts the ground time afresh, because the cooldown lasts until a quarter second has been
    // spent on the ground.
    EXPECT_EQ(a.ground_time, 0.0f);
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0].kind, AvatarEventKind::PoleRideEnded);

    // On the ground for more than 0.3 s.
    a.pole_ride = ride(PoleRideState::Riding, {0.0f, 1.0f, 0.0f}, 0.31f);
    post_physics(h, 0);
    EXPECT_FALSE(a.pole_ride.active());
}

TEST(AvatarPoleRide, InTheAirARideLastsUpToFourSeconds) {
    Harness h(empty_level());
    h.add(0);
    h.place(0, {0.0f, 20.0f, 0.0f});
    Avatar& a = h.climber(0);
    PoleRide r;
    r.state = PoleRideState::Riding;
    r.plant_facing = {0.0f, 0.0f, 1.0f};
    r.lean = {0.0f, 1.0f, 0.0f};
    // Far beyond the 0.3 s that ends a ride on the ground, so surviving it shows that the longer
    // limit applies in the air.
    r.timer = 3.9f;
    a.pole_ride = r;
    post_physics(h, 0);
    ASSERT_FALSE(a.grounded);
    EXPECT_EQ(a.pole_ride.state, PoleRideState::Riding);
    a.pole_ride.timer = 4.1f;
    post_physics(h, 0);
    EXPECT_FALSE(a.pole_ride.active());
}

}  // namespace
}  // namespace veltrock::sim
