// The rope record, its queries and edits, and the steps of Rope::step on hand-made chains.
#include "sim/rope.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sim/sim.h"
#include "sim/tests/avatar_steps.h"
#include "sim/tests/harness.h"

namespace veltrock::sim {
namespace {

using testing::empty_level;
using testing::kDt;

// A rope of nodes at the given points, at rest, no longer paying out and held by nobody.
Rope chain(const std::vector<Vec3>& points) {
    Rope r;
    r.id = 7;
    r.length = 40.0f;
    for (std::size_t i = 0; i < points.size(); ++i) {
        RopeNode n;
        n.pos = n.prev = n.safe_pos = points[i];
        n.inv_mass = i == 0 ? Rope::kHeadInvMass : Rope::kNodeInvMass;
        n.radius = i == 0 ? Rope::kHeadRadius : Rope::kNodeRadius;
        r.nodes.push_back(n);
    }
    return r;
}

// n nodes along +x from `start`, `spacing` apart.
Rope straight_chain(Vec3 start, std::size_t n, float spacing) {
    std::vector<Vec3> points;
    for (std::size_t i = 0; i < n; ++i) {
        points.push_back(start + Vec3{spacing * static_cast<float>(i), 0.0f, 0.0f});
    }
    return chain(points);
}

Vec3 velocity_of(const RopeNode& n) {
    return (n.pos - n.prev) / kDt;
}

// ---- Rope::new ----

struct NewRopeCase {
    float hand_distance;
    std::size_t nodes;  // the head included
    float owner_arc;
};

class RopeNew : public ::testing::TestWithParam<NewRopeCase> {};

TEST_P(RopeNew, CountsNodesFromTheHandToHeadDistance) {
    const NewRopeCase c = GetParam();
    const Vec3 head{1.0f, 2.0f, 3.0f};
    const Vec3 hand = head + Vec3{0.0f, -0.6f, 0.8f} * c.hand_distance;
    const Rope r(4, 2, hand, head, {6.0f, 3.0f, 0.0f}, 9, 40.0f);
    ASSERT_EQ(r.nodes.size(), c.nodes);
    EXPECT_EQ(r.holders.size(), 1u);
    EXPECT_EQ(r.holders.at(9), c.owner_arc);
    EXPECT_EQ(r.coiled, 40.0f - c.owner_arc);
    EXPECT_LT((r.nodes.back().pos - hand).length(), 1e-6f) << "the last node lies at the hand";
}

INSTANTIATE_TEST_SUITE_P(
    Distances, RopeNew,
    ::testing::Values(NewRopeCase{0.0f, 2, 0.5f},    // at least one node besides the head
                      NewRopeCase{0.24f, 2, 0.5f},   // 0.48 segments rounds to 0, then 1
                      NewRopeCase{1.0f, 3, 1.0f},    // two segments
                      NewRopeCase{1.25f, 4, 1.5f},   // 2.5 segments: halves round away from 0
                      NewRopeCase{1.7f, 4, 1.5f},    // 3.4 segments
                      NewRopeCase{3.0f, 7, 3.0f}));  // six

TEST(RopeNewRecord, StartsPayingOutWithVelocitiesFallingOffToTheHand) {
    const Vec3 head{0.0f, 2.0f, 0.0f};
    const Vec3 hand{0.0f, 1.0f, 0.0f};
    const Vec3 v{12.0f, 6.0f, -3.0f};
    const Rope r(11, 5, hand, head, v, 3, 40.0f);
    EXPECT_EQ(r.id, 11u);
    EXPECT_EQ(r.item, 5u);
    EXPECT_EQ(r.owner, 3);
    EXPECT_TRUE(r.paying_out);
    EXPECT_EQ(r.anchored, 0u);
    EXPECT_EQ(r.segment, 0.5f);
    EXPECT_EQ(r.ticks, 0u);
    EXPECT_EQ(r.age, 0.0f);
    ASSERT_EQ(r.nodes.size(), 3u);
    const RopeNode& h = r.nodes[0];
    EXPECT_EQ(h.prev, head - v * kTickSeconds);
    EXPECT_EQ(h.inv_mass, 1.25f);
    EXPECT_EQ(h.radius, 0.16f);
    EXPECT_EQ(h.held_tick, RopeNode::kNever);
    // Half way along the chain, half the head's speed; at rest at the hand.
    EXPECT_LT((r.nodes[1].pos - r.nodes[1].prev - v * 0.5f * kTickSeconds).length(), 1e-6f);
    EXPECT_EQ(r.nodes[2].prev, r.nodes[2].pos);
    for (const RopeNode& n : r.nodes) EXPECT_EQ(n.safe_pos, head);
    EXPECT_EQ(r.nodes[1].inv_mass, 166.66667f);
    EXPECT_EQ(r.nodes[1].radius, 0.045f);
}

TEST(RopeNewRecord, ShortRopeLeavesNothingCoiledRatherThanLess) {
    const Rope r(0, 0, {0.0f, 0.0f, 3.0f}, {}, {}, 0, 1.0f);
    EXPECT_EQ(r.nodes.size(), 7u);
    EXPECT_EQ(r.coiled, 0.0f);
}

// ---- queries ----

TEST(RopeQueries, PointAtHoldsTheArcWithinTheChain) {
    const Rope r = chain({{0.0f, 0.0f, 0.0f}, {0.5f, 0.0f, 0.0f}, {1.0f, 1.0f, 0.0f}});
    EXPECT_EQ(r.point_at(-3.0f), r.nodes[0].pos);
    EXPECT_EQ(r.point_at(0.25f), (Vec3{0.25f, 0.0f, 0.0f}));
    // At or past the far end: 0.0001 of a segment short of the last node, not the node itself.
    const float f = (3.0f - 1.0001f) - 1.0f;
    const Vec3 short_of_end = r.nodes[1].pos * (1.0f - f) + r.nodes[2].pos * f;
    EXPECT_EQ(r.point_at(1.0f), short_of_end);
    EXPECT_EQ(r.point_at(50.0f), short_of_end);
    EXPECT_NE(r.point_at(50.0f), r.nodes[2].pos);
    const RopeSegmentAt at = r.segment_at(0.8f);
    EXPECT_EQ(at.index, 1u);
    EXPECT_FLOAT_EQ(at.fraction, 0.6f);
    EXPECT_EQ(r.segment_at(50.0f).index, 1u);
}

TEST(RopeQueries, PointAtOnAnEmptyRopeStopsTheProgram) {
    const Rope r;
    EXPECT_DEATH(r.point_at(0.0f), "fewer than 2 nodes");
}

TEST(RopeQueries, UpDirectionAndSteepnessOfASlope) {
    // Rising toward the thrower's end at 45 degrees, 21 nodes (10 of arc).
    std::vector<Vec3> points;
    const float step = 0.5f / std::sqrt(2.0f);
    for (int i = 0; i < 21; ++i) {
        points.push_back({step * static_cast<float>(i), step * static_cast<float>(i), 0.0f});
    }
    Rope rising = chain(points);
    EXPECT_EQ(rising.up_direction(5.0f), 1.0f);
    EXPECT_NEAR(rising.steepness_at(5.0f), 0.7071f, 1e-4f);
    for (Vec3& p : points) p.y = -p.y;
    Rope falling = chain(points);
    EXPECT_EQ(falling.up_direction(5.0f), -1.0f);
    // Toward the head the rope rises just as steeply.
    EXPECT_NEAR(falling.steepness_at(5.0f), 0.7071f, 1e-4f);
}

TEST(RopeQueries, SteepnessAtTheHeadOfAShortRopeUsesTheHighSideOnly) {
    // Vertical above the head for 2 of arc: the low side is clamped away at the head.
    std::vector<Vec3> up;
    for (int i = 0; i < 5; ++i) up.push_back({0.0f, 0.5f * static_cast<float>(i), 0.0f});
    const Rope r = chain(up);
    // High side from 1.5 to 2 (clamped from 4): 0.5 apart, so it counts and rises straight up.
    EXPECT_NEAR(r.steepness_at(0.0f), 1.0f, 1e-5f);
    // On a rope of 1 both sides are shorter than 0.5.
    const Rope tiny = chain({{0.0f, 0.0f, 0.0f}, {0.0f, 0.5f, 0.0f}, {0.0f, 1.0f, 0.0f}});
    EXPECT_EQ(tiny.steepness_at(0.5f), 0.0f);
}

TEST(RopeQueries, RisesAheadAlongASlope) {
    std::vector<Vec3> points;
    for (int i = 0; i < 21; ++i) {
        points.push_back({0.5f * static_cast<float>(i), 0.2f * static_cast<float>(i), 0.0f});
    }
    const Rope r = chain(points);
    EXPECT_TRUE(r.rises_ahead(2.0f, 1.0f, 2.0f));    // 0.4 of height per 1 of length
    EXPECT_FALSE(r.rises_ahead(5.0f, -1.0f, 5.0f));  // downward toward the head
}

// ---- edits ----

TEST(RopeEdits, AnchorWithAVerticalDirectionSeatsTowardPlusZ) {
    Rope r = straight_chain({0.0f, 5.0f, 0.0f}, 4, 0.5f);
    r.anchor({1.0f, 2.0f, 3.0f}, {0.0f, 1.0f, 0.0f}, {1.0f, 2.0f, 4.0f});
    EXPECT_EQ(r.anchored, 1u);
    EXPECT_EQ(r.anchor_dir, (Vec3{0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(r.anchor_point, (Vec3{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(r.anchor_target, (Vec3{1.0f, 2.0f, 4.0f}));
    EXPECT_EQ(r.nodes[0].pos, r.anchor_point);
    EXPECT_EQ(r.nodes[0].prev, r.anchor_point);
    EXPECT_EQ(r.nodes[0].inv_mass, 0.0f);
    // Any horizontal direction is made unit, its height dropped.
    r.anchor({}, {3.0f, 7.0f, -4.0f}, {});
    EXPECT_EQ(r.anchor_dir, (Vec3{0.6f, 0.0f, -0.8f}));
}

TEST(RopeEdits, SwingNearGripForANonHolderChangesNothing) {
    Rope r = straight_chain({}, 10, 0.5f);
    r.holders[3] = 1.0f;
    const Rope before = r;
    EXPECT_EQ(r.swing_near_grip(4, {1.0f, 0.0f, 0.0f}, 1.0f, {}), 2);
    for (std::size_t i = 0; i < r.nodes.size(); ++i)
        EXPECT_EQ(r.nodes[i].prev, before.nodes[i].prev);
}

TEST(RopeEdits, SwingNearGripFlicksTheNodesAroundTheGrip) {
    Rope r = straight_chain({}, 12, 0.5f);
    r.holders[3] = 1.0f;
    const Vec3 swing{0.0f, 1.0f, 0.0f};
    const Vec3 base{2.0f, 0.0f, 0.0f};
    EXPECT_EQ(r.swing_near_grip(3, swing, 0.5f, base), 1);
    // Strength 20 x 0.5 + 5 = 15, full at the grip and falling off to 0 at 2.5 from it.
    EXPECT_NEAR(velocity_of(r.nodes[2]).y, 15.0f, 1e-3f);
    EXPECT_NEAR(velocity_of(r.nodes[2]).x, 2.0f, 1e-3f);
    EXPECT_NEAR(velocity_of(r.nodes[4]).y, 0.6f * 15.0f, 1e-3f);
    EXPECT_EQ(velocity_of(r.nodes[8]), Vec3{});  // 3 from the grip
    // Far from the head the flick is weaker and reports 0.
    r.holders[3] = 5.0f;
    EXPECT_EQ(r.swing_near_grip(3, swing, 0.5f, {}), 0);
    EXPECT_NEAR(velocity_of(r.nodes[10]).y, 15.0f * 0.6f, 1e-3f);
}

TEST(RopeEdits, DropCoilWithLessThanASegmentOnlyEndsThePayOut) {
    Rope r = straight_chain({}, 5, 0.5f);
    r.paying_out = true;
    r.coiled = 0.3f;
    r.holders[1] = 0.5f;
    r.drop_coil(1, {}, {0.0f, 0.0f, 1.0f});
    EXPECT_FALSE(r.paying_out);
    EXPECT_EQ(r.coiled, 0.0f);
    EXPECT_EQ(r.nodes.size(), 5u);
    EXPECT_EQ(r.holders.at(1), 2.0f);
    // Not paying out: nothing happens.
    r.coiled = 5.0f;
    r.drop_coil(1, {}, {0.0f, 0.0f, 1.0f});
    EXPECT_EQ(r.coiled, 5.0f);
}

TEST(RopeEdits, DropCoilLaysTheRestAsAPileAtTheFeet) {
    Rope r = straight_chain({0.0f, 1.0f, 0.0f}, 4, 0.5f);
    r.paying_out = true;
    r.coiled = 10.0f;
    r.holders[0] = 0.2f;
    const Vec3 feet{1.5f, 0.0f, 0.0f};
    r.drop_coil(0, feet, {1.0f, 0.0f, 0.0f});
    ASSERT_EQ(r.nodes.size(), 24u);  // 20 more
    EXPECT_EQ(r.holders.at(0), 1.5f) << "the grip moves to the last node before the pile";
    for (std::size_t i = 4; i < r.nodes.size(); ++i) {
        const RopeNode& n = r.nodes[i];
        EXPECT_NEAR((n.pos - r.nodes[i - 1].pos).length(), 0.5f, 1e-5f);
        EXPECT_EQ(n.prev, n.pos);
        EXPECT_EQ(n.safe_pos, r.nodes[i - 1].pos);
        EXPECT_EQ(n.inv_mass, Rope::kNodeInvMass);
    }
    // The pile: around (feet + 0.45 facing) just above the ground.
    const Vec3 last = r.nodes.back().pos;
    EXPECT_NEAR(last.y, 0.095f, 0.05f);
    EXPECT_LT(Vec3(last.x - 1.95f, 0.0f, last.z).length(), 1.0f);
}

// ---- Rope::step ----

struct StepWorld {
    Sim sim{empty_level()};
    void step(Rope& r) { r.step(kDt, sim, sim.avatars); }
};

TEST(RopeStep, SegmentsInTheSlackBandAreLeftAlone) {
    StepWorld w;
    // High in the air and at rest: gravity moves every node alike.
    Rope r = straight_chain({0.0f, 50.0f, 0.0f}, 8, 0.97f * 0.5f);
    const Rope before = r;
    w.step(r);
    for (std::size_t i = 0; i + 1 < r.nodes.size(); ++i) {
        EXPECT_EQ(r.nodes[i + 1].pos.x - r.nodes[i].pos.x,
                  before.nodes[i + 1].pos.x - before.nodes[i].pos.x);
    }
    EXPECT_EQ(r.nodes[3].pos.y, 50.0f - 25.0f * (kDt * kDt));
    // Stretched past a segment, the constraint pulls the nodes together.
    Rope stretched = straight_chain({0.0f, 50.0f, 0.0f}, 8, 0.6f);
    w.step(stretched);
    EXPECT_LT(stretched.nodes[4].pos.x - stretched.nodes[3].pos.x, 0.6f);
}

TEST(RopeStep, ClocksCountAndThePullInRunsOut) {
    StepWorld w;
    Rope r = straight_chain({0.0f, 50.0f, 0.0f}, 3, 0.5f);
    r.pull = RopePullIn{2, 0.02f};
    w.step(r);
    EXPECT_EQ(r.ticks, 1u);
    EXPECT_EQ(r.age, kDt);
    ASSERT_TRUE(r.pull.has_value());
    EXPECT_EQ(r.pull->remaining, 0.02f - kDt);
    w.step(r);
    EXPECT_FALSE(r.pull.has_value());
}

struct SlideCase {
    float speed;
    float after;  // expected speed after one step
};

class RopeGroundFriction : public ::testing::TestWithParam<SlideCase> {};

TEST_P(RopeGroundFriction, NodesOnFlatGroundStickBelowPointFourPerSecond) {
    StepWorld w;
    Rope r = chain({{0.0f, 0.16f, 0.0f}, {0.0f, 0.045f, 0.475f}});  // 0.489 apart: slack
    const Vec3 v{GetParam().speed, 0.0f, 0.0f};
    for (RopeNode& n : r.nodes) n.prev = n.pos - v * kDt;
    w.step(r);
    for (const RopeNode& n : r.nodes) {
        EXPECT_TRUE(n.contact);
        EXPECT_EQ(n.normal, (Vec3{0.0f, 1.0f, 0.0f}));
        EXPECT_NEAR(velocity_of(n).length(), GetParam().after, 0.01f);
        EXPECT_NEAR(velocity_of(n).y, 0.0f, 1e-4f);
    }
}

// Sliding loses 20 x mu x dt of speed per tick (mu = 1 on flat ground) after the air drag.
INSTANTIATE_TEST_SUITE_P(Speeds, RopeGroundFriction,
                         ::testing::Values(SlideCase{0.3f, 0.0f}, SlideCase{0.39f, 0.0f},
                                           SlideCase{0.6f, 0.6f * 0.984f - 1.0f / 3.0f},
                                           SlideCase{3.0f, 3.0f * 0.996f - 1.0f / 3.0f}));

TEST(RopeStep, PayOutEndsInTheTickTheAgePassesThreeAndAHalf) {
    StepWorld w;
    // Falling freely far from everything, plenty still coiled: only the age can end it.
    Rope r = straight_chain({0.0f, 5000.0f, 0.0f}, 4, 0.5f);
    r.paying_out = true;
    r.coiled = 30.0f;
    for (RopeNode& n : r.nodes) n.prev = n.pos + Vec3{0.0f, 0.5f, 0.0f};
    float age = 0.0f;
    int ticks = 0;
    while (age <= 3.5f) {
        age += kDt;
        ++ticks;
    }
    for (int t = 1; t < ticks; ++t) {
        w.step(r);
        ASSERT_TRUE(r.paying_out) << "tick " << t;
    }
    w.step(r);
    EXPECT_FALSE(r.paying_out);
    EXPECT_EQ(r.coiled, 30.0f) << "the rest stays coiled";
}

TEST(RopeStep, PayOutEndsWhenTheHeadStaysSlow) {
    StepWorld w;
    Rope r = chain({{0.0f, 0.16f, 0.0f}, {0.5f, 0.045f, 0.0f}, {1.0f, 0.045f, 0.0f}});
    r.paying_out = true;
    r.coiled = 30.0f;
    int ticks = 0;
    while (r.paying_out && ticks < 100) {
        w.step(r);
        ++ticks;
    }
    // Ends in the tick in which the slow time passes 0.35.
    float slow = 0.0f;
    int expected = 0;
    while (slow <= 0.35f) {
        slow += kDt;
        ++expected;
    }
    EXPECT_EQ(ticks, expected);
}

TEST(RopeStep, PayOutUnreelsTowardTheOwnersHand) {
    Sim sim{empty_level()};
    sim.add_avatar(0);
    const Avatar& owner = sim.avatars.at(0);
    const Vec3 hand = owner.hand_position(sim);
    // The last node 2 away from the hand, the head beyond it, all resting on nothing at all.
    const Vec3 away{0.0f, 0.0f, -1.0f};
    Rope r = chain({hand + away * 3.0f, hand + away * 2.5f, hand + away * 2.0f});
    r.paying_out = true;
    r.owner = 0;
    r.holders[0] = 1.0f;
    r.coiled = 1.2f;
    r.step(kDt, sim, sim.avatars);
    ASSERT_EQ(r.nodes.size(), 5u);
    EXPECT_NEAR(r.coiled, 0.2f, 1e-6f);
    EXPECT_EQ(r.holders.at(0), 2.0f);
}

TEST(RopeStep, HolderThatLeftTheWorldIsDroppedFirst) {
    StepWorld w;
    Rope r = straight_chain({0.0f, 5.0f, 0.0f}, 6, 0.5f);
    r.holders[42] = 1.5f;  // no such climber: asking for its hands would stop the program
    w.step(r);
    EXPECT_TRUE(r.holders.empty());
}

TEST(RopeStep, HeadMovingIntoAWallStopsOneRadiusShort) {
    Level level = empty_level();
    testing::add_box(level, {8.5f, 6.0f, 0.0f}, {1.0f, 6.0f, 9.0f});  // face at x = 7.5
    Sim sim{level};
    Rope r = chain({{7.0f, 5.0f, 0.0f}, {6.85f, 5.0f, 0.0f}});
    r.nodes[0].prev = {6.0f, 5.0f, 0.0f};  // 60 per second toward the wall
    r.step(kDt, sim, sim.avatars);
    EXPECT_NEAR(r.nodes[0].pos.x, 7.5f - 0.16f, 1e-4f);
    EXPECT_TRUE(r.nodes[0].contact);
}

TEST(RopeStep, SeatedHookIsReleasedByAGripCloseToTheHead) {
    Sim sim{empty_level()};
    sim.add_avatar(0);
    Rope r = straight_chain({0.0f, 3.0f, 0.0f}, 6, 0.5f);
    r.anchor(r.nodes[0].pos, {1.0f, 0.0f, 0.0f}, r.nodes[0].pos);
    r.holders[0] = 0.5f;
    r.step(kDt, sim, sim.avatars);
    EXPECT_EQ(r.anchored, 0u);
    EXPECT_EQ(r.nodes[0].inv_mass, 1.25f);
}

TEST(RopeStep, SeatedHookSlidesTowardItsTarget) {
    StepWorld w;
    Rope r = chain({{0.0f, 3.0f, 0.0f}, {0.0f, 2.5f, 0.0f}, {0.0f, 2.0f, 0.0f}});
    r.anchor({0.0f, 3.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.1f, 3.0f, 0.0f});
    w.step(r);
    EXPECT_EQ(r.anchored, 1u);
    EXPECT_NEAR(r.anchor_point.x, 0.03f, 1e-6f);
    EXPECT_EQ(r.nodes[0].pos, r.anchor_point);
    EXPECT_TRUE(r.nodes[0].contact);
    for (int i = 0; i < 5; ++i) w.step(r);
    EXPECT_EQ(r.anchor_point, r.anchor_target);
}

TEST(RopeStep, SeatedHookLetsGoWhenTheRopeRisesAboveIt) {
    StepWorld w;
    Rope r = chain({{0.0f, 3.0f, 0.0f},
                    {0.0f, 3.5f, 0.0f},
                    {0.0f, 4.0f, 0.0f},
                    {0.0f, 4.5f, 0.0f},
                    {0.0f, 5.0f, 0.0f},
                    {0.0f, 5.5f, 0.0f}});
    r.anchor({0.0f, 3.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 3.0f, 0.0f});
    w.step(r);
    EXPECT_EQ(r.anchored, 0u);
}

TEST(RopeStep, HeadOnATopSeatsWhereTheRopeFallsOverTheEdge) {
    // A block 3 high; the head rests on it near the edge and the rope hangs down its side.
    Level level = empty_level();
    testing::add_box(level, {0.0f, 1.5f, 0.0f}, {2.0f, 1.5f, 2.0f});
    Sim sim{level};
    Rope r = chain({{1.7f, 3.16f, 0.0f},
                    {2.05f, 3.0f, 0.0f},
                    {2.1f, 2.5f, 0.0f},
                    {2.1f, 2.0f, 0.0f},
                    {2.1f, 1.5f, 0.0f}});
    r.nodes[0].contact = true;
    r.nodes[0].normal = {0.0f, 1.0f, 0.0f};
    r.step(kDt, sim, sim.avatars);
    ASSERT_EQ(r.anchored, 1u);
    // Seated where it lay, facing from the rope toward the head.
    EXPECT_NEAR(r.anchor_point.x, 1.7f, 0.02f);
    EXPECT_NEAR(r.anchor_dir.x, -1.0f, 1e-3f);
}

TEST(RopeStep, DropAheadSeesTheGroundFallAway) {
    Level level = empty_level();
    testing::add_box(level, {0.0f, 1.5f, 0.0f}, {2.0f, 1.5f, 2.0f});
    const Sim sim{level};
    // On the flat floor the probe finds the floor 0.3 below.
    EXPECT_FALSE(sim.drop_ahead({-5.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}));
    EXPECT_FALSE(sim.drop_ahead({0.0f, 3.0f, 0.0f}, {1.0f, 0.0f, 0.0f}));
    // 0.5 from the block's edge the probe lands 0.3 past it, over a 3.3 drop.
    EXPECT_TRUE(sim.drop_ahead({1.5f, 3.0f, 0.0f}, {2.0f, 0.0f, 0.0f}));
    // A probe inside the block is no drop.
    EXPECT_FALSE(sim.drop_ahead({-1.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}));
}

}  // namespace
}  // namespace veltrock::sim
