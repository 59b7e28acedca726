// Taking, stepping along and letting go of ropes; the partner direction and the throw's aim.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/items.h"
#include "sim/rope.h"
#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace veltrock::sim {
namespace {

using testing::empty_level;
using testing::Harness;

// The rope starts without holders or an anchor set. Its segment is 0.5 whatever the points are, so
// they must lie 0.5 apart for an arc length to match the distance along the nodes.
Rope rope_through(std::uint64_t id, std::vector<Vec3> points) {
    Rope r;
    r.id = id;
    r.segment = 0.5f;
    for (Vec3 p : points) {
        RopeNode n;
        n.pos = p;
        r.nodes.push_back(n);
    }
    return r;
}

// Nodes 0.5 apart from `from` along `dir` (a unit vector).
Rope straight_rope(std::uint64_t id, Vec3 from, Vec3 dir, int nodes) {
    std::vector<Vec3> points;
    for (int i = 0; i < nodes; ++i) points.push_back(from + dir * (0.5f * static_cast<float>(i)));
    return rope_through(id, points);
}

// The result is a sign along the arc: 1 away from the head, -1 toward it. Another holder decides
// first. A lone holder on a seated hook is sent to the head, unless it is already there at arc 0.
// Without a hook the farther end wins: at 2.1 of 4 the head is farther, so -1, while the exact
// middle at 2.0 gives 1.
TEST(RopeTowardPartner, NearestOtherHolderElseHeadElseFartherEnd) {
    struct Case {
        const char* name;
        std::map<std::uint8_t, float> holders;
        bool anchored;
        float x;
        float expected;
    };
    const Case cases[] = {
        {"other ahead", {{0, 2.0f}, {1, 5.0f}}, false, 2.0f, 1.0f},
        {"other behind", {{0, 4.0f}, {1, 1.0f}}, false, 4.0f, -1.0f},
        {"same arc counts as ahead", {{0, 3.0f}, {1, 3.0f}}, false, 3.0f, 1.0f},
        {"the nearer of two", {{0, 4.0f}, {1, 9.0f}, {2, 3.5f}}, false, 4.0f, -1.0f},
        {"equal distance keeps the lower id", {{0, 4.0f}, {1, 5.0f}, {2, 3.0f}}, false, 4.0f, 1.0f},
        {"alone on a seated hook", {{0, 4.0f}}, true, 4.0f, -1.0f},
        {"alone at the seated head", {{0, 0.0f}}, true, 0.0f, 1.0f},
        {"alone, near half", {{0, 2.0f}}, false, 2.0f, 1.0f},
        {"alone, far half", {{0, 2.1f}}, false, 2.1f, -1.0f},
    };
    for (const Case& c : cases) {
        Rope r = straight_rope(1, {}, {1, 0, 0}, 9);  // arc 0 to 4
        r.holders = c.holders;
        // Set after the holders because both belong to the rope's state, not to the call:
        // toward_partner gets only the asking climber's id and arc.
        r.anchored = c.anchored ? 1 : 0;
        EXPECT_EQ(r.toward_partner(0, c.x), c.expected) << c.name;
    }
}

TEST(ThrowDirection, AimsAwayFromTheCameraAndUpward) {
    const Vec3 level = throw_direction(0.0f, 0.0f);
    EXPECT_NEAR(level.x, 0.0f, 1e-6f);
    EXPECT_NEAR(level.y, std::sin(0.55f), 1e-6f);
    EXPECT_NEAR(level.z, -std::cos(0.55f), 1e-6f);
    EXPECT_NEAR(level.length(), 1.0f, 1e-6f);
    // Looking along -x (yaw pi/2) throws along -x; the elevation is clamped both ways.
    const Vec3 west = throw_direction(pm::kPi * 0.5f, 2.0f);
    // Pitch works against the elevation. Pitch 0 gives 0.55 radians, 2.0 would go far below the
    // horizon and stops at 0.12, and -2.0 stops at 1.35.
    EXPECT_NEAR(west.y, std::sin(0.12f), 1e-6f);
    EXPECT_LT(west.x, -0.9f);
    EXPECT_NEAR(throw_direction(0.0f, -2.0f).y, std::sin(1.35f), 1e-6f);
}

// A settled climber in an empty level. The order of the members matters: `a` is bound to the
// avatar inside `h`, so `h` must be built first. A copy of this struct would still refer to the
// avatar of the original.
struct GripWorld {
    Harness h{empty_level()};
    Avatar& a;
    GripWorld() : a(h.add(0)) { h.run(30); }
    Rope& add(Rope r) {
        h.sim().ropes.push_back(std::move(r));
        return h.sim().ropes.back();
    }
    // Builds the result of a reach by hand, so a test picks the rope, arc and kind itself. Nothing
    // checks that the rope exists, which the vanished rope test relies on.
    RopeInReach reach(std::uint64_t rope, float arc, RopeReachKind kind) {
        RopeInReach r;
        r.rope = rope;
        r.arc = arc;
        r.kind = kind;
        return r;
    }
};

TEST(AvatarGrabRope, AVanishedRopeGivesNoGripAndNoEvent) {
    GripWorld w;
    w.a.events.clear();
    // No rope was added, so id 9 matches nothing. The grab must then leave the climber as it was,
    // without a grip pointing at a missing rope.
    w.a.grab_rope(w.h.sim().ropes, w.reach(9, 1.0f, RopeReachKind::Take));
    EXPECT_FALSE(w.a.rope_grip);
    EXPECT_TRUE(w.a.events.empty());
}

TEST(AvatarGrabRope, ClimbDirectionFollowsTheLookOnAFlatRope) {
    GripWorld w;
    w.add(straight_rope(3, {-3, 0, 2}, {1, 0, 0}, 13));  // head at x = -3, arc grows along +x
    w.a.look_yaw = pm::kPi * 0.5f;                        // looking along -x, toward the head
    w.a.events.clear();
    // Arc 3.0 is at x = 0, the middle of the rope. The look along -x runs against the growing arc,
    // hence a climb direction of -1.
    w.a.grab_rope(w.h.sim().ropes, w.reach(3, 3.0f, RopeReachKind::Take));
    ASSERT_TRUE(w.a.rope_grip);
    EXPECT_EQ(w.a.rope_grip->climb_dir, -1.0f);
    EXPECT_FALSE(w.a.rope_grip->climbing);
    EXPECT_EQ(w.h.sim().ropes[0].holders.at(0), 3.0f);
    ASSERT_EQ(w.a.events.size(), 1u);
    EXPECT_EQ(w.a.events[0].kind, AvatarEventKind::RopeEndTaken);

    // Grabbing the same rope again rewrites the grip and says so again.
    w.a.look_yaw = -pm::kPi * 0.5f;  // along +x
    // A brace other than zero, so that the 0 checked below proves the second grab resets it. The
    // holder's arc is likewise overwritten, from 3.0 to 4.5, under the same climber id.
    w.a.rope_grip->brace = 0.8f;
    w.a.grab_rope(w.h.sim().ropes, w.reach(3, 4.5f, RopeReachKind::Climb));
    EXPECT_EQ(w.a.rope_grip->climb_dir, 1.0f);
    EXPECT_TRUE(w.a.rope_grip->climbing);
    EXPECT_EQ(w.a.rope_grip->brace, 0.0f);
    EXPECT_EQ(w.h.sim().ropes[0].holders.at(0), 4.5f);
    EXPECT_EQ(w.a.events.back().kind, AvatarEventKind::RopeGripped);
}

TEST(AvatarGrabRope, HangingStraightFromASeatedHookClimbsTowardTheHead) {
    GripWorld w;
    // The head is at y = 6 and the other end at y = 0, so the hands at arc 5 are at y = 1. Up is
    // toward smaller arcs, which is why -1 is expected.
    Rope& r = w.add(straight_rope(4, {1, 6, 1}, {0, -1, 0}, 13));
    r.anchored = 1;
    w.a.grab_rope(w.h.sim().ropes, w.reach(4, 5.0f, RopeReachKind::Climb));
    ASSERT_TRUE(w.a.rope_grip);
    EXPECT_EQ(w.a.rope_grip->climb_dir, -1.0f);
}

// The grip names a single rope, while each rope keeps its own holders. Without leaving rope 1
// first, its holders would still list a climber whose grip names rope 2.
TEST(AvatarGrabRope, AnotherRopeIsLetGoFirst) {
    GripWorld w;
    w.add(straight_rope(1, {0, 0, 3}, {1, 0, 0}, 9));
    w.add(straight_rope(2, {0, 0, -3}, {1, 0, 0}, 9));
    w.a.grab_rope(w.h.sim().ropes, w.reach(1, 1.0f, RopeReachKind::Take));
    w.a.grab_rope(w.h.sim().ropes, w.reach(2, 1.0f, RopeReachKind::Take));
    EXPECT_TRUE(w.h.sim().ropes[0].holders.empty());
    EXPECT_EQ(w.h.sim().ropes[1].holders.count(0), 1u);
    EXPECT_EQ(w.a.rope_grip->rope, 2u);
}

// The rope slopes down toward its head: the head end is lower.
Rope sloping_rope() {
    return straight_rope(6, {0, 0, 0}, Vec3{1, 1, 0}.normalized(), 17);  // arc 0 to 8
}

// With brace 0 the hands slip 0.7 toward the lower head, from 4.0 to 3.3. With brace 1 they stay
// at 4.0, yet the climbing grip still ends and the event is still sent.
TEST(AvatarRopeStep, HandsMoveTowardTheLowerSide) {
    struct Case {
        float brace;
        float expected_arc;
    };
    for (const Case c : {Case{0.0f, 3.3f}, Case{1.0f, 4.0f}}) {
        GripWorld w;
        w.add(sloping_rope());
        w.a.grab_rope(w.h.sim().ropes, w.reach(6, 4.0f, RopeReachKind::Climb));
        w.a.rope_grip->brace = c.brace;
        // Set so that the checks after the step show hang and hands_low being cleared, not merely
        // left at their defaults.
        w.a.rope_grip->hang = 0.3f;
        w.a.rope_grip->hands_low = true;
        w.a.events.clear();
        w.a.rope_step(w.h.sim().ropes[0]);
        EXPECT_NEAR(w.h.sim().ropes[0].holders.at(0), c.expected_arc, 1e-5f) << c.brace;
        EXPECT_FALSE(w.a.rope_grip->climbing);
        EXPECT_FALSE(w.a.rope_grip->hang);
        EXPECT_FALSE(w.a.rope_grip->hands_low);
        ASSERT_EQ(w.a.events.size(), 1u);
        EXPECT_EQ(w.a.events[0].kind, AvatarEventKind::RopeStep);
    }
}

TEST(AvatarRopeStep, AClimberThatIsNoHolderStillGetsTheEvent) {
    GripWorld w;
    w.add(sloping_rope());
    w.a.events.clear();
    // The climber never grabbed the rope. The step must not create a holder entry for it as a side
    // effect of looking up its arc.
    w.a.rope_step(w.h.sim().ropes[0]);
    EXPECT_TRUE(w.h.sim().ropes[0].holders.empty());
    ASSERT_EQ(w.a.events.size(), 1u);
}

TEST(AvatarTakeClimbingGrip, HandsMoveUpUnlessKeptAndStopNearASeatedHead) {
    struct Case {
        const char* name;
        Vec3 dir;
        bool anchored;
        float arc;
        GripSwitch by;
        GripHands hands;
        float expected;
    };
    constexpr GripSwitch kItself = GripSwitch::ByItself;
    constexpr GripHands kUp = GripHands::StepUp;
    const Case cases[] = {
        {"rising with the arc", Vec3{1, 1, 0}.normalized(), false, 4.0f, kItself, kUp, 4.7f},
        {"rising toward the head", Vec3{1, -1, 0}.normalized(), false, 4.0f, kItself, kUp, 3.3f},
        {"kept", Vec3{1, -1, 0}.normalized(), false, 4.0f, kItself, GripHands::Stay, 4.0f},
        {"by the player", Vec3{1, 1, 0}.normalized(), false, 4.0f, GripSwitch::ByPlayer, kUp, 4.7f},
        {"never past 1.2 from a seated head", Vec3{1, -1, 0}.normalized(), true, 1.5f, kItself, kUp,
         1.2f},
        {"already closer than 1.2 stays", Vec3{1, -1, 0}.normalized(), true, 1.0f, kItself, kUp,
         1.0f},
    };
    for (const Case& c : cases) {
        GripWorld w;
        Rope& r = w.add(straight_rope(7, {0, 5, 0}, c.dir, 17));
        r.anchored = c.anchored ? 1 : 0;
        // Taken with the Take kind, so the grip is not a climbing one yet and the switch below has
        // something to change.
        w.a.grab_rope(w.h.sim().ropes, w.reach(7, c.arc, RopeReachKind::Take));
        w.a.throw_charge = 0.4f;
        w.a.rope_grip->hang = 0.2f;
        // Drops the event of the grab above, so the single event expected later can only come from
        // the switch.
        w.a.events.clear();
        w.a.take_climbing_grip(w.h.sim().ropes[0], c.by, c.hands);
        EXPECT_NEAR(w.h.sim().ropes[0].holders.at(0), c.expected, 1e-5f) << c.name;
        EXPECT_TRUE(w.a.rope_grip->climbing) << c.name;
        EXPECT_EQ(w.a.rope_grip->auto_grip, c.by == GripSwitch::ByItself) << c.name;
        EXPECT_FALSE(w.a.rope_grip->hang) << c.name;
        EXPECT_EQ(w.a.throw_charge, 0.0f) << c.name;
        ASSERT_EQ(w.a.events.size(), 1u) << c.name;
        EXPECT_EQ(w.a.events[0].kind, AvatarEventKind::RopeGripped) << c.name;
    }
}

TEST(AvatarLetGoRope, LeavesTheHoldersAndSaysSoWhenAsked) {
    GripWorld w;
    w.add(sloping_rope());
    w.a.grab_rope(w.h.sim().ropes, w.reach(6, 2.0f, RopeReachKind::Take));
    w.a.events.clear();
    w.a.let_go_rope(w.h.sim().ropes, LetGoEvent::Announce);
    EXPECT_FALSE(w.a.rope_grip);
    EXPECT_TRUE(w.h.sim().ropes[0].holders.empty());
    ASSERT_EQ(w.a.events.size(), 1u);
    EXPECT_EQ(w.a.events[0].kind, AvatarEventKind::LetGo);
    // Without a grip nothing is said.
    w.a.let_go_rope(w.h.sim().ropes, LetGoEvent::Announce);
    // The events were not cleared in between, so the one still counted is the first LetGo.
    EXPECT_EQ(w.a.events.size(), 1u);
    // Silently: the grip ends without a word.
    w.a.grab_rope(w.h.sim().ropes, w.reach(6, 2.0f, RopeReachKind::Take));
    w.a.events.clear();
    w.a.let_go_rope(w.h.sim().ropes, LetGoEvent::Silent);
    EXPECT_FALSE(w.a.rope_grip);
    EXPECT_TRUE(w.h.sim().ropes[0].holders.empty());
    EXPECT_TRUE(w.a.events.empty());
}

TEST(AvatarReleaseAll, APoleIsDroppedStandingAtTheFeet) {
    Level level = empty_level();
    level.item_spawns.push_back(
        {SpawnPlacement::AlongSegment, ItemKind::Pole, 0, {5, 0.1f, 0}, {5, 0.1f, 10}});
    Harness h(level);
    Avatar& a = h.add(0);
    h.run(30);
    // Holding a pole is recorded on both sides, in the item and in the climber's held_item, so the
    // test sets both by hand.
    h.sim().items[0].pick_up(h.sim(), 0);
    a.held_item = 0;
    a.pole_lowering = 0.7f;
    h.sim().ropes.push_back(sloping_rope());
    // The rope link is two-sided as well: the holder entry on the rope and the grip on the
    // climber. Releasing must undo both.
    h.sim().ropes[0].holders[0] = 2.0f;
    RopeGrip grip;
    grip.rope = 6;
    a.rope_grip = grip;
    a.events.clear();
    // Read before the release, as the place the pole is expected at: the same x, and its body 1.0
    // above the feet.
    const Vec3 feet = h.feet(0);
    a.release_all(h.sim(), h.sim().items, h.sim().ropes);
    EXPECT_FALSE(a.held_item);
    EXPECT_FALSE(a.rope_grip);
    EXPECT_TRUE(h.sim().ropes[0].holders.empty());
    EXPECT_EQ(a.pole_lowering, 0.0f);
    const Item& pole = h.sim().items[0];
    ASSERT_TRUE(pole.body);
    EXPECT_FALSE(pole.held);
    EXPECT_TRUE(pole.dropped);
    EXPECT_EQ(pole.dropper, 0);
    const Vec3 at = h.sim().physics.translation(*pole.body);
    EXPECT_NEAR(at.x, feet.x, 1e-5f);
    EXPECT_NEAR(at.y, feet.y + 1.0f, 1e-5f);
    // Only the dropped pole is reported. The rope is let go in the same call without an event of
    // its own.
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0], AvatarEvent::dropped(0));
}

TEST(AvatarReleaseAll, HangingOnALedgeEndsQuietlyWithGravityBack) {
    GripWorld w;
    w.a.ledge.state = LedgeState::Hanging;
    // The hang is faked by its state and a gravity scale of 0. Ending the state alone would leave
    // the climber floating, so the release must also set the scale back to 1.
    w.h.sim().physics.set_gravity_scale(w.a.body, 0.0f, Activation::LeaveAsleep);
    w.a.events.clear();
    w.a.release_all(w.h.sim(), w.h.sim().items, w.h.sim().ropes);
    EXPECT_FALSE(w.a.ledge.active());
    EXPECT_EQ(w.h.sim().physics.gravity_scale(w.a.body), 1.0f);
    EXPECT_TRUE(w.a.events.empty());
}

}  // namespace
}  // namespace veltrock::sim
