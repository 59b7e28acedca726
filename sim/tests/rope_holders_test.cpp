// The coupling of a rope with its holders and the tension between two grips.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/rope.h"
#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace veltrock::sim {
namespace {

using testing::empty_level;
using Grip = Rope::RopeGrip;
using GripKind = Rope::GripKind;

// A rope laid straight from `from` to `to` in nodes 0.5 apart along the arc, squeezed or
// stretched so that the chain spans exactly the two points; at rest, held by nobody.
Rope rope_between(Vec3 from, Vec3 to, std::size_t nodes) {
    Rope r;
    r.id = 1;
    for (std::size_t i = 0; i < nodes; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(nodes - 1);
        RopeNode n;
        n.pos = n.prev = n.safe_pos = from + (to - from) * t;
        n.inv_mass = i == 0 ? Rope::kHeadInvMass : Rope::kNodeInvMass;
        n.radius = i == 0 ? Rope::kHeadRadius : Rope::kNodeRadius;
        r.nodes.push_back(n);
    }
    return r;
}

// Climbers placed by their feet, standing still, in the air unless said otherwise.
struct World {
    Sim sim{empty_level()};
    Avatar& add(std::uint8_t id, Vec3 feet) {
        sim.add_avatar(id);
        Avatar& a = sim.avatars.at(id);
        sim.physics.set_translation(a.body, feet, Activation::Wake);
        return a;
    }
    // A climber hanging on a rope to climb it, hands above the head.
    Avatar& add_hanging(std::uint8_t id, Vec3 feet, std::uint64_t rope) {
        Avatar& a = add(id, feet);
        RopeGrip grip;
        grip.rope = rope;
        grip.climbing = true;
        a.rope_grip = grip;
        return a;
    }
    Vec3 feet(std::uint8_t id) const { return sim.physics.translation(sim.avatars.at(id).body); }
    Vec3 hand(std::uint8_t id) const { return sim.avatars.at(id).hand_position(sim); }
    void couple(Rope& r) { r.update_holders(sim, sim.avatars); }
};

// ---- grips and spans ----

struct FreeRopeCase {
    float gap;  // how much shorter the straight line from hand to head is than the rope
    bool taut;
};

class FreeRopeSpan : public ::testing::TestWithParam<FreeRopeCase> {};

TEST_P(FreeRopeSpan, IsTautOnlyWithinThreeHundredthsOfTheRopesLength) {
    World w;
    w.add(0, {0.0f, 10.0f, 0.0f});
    const Vec3 hand = w.hand(0);
    // 5 of arc between the head and the hand.
    const float reach = 5.0f - GetParam().gap;
    Rope r = rope_between(hand + Vec3{-reach, 0.0f, 0.0f}, hand, 11);
    r.owner = 0;
    r.holders[0] = 5.0f;
    w.couple(r);
    EXPECT_EQ(r.taut_spans.size(), GetParam().taut ? 1u : 0u);
    const Avatar& a = w.sim.avatars.at(0);
    EXPECT_EQ(a.rope_pull.has_value(), GetParam().taut);
    if (GetParam().taut) {
        EXPECT_EQ(r.taut_spans[0], (std::pair{0.0f, 5.0f}));
        // A free head in the air weighs 3.75 on the hand; the rope leaves it toward the head.
        EXPECT_EQ(a.rope_pull->raw_weight, 3.7500002f);
        EXPECT_EQ(a.rope_pull->felt_weight, 3.7500002f);
        EXPECT_EQ(a.rope_pull->toward, -1.0f);
        EXPECT_EQ(a.rope_pull->direction, (Vec3{-1.0f, 0.0f, 0.0f}));
        EXPECT_TRUE(r.hauled.empty()) << "a free head never hauls";
        for (std::size_t k = 1; k + 1 < r.nodes.size(); ++k) {
            EXPECT_EQ(r.nodes[k].held_tick, 0) << "placed by the span";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Gaps, FreeRopeSpan,
                         ::testing::Values(FreeRopeCase{0.0f, true}, FreeRopeCase{0.02f, true},
                                           FreeRopeCase{0.05f, false}, FreeRopeCase{1.0f, false}));

TEST(RopeHolders, AGripWithinOneOfAFreeHeadIsTheLowestGrip) {
    World w;
    w.add(0, {0.0f, 10.0f, 0.0f});
    const Vec3 hand = w.hand(0);
    Rope r = rope_between(hand, hand + Vec3{5.0f, 0.0f, 0.0f}, 11);
    r.holders[0] = 0.5f;
    w.couple(r);
    EXPECT_TRUE(r.taut_spans.empty());
    EXPECT_FALSE(w.sim.avatars.at(0).rope_pull.has_value());
}

TEST(RopeHolders, TheOwnerPayingOutIsLeftToThePayOut) {
    World w;
    Avatar& a = w.add(0, {0.0f, 10.0f, 0.0f});
    a.rope_pull = RopePull{9.0f, 9.0f, 9.0f, 1.0f, {}};
    const Vec3 hand = w.hand(0);
    Rope r = rope_between(hand + Vec3{-5.0f, 0.0f, 0.0f}, hand, 11);
    r.paying_out = true;
    r.owner = 0;
    r.holders[0] = 5.0f;
    const Vec3 feet = w.feet(0);
    w.couple(r);
    EXPECT_TRUE(r.taut_spans.empty());
    EXPECT_EQ(w.feet(0), feet);
    ASSERT_TRUE(a.rope_pull.has_value());
    EXPECT_EQ(a.rope_pull->felt_weight, 9.0f) << "not a grip this tick: its record stays";
}

TEST(RopeHolders, ClimberHangingUnderASeatedHookIsPulledOutAtMostPointTwelvePerTick) {
    World w;
    w.add_hanging(0, {0.0f, 10.0f, 0.0f}, 1);
    const Vec3 hand = w.hand(0);
    // 10 of rope between hook and hand, but the hand only 9.7 below the hook.
    const Vec3 hook = hand + Vec3{0.0f, 9.7f, 0.0f};
    Rope r = rope_between(hook, hand, 21);
    r.anchor(hook, {1.0f, 0.0f, 0.0f}, hook);
    r.holders[0] = 10.0f;
    const float y0 = w.feet(0).y;
    w.couple(r);
    ASSERT_EQ(r.taut_spans.size(), 1u) << "0.3 of slack is within the hanging margin";
    EXPECT_NEAR(w.feet(0).y, y0 - 0.12f, 1e-5f);
    // The coming tick of gravity is taken out of its fall.
    EXPECT_NEAR(w.sim.physics.linvel(w.sim.avatars.at(0).body).y, 0.4166667f, 1e-6f);
    w.couple(r);
    EXPECT_NEAR(w.feet(0).y, y0 - 0.24f, 1e-5f);
    w.couple(r);
    EXPECT_NEAR(w.feet(0).y, y0 - 0.3f, 1e-5f) << "out to exactly the rope's length";
    w.couple(r);
    EXPECT_NEAR(w.feet(0).y, y0 - 0.3f, 1e-5f);
    EXPECT_EQ(r.nodes[0].pos, hook) << "the hook does not move";
    // The rope rises steeply from the hand toward the seated hook.
    EXPECT_TRUE(r.is_hauled(0));
}

TEST(RopeHolders, ClimberWithTooMuchSlackUnderASeatedHookHangsFree) {
    World w;
    w.add_hanging(0, {0.0f, 10.0f, 0.0f}, 1);
    const Vec3 hand = w.hand(0);
    const Vec3 hook = hand + Vec3{0.0f, 9.6f, 0.0f};
    Rope r = rope_between(hook, hand, 21);
    r.anchor(hook, {1.0f, 0.0f, 0.0f}, hook);
    r.holders[0] = 10.0f;
    const Vec3 feet = w.feet(0);
    w.couple(r);
    EXPECT_TRUE(r.taut_spans.empty());
    EXPECT_EQ(w.feet(0), feet);
}

TEST(RopeHolders, TwoSpansMovingOneClimberAreClampedToPointTwelveInTotal) {
    World w;
    // Climber 0 hangs in the middle of the rope: 0.1 short of its 10 below the seated hook, and
    // 0.1 stretched above climber 1, who stands firm right below it. Both spans pull it down.
    w.add_hanging(0, {0.0f, 12.0f, 0.0f}, 1);
    const Vec3 hand0 = w.hand(0);
    Avatar& below = w.add(1, {0.0f, 0.0f, 0.0f});
    below.grounded = true;
    const Vec3 hand1 = w.hand(1);
    // Stand climber 1 with its hand right under climber 0's hand, 10.1 below it.
    w.sim.physics.set_translation(
        below.body, w.feet(1) + Vec3{hand0.x - hand1.x, 0.0f, hand0.z - hand1.z}, Activation::Wake);
    w.sim.physics.set_translation(w.sim.avatars.at(0).body,
                                  w.feet(0) + Vec3{0.0f, w.hand(1).y + 10.1f - hand0.y, 0.0f},
                                  Activation::Wake);
    const Vec3 top = w.hand(0) + Vec3{0.0f, 9.9f, 0.0f};
    std::vector<RopeNode> nodes = rope_between(top, w.hand(0), 21).nodes;
    const Rope lower = rope_between(w.hand(0), w.hand(1), 21);
    nodes.insert(nodes.end(), lower.nodes.begin() + 1, lower.nodes.end());
    Rope r;
    r.id = 1;
    r.nodes = nodes;
    r.anchor(top, {1.0f, 0.0f, 0.0f}, top);
    r.holders[0] = 10.0f;
    r.holders[1] = 20.0f;
    const Vec3 feet0 = w.feet(0);
    const Vec3 feet1 = w.feet(1);
    w.couple(r);
    EXPECT_EQ(r.taut_spans.size(), 2u);
    EXPECT_NEAR(w.feet(0).y, feet0.y - 0.12f, 1e-5f) << "0.1 + 0.1 clamped to 0.12";
    EXPECT_NEAR(w.feet(0).x, feet0.x, 1e-6f);
    EXPECT_EQ(w.feet(1), feet1) << "a firm climber under a vertical span does not move";
}

TEST(RopeHolders, SpanPathBendsOverAnEdge) {
    Level level = empty_level();
    testing::add_box(level, {0.0f, 1.5f, 0.0f}, {2.0f, 1.5f, 2.0f});  // top at 3, edge at x = 2
    Sim sim{level};
    // Over the block's top and down its side.
    std::vector<Vec3> points;
    for (int i = 0; i <= 8; ++i)
        points.push_back({-2.0f + 0.5f * static_cast<float>(i), 3.05f, 0.0f});
    for (int i = 1; i <= 6; ++i)
        points.push_back({2.05f, 3.05f - 0.5f * static_cast<float>(i), 0.0f});
    Rope r;
    for (const Vec3& p : points) {
        RopeNode n;
        n.pos = n.prev = p;
        n.inv_mass = Rope::kNodeInvMass;
        r.nodes.push_back(n);
    }
    const std::vector<Vec3> path = r.span_path(sim, 0.0f, 7.0f, points.front(), points.back());
    ASSERT_GE(path.size(), 3u);
    EXPECT_EQ(path.front(), points.front());
    EXPECT_EQ(path.back(), points.back());
    // The bend lies near the block's edge, where the straight line leaves the top.
    EXPECT_NEAR(path[1].x, 2.0f, 0.1f);
    EXPECT_NEAR(path[1].y, 3.05f, 0.1f);
    // Along the top alone the rope is straight.
    EXPECT_EQ(r.span_path(sim, 0.0f, 4.0f, points.front(), points[8]).size(), 2u);
}

// ---- tension between two grips ----

struct TensionWorld {
    World w;
    Rope rope;
    TensionWorld() {
        w.add(0, {0.0f, 20.0f, 0.0f});
        w.add(1, {0.0f, 40.0f, 0.0f});
        rope = rope_between({}, {1.0f, 0.0f, 0.0f}, 3);
    }
    Grip climber(std::uint8_t id, float arc, Vec3 point, Vec3 velocity) {
        Grip g;
        g.kind = GripKind::Climber;
        g.climber = id;
        g.arc = arc;
        g.point = point;
        g.velocity = velocity;
        g.inv_mass = 1.0f;
        return g;
    }
    void apply(Grip& a, Grip& b, float span_arc) {
        RopeSpan span;
        span.path = {a.point, b.point};
        span.length = (b.point - a.point).length();
        span.span = span_arc;
        span.bend = bend_factor(span.path);
        apply_span_tension(rope, a, b, span, w.sim.avatars);
    }
};

TEST(RopeTension, EqualClimbersMovingApartShareTheCorrection) {
    TensionWorld t;
    Grip a = t.climber(0, 0.0f, {0.0f, 5.0f, 0.0f}, {-1.0f, 0.0f, 0.0f});
    Grip b = t.climber(1, 10.0f, {10.2f, 5.0f, 0.0f}, {1.0f, 0.0f, 0.0f});
    t.apply(a, b, 10.0f);
    // lambda = (1 + 1) / (1 + 1): both lose their outward speed; each takes half of 0.2.
    EXPECT_NEAR(a.velocity_change.x, 1.0f, 1e-6f);
    EXPECT_NEAR(b.velocity_change.x, -1.0f, 1e-6f);
    EXPECT_NEAR(a.position_change.x, 0.1f, 1e-5f);
    EXPECT_NEAR(b.position_change.x, -0.1f, 1e-5f);
    EXPECT_EQ(a.load, 1.0f);
}

TEST(RopeTension, FirmClimberUnderAVerticalSpanIsNotMoved) {
    TensionWorld t;
    t.w.sim.avatars.at(0).grounded = true;  // no grip: it stands firm
    Grip a = t.climber(0, 0.0f, {0.0f, 1.0f, 0.0f}, {});
    Grip b = t.climber(1, 10.0f, {0.0f, 11.2f, 0.0f}, {0.0f, 2.0f, 0.0f});
    t.apply(a, b, 10.0f);
    EXPECT_EQ(a.load, 0.0f);
    EXPECT_EQ(a.velocity_change, Vec3{});
    EXPECT_EQ(a.position_change, Vec3{});
    EXPECT_NEAR(b.velocity_change.y, -2.0f, 1e-6f);
    EXPECT_NEAR(b.position_change.y, -0.2f, 1e-5f) << "the other end takes the whole stretch";
}

TEST(RopeTension, APullerHaulsTheOtherClimber) {
    TensionWorld t;
    t.rope.pull = RopePullIn{0, 0.3f};
    t.w.sim.avatars.at(0).pulling = true;
    Grip a = t.climber(0, 0.0f, {0.0f, 5.0f, 0.0f}, {-2.0f, 0.0f, 0.0f});
    Grip b = t.climber(1, 10.0f, {10.2f, 5.0f, 0.0f}, {0.5f, 0.0f, 0.0f});
    t.apply(a, b, 10.0f);
    // Each loses its own outward momentum; the hauled climber takes the whole stretch.
    EXPECT_NEAR(a.velocity_change.x, 2.0f, 1e-6f);
    EXPECT_NEAR(b.velocity_change.x, -0.5f, 1e-6f);
    EXPECT_EQ(a.position_change, Vec3{});
    EXPECT_NEAR(b.position_change.x, -0.2f, 1e-5f);
}

TEST(RopeTension, BendFactorOfARightAngle) {
    EXPECT_EQ(bend_factor({{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}}), 1.0f);
    EXPECT_EQ(bend_factor({{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {2.0f, 0.3f, 0.0f}}), 1.0f)
        << "a turn below 0.35 radians is no bend";
    EXPECT_FLOAT_EQ(bend_factor({{0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}}),
                    std::exp(0.3f * 1.5707964f));
    // A repeated point is no bend.
    EXPECT_EQ(bend_factor(
                  {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {2.0f, 0.0f, 0.0f}}),
              1.0f);
}

TEST(RopeTension, OverABendTheEndMovingOutFasterWins) {
    TensionWorld t;
    // Over an edge at the origin: climber 0 hangs below, climber 1 lies on the top.
    Grip a = t.climber(0, 0.0f, {0.0f, -5.0f, 0.0f}, {0.0f, -3.0f, 0.0f});
    Grip b = t.climber(1, 10.2f, {5.3f, 0.0f, 0.0f}, {});
    RopeSpan span;
    span.path = {a.point, {0.0f, 0.0f, 0.0f}, b.point};
    span.length = 10.3f;
    span.span = 10.2f;
    span.bend = bend_factor(span.path);
    const float f = span.bend;
    apply_span_tension(t.rope, a, b, span, t.w.sim.avatars);
    // The primary (a) moves f times as much: lambda = 3 / (1 + f), s = f / (1 + f).
    EXPECT_NEAR(a.velocity_change.y, f * 3.0f / (1.0f + f), 1e-5f);
    EXPECT_NEAR(b.velocity_change.x, -3.0f / (1.0f + f), 1e-5f);
    EXPECT_NEAR(a.position_change.y, f / (1.0f + f) * 0.1f, 1e-5f);
    EXPECT_NEAR(b.position_change.x, -0.1f / (1.0f + f), 1e-5f);
}

TEST(RopeTension, ARestingHeadBeyondABendKeepsATenthOfTheWeight) {
    TensionWorld t;
    RopeNode& head = t.rope.nodes[0];
    head.contact = true;
    head.normal = {0.0f, 1.0f, 0.0f};
    // The head rests on a top and creeps outward; the climber hangs nearly still below the edge.
    Grip head_grip;
    head_grip.kind = GripKind::FreeHead;
    head_grip.point = {-5.3f, 0.0f, 0.0f};
    head_grip.velocity = {-0.1f, 0.0f, 0.0f};
    head_grip.inv_mass = Grip::kFreeHeadInvMass;
    Grip c = t.climber(0, 10.2f, {0.0f, -5.0f, 0.0f}, {0.0f, -0.01f, 0.0f});
    RopeSpan span;
    span.path = {head_grip.point, {0.0f, 0.0f, 0.0f}, c.point};
    span.length = 10.3f;
    span.span = 10.2f;
    span.bend = bend_factor(span.path);
    const float f = span.bend;
    apply_span_tension(t.rope, head_grip, c, span, t.w.sim.avatars);
    // The head moves out faster (m = 0.1 / 6.67 against 0.01): it is the primary but cannot
    // outpull the climber's hold, so each loses its own outward speed, and the shares weigh
    // the resting head by a tenth.
    const float qp = f * Grip::kFreeHeadInvMass * 0.1f;
    const float qs = 1.0f;
    EXPECT_NEAR(head_grip.position_change.x, qp / (qp + qs) * 0.1f, 1e-5f);
    EXPECT_NEAR(c.position_change.y, qs / (qp + qs) * 0.1f, 1e-5f);
    EXPECT_NEAR(head_grip.velocity_change.x, 0.1f, 1e-5f);
    EXPECT_NEAR(c.velocity_change.y, 0.01f, 1e-5f);
}

}  // namespace
}  // namespace veltrock::sim
