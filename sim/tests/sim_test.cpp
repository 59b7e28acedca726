/*
 * Builds small worlds, advances them tick by tick and checks the rules a host relies on: what
 * enters the state hash, where climbers start, which input takes effect for a disconnected player,
 * how a rope passes to a buddy, and how a climber under the terrain is lifted out. The tests reach
 * into the world's public maps and physics handles, both to set up a situation between ticks and
 * to read the outcome. State set by hand must therefore be in place before the step or the hash
 * that is meant to see it. The last test runs one busy scene twice and compares the hash after
 * each tick.
 */
#include "sim/sim.h"

#include <gtest/gtest.h>

#include "sim/terrain.h"

namespace veltrock::sim {
namespace {

using Inputs = std::map<std::uint8_t, TickInput>;

// The 81 heights are a grid of 9 x 9 corners, one more per side than the 8 passed first. With
// equal heights, the expected positions do not depend on where on the terrain a climber stands.
std::shared_ptr<const Terrain> flat_sim_terrain(float height) {
    return std::make_shared<const Terrain>(8, 4.0f, std::vector<float>(81, height));
}

void settle(Sim& sim, int ticks) {
    for (int i = 0; i < ticks; ++i) sim.step({});
}

// Literal hashes pin both the set of hashed values and the order in which they are mixed. Any
// change to either shows here, even one on which two runs of the same program would still agree.
TEST(SimHash, EmptyWorldAtTickZeroAndOne) {
    Sim sim{Level{}};
    EXPECT_EQ(sim.tick, 0u);
    EXPECT_EQ(sim.state_hash(), 0xa8c7f832281a39c5ull);
    sim.step({});
    EXPECT_EQ(sim.tick, 1u);
    EXPECT_EQ(sim.state_hash(), 0x89cd31291d2aefa4ull);
}

// Taking the entry out again has to restore the old hash, which shows that the hash depends on the
// present state alone and not on the path that led to it.
TEST(SimHash, DisconnectingAClimberChangesTheHash) {
    Sim sim{playground_level()};
    sim.add_avatar(3);
    const std::uint64_t before = sim.state_hash();
    EXPECT_EQ(sim.state_hash(), before);  // reading changes nothing
    sim.disconnected.insert(3);
    EXPECT_NE(sim.state_hash(), before);
    sim.disconnected.erase(3);
    EXPECT_EQ(sim.state_hash(), before);
}

// 0.0f and -0.0f compare equal, so only a hash over the bits can tell these two worlds apart. They
// are first shown to hash alike, which leaves the sign as the one difference.
TEST(SimHash, TheSignOfAZeroVelocityCounts) {
    Sim a{Level{}}, b{Level{}};
    a.add_avatar(0);
    b.add_avatar(0);
    EXPECT_EQ(a.state_hash(), b.state_hash());
    b.physics.set_linvel(b.avatars.at(0).body, {0.0f, -0.0f, 0.0f}, Activation::LeaveAsleep);
    EXPECT_NE(a.state_hash(), b.state_hash());
}

// The holder counts only while the item is held. Once held is cleared by hand after the pick-up,
// changing the holder from 5 back to 4 must leave the hash alone, so a stale holder cannot make
// two equal worlds look different.
TEST(SimHash, HeldItemsHashTheirHolder) {
    Sim sim{playground_level()};
    sim.add_avatar(4);
    const std::uint64_t lying = sim.state_hash();
    sim.items[0].pick_up(sim, 4);
    const std::uint64_t held_by_4 = sim.state_hash();
    EXPECT_NE(held_by_4, lying);
    sim.items[0].holder = 5;
    EXPECT_NE(sim.state_hash(), held_by_4);
    sim.items[0].held = false;  // neither a body nor a holder
    const std::uint64_t nowhere = sim.state_hash();
    sim.items[0].holder = 4;
    EXPECT_EQ(sim.state_hash(), nowhere);
}

TEST(SimNew, PlaygroundItemsAreSpawnedInOrder) {
    const Sim sim{playground_level()};
    ASSERT_EQ(sim.items.size(), 3u);
    // The level adds 54 colliders but no bodies: the body count below is 3, one for each item.
    EXPECT_EQ(sim.physics.collider_count(), 54u + 3u);
    EXPECT_EQ(sim.physics.body_count(), 3u);
    const Item& pole = sim.items[0];
    EXPECT_EQ(pole.kind, ItemKind::Pole);
    EXPECT_EQ(pole.length, 10.0f);
    ASSERT_TRUE(pole.body.has_value());
    EXPECT_TRUE(sim.physics.is_sleeping(*pole.body));
    // The pole's ends lie at (5.9, 0.1, 1) and (7.42, 9.85, 1), about 9.87 apart, while its length
    // is 10. The two points therefore fix its centre and direction, not its size.
    const Vec3 mid{(5.9f + 7.42f) / 2.0f, (0.1f + 9.85f) / 2.0f, 1.0f};
    EXPECT_EQ(sim.physics.translation(*pole.body), mid);
    // The pole's axis (local y) runs from A to B.
    const Vec3 axis = sim.physics.rotation(*pole.body).rotate({0.0f, 1.0f, 0.0f});
    const Vec3 want = Vec3{7.42f - 5.9f, 9.85f - 0.1f, 0.0f}.normalized();
    EXPECT_NEAR(axis.x, want.x, 1e-5f);
    EXPECT_NEAR(axis.y, want.y, 1e-5f);
    for (std::uint64_t i = 1; i < 3; ++i) {
        const Item& rope = sim.items[i];
        EXPECT_EQ(rope.kind, ItemKind::Rope);
        EXPECT_EQ(rope.index, i);
        ASSERT_TRUE(rope.body.has_value());
        EXPECT_EQ(sim.physics.body_type(*rope.body), BodyType::Fixed);
        EXPECT_EQ(sim.collider_owners.at(*rope.collider), ColliderOwner::item(i));
        EXPECT_EQ(sim.physics.groups(*rope.collider), (InteractionGroups{Group::kG3, Group::kAll}));
    }
    EXPECT_EQ(sim.physics.translation(*sim.items[1].body), (Vec3{7.4f, 2.35f, -4.0f}));
    EXPECT_EQ(sim.level, playground_level());
    EXPECT_TRUE(sim.avatars.empty());
    EXPECT_EQ(sim.tick, 0u);
}

TEST(SimNew, FixedRopeItemsNeverMoveAndThePoleStaysAsleep) {
    Sim sim{playground_level()};
    const std::uint64_t start = sim.state_hash();
    settle(sim, 120);
    for (const Item& item : sim.items) EXPECT_TRUE(item.body.has_value());
    EXPECT_EQ(sim.physics.translation(*sim.items[1].body), (Vec3{7.4f, 2.35f, -4.0f}));
    // Nothing but the tick changed.
    Sim fresh{playground_level()};
    // The tick is part of the hash, so the fresh world is given the same one by hand. Equal hashes
    // then mean that 120 steps left the rest of the hashed state bit for bit as it was built.
    fresh.tick = 120;
    EXPECT_EQ(sim.state_hash(), fresh.state_hash());
    EXPECT_NE(sim.state_hash(), start);
}

// Start spots fill rows of five, 1.5 apart both along x and along z. Id 7 is 1 x 5 + 2, which
// gives x = 2 x 1.5 = 3 and z = 1 x 1.5 = 1.5.
TEST(SimAvatars, NewClimberStandsOnItsStartSpot) {
    Sim sim{playground_level()};
    sim.add_avatar(7);
    const Avatar& a = sim.avatars.at(7);
    EXPECT_EQ(a.id, 7);
    EXPECT_EQ(a.start_point, playground_level().spawn);
    // Row 1 of five, place 2: (3, y, 1.5) from the start point.
    EXPECT_EQ(sim.physics.translation(a.body), (Vec3{3.0f, 0.2f, 1.5f}));
    EXPECT_EQ(a.facing, pm::kPi);
    EXPECT_EQ(a.stand_up, 1.0f);
    EXPECT_FALSE(a.held_item.has_value());
    EXPECT_TRUE(a.events.empty());
    EXPECT_EQ(a.ground_owner.kind, OwnerKind::None);
    EXPECT_EQ(a.rope_in_reach.kind, RopeReachKind::None);
    EXPECT_EQ(a.pole_ride.state, PoleRideState::None);
    EXPECT_EQ(a.trunk.state, TrunkState::None);
    EXPECT_EQ(a.ledge.state, LedgeState::None);
    EXPECT_EQ(sim.collider_owners.at(a.collider), ColliderOwner::climber(7));
    // The body: feet at the origin, centre of mass 0.85 up, mass 1, group 2 only.
    EXPECT_EQ(sim.physics.local_center_of_mass(a.body), (Vec3{0.0f, 0.85f, 0.0f}));
    EXPECT_EQ(sim.physics.mass(a.body), 1.0f);
    EXPECT_EQ(sim.physics.groups(a.collider), (InteractionGroups{Group::kG2, Group::kAll}));
    EXPECT_EQ(sim.physics.linear_damping(a.body), 0.05f);
    EXPECT_EQ(sim.physics.angular_damping(a.body), 0.6f);
    EXPECT_EQ(sim.physics.locked_axes(a.body), LockedAxes{});
}

// Id 100 is 20 x 5 + 0, so it starts at x = 0 and z = 20 x 1.5 = 30.
TEST(SimAvatars, BuddyIdsFollowTheRowRule) {
    Sim sim{playground_level()};
    sim.add_avatar(100);
    EXPECT_EQ(sim.physics.translation(sim.avatars.at(100).body), (Vec3{0.0f, 0.2f, 30.0f}));
}

// This level has no terrain and its spawn lies 5 below zero. The height is raised to 0.1, while x
// and z stay as given.
TEST(SimAvatars, StartHeightIsAtLeastAboveFlatGround) {
    Level level;
    level.spawn = {2.0f, -5.0f, 0.0f};
    Sim sim{level};
    sim.add_avatar(0);
    EXPECT_EQ(sim.physics.translation(sim.avatars.at(0).body), (Vec3{2.0f, 0.1f, 0.0f}));
}

TEST(SimAvatars, ClimberStandsOnTheGround) {
    Sim sim{playground_level()};
    sim.add_avatar(0);
    settle(sim, 90);
    const Vec3 feet = sim.physics.translation(sim.avatars.at(0).body);
    EXPECT_NEAR(feet.y, 0.0f, 0.05f);
    // The feet alone would also be near the ground for a climber lying down; the centre of mass at
    // 0.85 shows that it is upright.
    EXPECT_NEAR(sim.physics.center_of_mass(sim.avatars.at(0).body).y, 0.85f, 0.05f);
}

TEST(SimAvatars, SecondClimberGoesBesideAnOccupiedSpot) {
    Sim sim{playground_level()};
    sim.add_avatar(0);
    // Climber 0 takes climber 1's start spot.
    sim.physics.set_translation(sim.avatars.at(0).body, {1.5f, 0.2f, 0.0f}, Activation::Wake);
    // Whether a spot is taken is decided while the climber is being added, so climber 0 has to be
    // moved there first. The spot found by the search is measured from the ground, hence 0.1 and
    // not the 0.2 of an ordinary start.
    sim.add_avatar(1);
    // Circle 1, j = 0: 1.5 further along +x, on the ground + 0.1.
    const Vec3 p = sim.physics.translation(sim.avatars.at(1).body);
    EXPECT_FLOAT_EQ(p.x, 3.0f);
    EXPECT_EQ(p.y, 0.1f);
    EXPECT_EQ(p.z, 0.0f);
}

TEST(SimAvatars, SpotTests) {
    Sim sim{playground_level()};
    EXPECT_TRUE(sim.is_spot_free({0.0f, 0.1f, 0.0f}));
    EXPECT_FALSE(sim.is_spot_free({8.5f, 0.1f, 0.0f}));   // inside the wall
    EXPECT_FALSE(sim.is_spot_free({8.5f, 11.0f, 0.0f}));  // the body would reach into its top
    EXPECT_TRUE(sim.is_spot_free({8.5f, 12.1f, 0.0f}));   // standing on the wall
    sim.add_avatar(0);
    // Climber 0 stands at the start point, about 1.39 away horizontally, which is less than the
    // 1.5 between start spots. The same x and z at height 2.5 are free, so a climber blocks a spot
    // only near its own height.
    EXPECT_FALSE(sim.is_spot_free({1.3f, 0.1f, 0.5f}));
    EXPECT_TRUE(sim.is_spot_free({1.3f, 2.5f, 0.5f}));
}

TEST(SimAvatars, AddingAnExistingIdIsAProgrammingError) {
    Sim sim{playground_level()};
    sim.add_avatar(2);
    // The death check runs the call in a child process, so stopping there does not end the test
    // program. The text is matched against what the child writes to its error output.
    EXPECT_DEATH(sim.add_avatar(2), "already exists");
}

TEST(SimAvatars, OwnRopeGoesStraightIntoThePlayersHands) {
    Level level = playground_level();
    level.own_rope = true;
    Sim sim{level};
    sim.add_avatar(4);
    sim.add_avatar(104);  // buddies get none
    ASSERT_EQ(sim.items.size(), 4u);
    const Item& rope = sim.items[3];
    EXPECT_EQ(rope.index, 3u);
    EXPECT_EQ(rope.kind, ItemKind::Rope);
    EXPECT_TRUE(rope.held);
    EXPECT_EQ(rope.holder, 4);
    EXPECT_FALSE(rope.body.has_value());
    EXPECT_FALSE(rope.collider.has_value());
    // Holding is recorded on both sides, as the item's holder and as the climber's held_item, and
    // the two must agree. The rope's index is 3 because it is appended after the level's three
    // items.
    EXPECT_EQ(sim.avatars.at(4).held_item, std::optional<std::uint64_t>{3});
    EXPECT_FALSE(sim.avatars.at(104).held_item.has_value());
    // The coil's body came and went: only the level, the three items and two climbers remain.
    EXPECT_EQ(sim.physics.collider_count(), 54u + 3u + 2u);
    EXPECT_EQ(sim.collider_owners.size(), 54u + 3u + 2u);
}

TEST(SimAvatars, RemovingAClimberTakesItsBodyAndBookkeeping) {
    Sim sim{playground_level()};
    sim.add_avatar(0);
    sim.add_avatar(1);
    sim.step({{0, TickInput{}}});
    sim.disconnected.insert(1);
    // A copy, not a reference: removal erases the map entry, and the body and collider handles are
    // still needed afterwards to ask whether they are gone.
    const Avatar one = sim.avatars.at(1);
    sim.remove_avatar(1);
    EXPECT_EQ(sim.avatars.count(1), 0u);
    EXPECT_FALSE(sim.physics.contains(one.body));
    EXPECT_FALSE(sim.physics.contains(one.collider));
    EXPECT_EQ(sim.collider_owners.count(one.collider), 0u);
    EXPECT_EQ(sim.disconnected.count(1), 0u);
    EXPECT_EQ(sim.latched_inputs.count(1), 0u);
    // An id without a climber still loses its bookkeeping; the world is untouched.
    sim.disconnected.insert(9);
    sim.latched_inputs[9] = TickInput{};
    // Taken while id 9 still has its entries. The hash is the same once they are removed, so
    // entries of an id without a climber do not enter it.
    const std::uint64_t h = sim.state_hash();
    sim.remove_avatar(9);
    EXPECT_TRUE(sim.disconnected.empty());
    EXPECT_EQ(sim.latched_inputs.count(9), 0u);
    EXPECT_EQ(sim.state_hash(), h);
    EXPECT_EQ(sim.avatars.size(), 1u);
}

TEST(SimStep, EffectiveInputsOfDisconnectedPlayers) {
    Sim sim{playground_level()};
    sim.add_avatar(0);
    sim.add_avatar(1);
    sim.add_avatar(2);
    // With no earlier input to fall back on, this climber gets a neutral one.
    sim.disconnected.insert(2);  // before it ever stepped
    TickInput held;
    held.move_x = 0;
    held.move_z = -127;
    held.forward = 1;
    held.yaw = 12345;
    held.pitch = -2000;
    held.buttons = Buttons::RUN | Buttons::HOOK_MODE | Buttons::PRIMARY;
    sim.step({{0, held}, {1, held}, {7, held}});  // 7 has no climber
    EXPECT_EQ(sim.latched_inputs.at(0), held);
    EXPECT_EQ(sim.latched_inputs.count(7), 0u);
    EXPECT_EQ(sim.latched_inputs.at(2), TickInput{});
    sim.disconnected.insert(0);
    sim.step({{0, TickInput{}}, {1, TickInput{}}});
    // After a disconnect, the view angles and HOOK_MODE survive from the last input. Movement, RUN
    // and PRIMARY are dropped, and the input still sent for climber 0 in that step is ignored.
    TickInput kept;
    kept.yaw = 12345;
    kept.pitch = -2000;
    kept.buttons = Buttons::HOOK_MODE;
    EXPECT_EQ(sim.latched_inputs.at(0), kept);
    EXPECT_EQ(sim.latched_inputs.at(1), TickInput{});
    // The kept input is now reduced a second time and must come out unchanged, or a disconnected
    // climber would drift from tick to tick.
    sim.step({});
    EXPECT_EQ(sim.latched_inputs.at(0), kept);
    EXPECT_EQ(sim.tick, 3u);
}

// A rope held by climber 0 at arc 3, as a throw would leave it.
struct BuddyWorld {
    Sim sim{playground_level()};
    BuddyWorld() {
        sim.add_avatar(0);
        // Settling comes before the rope exists, so the climber is standing and the rope has not
        // been stepped when a test presses the button.
        settle(sim, 60);
        Rope r;
        r.id = 5;
        r.nodes.resize(2);
        r.holders[0] = 3.0f;
        r.owner = 0;
        sim.ropes.push_back(r);
        grip(0);
        sim.avatars.at(0).facing = pm::kPi * 0.5f;  // along +x
    }
    // This is the climber's half of the hold; the other half is its entry in the rope's holders,
    // and a buddy call needs both. The rope number has to match the id given in the constructor.
    void grip(std::uint8_t id) {
        RopeGrip g;
        g.rope = 5;
        g.climb_dir = -1.0f;
        sim.avatars.at(id).rope_grip = g;
    }
    void press() {
        TickInput in;
        in.buttons = Buttons::BUDDY;
        sim.step({{0, in}});
    }
    // Needs at least one event, and must be read before the next step, which clears them.
    AvatarEventKind last_event(std::uint8_t id) const {
        return sim.avatars.at(id).events.back().kind;
    }
};

TEST(SimBuddy, WithoutAServableRopeOnlyTheEventHappens) {
    struct Case {
        const char* name;
        // Each case breaks one link between climber and rope and leaves the others whole, in a
        // world of its own so that no damage carries over.
        void (*spoil)(BuddyWorld&);
    };
    const Case cases[] = {
        {"no grip", [](BuddyWorld& w) { w.sim.avatars.at(0).rope_grip.reset(); }},
        {"rope not in the list", [](BuddyWorld& w) { w.sim.avatars.at(0).rope_grip->rope = 6; }},
        {"not a holder", [](BuddyWorld& w) { w.sim.ropes[0].holders.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuddyWorld w;
        c.spoil(w);
        w.press();
        EXPECT_EQ(w.last_event(0), AvatarEventKind::NoRopeForBuddy);
        EXPECT_EQ(w.sim.avatars.size(), 1u);
        EXPECT_EQ(w.sim.ropes[0].owner, 0);
    }
}

TEST(SimBuddy, TheBuddyTakesOverTheRope) {
    BuddyWorld w;
    const Vec3 t = w.sim.physics.translation(w.sim.avatars.at(0).body);
    w.press();
    EXPECT_EQ(w.last_event(0), AvatarEventKind::BuddyHolding);
    ASSERT_EQ(w.sim.avatars.count(100), 1u);
    const Avatar& b = w.sim.avatars.at(100);
    const Rope& r = w.sim.ropes[0];
    EXPECT_EQ(r.holders, (std::map<std::uint8_t, float>{{100, 3.0f}}));
    EXPECT_EQ(r.owner, 100);
    EXPECT_FALSE(w.sim.avatars.at(0).rope_grip.has_value());
    ASSERT_TRUE(b.rope_grip.has_value());
    EXPECT_EQ(b.rope_grip->rope, 5u);
    EXPECT_FALSE(b.rope_grip->climbing);
    EXPECT_EQ(b.rope_grip->climb_dir, -1.0f);
    EXPECT_EQ(b.facing, pm::kPi * 0.5f);
    EXPECT_FALSE(b.held_item.has_value());
    // 0.9 behind the presser and 0.1 higher, then one physics step.
    const Vec3 p = w.sim.physics.translation(b.body);
    EXPECT_NEAR(p.x, t.x - 0.9f, 0.02f);
    EXPECT_NEAR(p.y, t.y + 0.1f, 0.02f);
    EXPECT_NEAR(p.z, t.z, 0.02f);

    // Events live for one tick: the next update clears them.
    w.sim.step({});
    EXPECT_TRUE(w.sim.avatars.at(0).events.empty());

    // A second call reuses the buddy.
    w.grip(0);
    // Climber 0 is made a holder again beside the buddy. The new call must leave the buddy as sole
    // holder at the presser's arc of 4, not at the arc it held before.
    w.sim.ropes[0].holders[0] = 4.0f;
    w.press();
    EXPECT_EQ(w.last_event(0), AvatarEventKind::BuddyHolding);
    EXPECT_EQ(w.sim.avatars.size(), 2u);
    EXPECT_EQ(w.sim.ropes[0].holders, (std::map<std::uint8_t, float>{{100, 4.0f}}));
}

// After the first press, climber 100 holds the rope properly, so the refusal comes from its being
// a buddy and not from a missing link.
TEST(SimBuddy, BuddiesDoNotCallBuddies) {
    BuddyWorld w;
    w.press();
    TickInput in;
    in.buttons = Buttons::BUDDY;
    w.sim.step({{100, in}});
    EXPECT_EQ(w.last_event(100), AvatarEventKind::NoRopeForBuddy);
    EXPECT_EQ(w.sim.avatars.size(), 2u);
}

TEST(SimStep, TerrainRescue) {
    Level level;
    level.terrain = flat_sim_terrain(5.0f);
    level.spawn = {0.0f, 5.2f, 0.0f};
    Sim sim{level};
    sim.add_avatar(0);
    const BodyHandle body = sim.avatars.at(0).body;
    // Wholly below the surface, falling and drifting.
    sim.physics.set_translation(body, {1.0f, 2.0f, 1.0f}, Activation::Wake);
    sim.physics.set_linvel(body, {2.0f, -3.0f, 1.0f}, Activation::Wake);
    sim.step({});
    const Vec3 p = sim.physics.translation(body);
    EXPECT_EQ(p.y, 5.2f);
    EXPECT_NEAR(p.x, 1.0f + 2.0f / 60.0f, 1e-3f);
    const Vec3 v = sim.physics.linvel(body);
    EXPECT_EQ(v.y, 0.0f);
    EXPECT_NEAR(v.x, 2.0f, 0.01f);
    EXPECT_NEAR(v.z, 1.0f, 0.01f);
    // Less than 0.75 below is left to the physics.
    sim.physics.set_translation(body, {1.0f, 4.5f, 1.0f}, Activation::Wake);
    sim.physics.set_linvel(body, {}, Activation::Wake);
    sim.step({});
    EXPECT_LT(sim.physics.translation(body).y, 5.0f);
}

// Two independently built worlds, the same climbers, inputs and between-tick kicks.
std::vector<std::uint64_t> run_playground(int ticks) {
    Sim sim{playground_level()};
    // Id 4 is left out on purpose of the loop below, which sends input for 0 to 7: one input has
    // no climber, and climber 100 has no input.
    for (std::uint8_t id : {0, 1, 2, 3, 5, 6, 7, 100}) sim.add_avatar(id);
    std::vector<std::uint64_t> hashes;
    for (int t = 0; t < ticks; ++t) {
        if (t % 40 == 10) {
            // Shove one climber toward the pole and the wall, as the start-position option moves
            // one.
            auto it = sim.avatars.begin();
            // The kick moves on through the climbers: at t = 170, 170 / 40 = 4 picks the fifth
            // entry. The remainder keeps the step inside the map.
            std::advance(it, (t / 40) % sim.avatars.size());
            sim.physics.set_linvel(it->second.body, {7.0f, 3.0f, 0.5f * static_cast<float>(t % 3)},
                                   Activation::Wake);
        }
        Inputs inputs;
        for (std::uint8_t id = 0; id < 8; ++id) {
            TickInput in;
            // The remainder is 0 to 254, so the result stays within -127 to 127 and fits the
            // signed byte. For t = 40 and id 3, 319 % 255 = 64 gives -63. The yaw below passes
            // 65535 and wraps, which is well defined for an unsigned type.
            in.move_x = static_cast<std::int8_t>((t * 7 + id * 13) % 255 - 127);
            in.yaw = static_cast<std::uint16_t>(t * 300 + id);
            in.buttons = (t + id) % 9 == 0 ? Buttons::JUMP : 0;
            inputs[id] = in;
        }
        if (t == 200) sim.disconnected.insert(2);
        sim.step(inputs);
        hashes.push_back(sim.state_hash());
    }
    return hashes;
}

// Both runs get identical inputs, so a difference can only come from something outside them, such
// as the order of addresses or uninitialised memory. The loop stops at the first tick that
// differs, where the cause is closest.
TEST(SimDeterminism, TwoWorldsAgreeEveryTickFor600Ticks) {
    const std::vector<std::uint64_t> a = run_playground(600);
    const std::vector<std::uint64_t> b = run_playground(600);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t t = 0; t < a.size(); ++t) ASSERT_EQ(a[t], b[t]) << "tick " << t + 1;
}

}  // namespace
}  // namespace veltrock::sim
