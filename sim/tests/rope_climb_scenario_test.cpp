// Climbing ropes on the playground from start to end, played only through scripted inputs: a hook
// thrown onto a branch, climbed and the branch climbed over; and a rope shared by a belayer who
// holds its end and a climber who goes up it and is lowered back down.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "sim/items.h"
#include "sim/level.h"
#include "sim/rope.h"
#include "sim/sim.h"
#include "sim/tests/avatar_steps.h"
#include "sim/tests/harness.h"

namespace veltrock::sim {
namespace {

using testing::Harness;
using testing::kDt;
using testing::RecordedEvent;

// The spiral column of the playground and its highest branch, 12 up and pointing along -x:
// the branch both scenarios put their rope on.
constexpr std::size_t kSpiralColumn = 4;
constexpr std::size_t kTopBranch = 4;

LedgeBox top_branch() {
    const Level level = playground_level();
    return column_ledge_boxes(level.columns.at(kSpiralColumn)).at(kTopBranch);
}

// Where a point lies against a branch box seen from above: how far along the branch from its
// inner end, and how far off its line.
struct AlongBranch {
    float along = 0.0f;
    float off = 0.0f;
};

AlongBranch along_branch(const LedgeBox& b, Vec3 p) {
    const float dx = p.x - b.inner.x;
    const float dz = p.z - b.inner.z;
    const float along = dx * b.dir.x + dz * b.dir.z;
    const float ox = dx - along * b.dir.x;
    const float oz = dz - along * b.dir.z;
    return {along, pm::sqrt(ox * ox + oz * oz)};
}

bool above_branch(const LedgeBox& b, Vec3 p, float margin) {
    const AlongBranch a = along_branch(b, p);
    return a.along > 0.0f && a.along < 2.0f * b.half_length && a.off < b.width + margin;
}

const Rope* rope_of(const Sim& sim, const Avatar& a) {
    if (!a.rope_grip) return nullptr;
    for (const Rope& r : sim.ropes) {
        if (r.id == a.rope_grip->rope) return &r;
    }
    return nullptr;
}

// Ticks of the first event of each kind at or after `from`, in the order asked; 0 for a kind
// that never came.
std::vector<std::uint64_t> first_ticks(const Harness& h, std::uint8_t player,
                                       std::initializer_list<AvatarEventKind> kinds,
                                       std::uint64_t from = 0) {
    std::vector<std::uint64_t> out;
    for (AvatarEventKind k : kinds) {
        std::uint64_t first = 0;
        for (const RecordedEvent& e : h.events(player, k)) {
            if (e.tick >= from) {
                first = e.tick;
                break;
            }
        }
        out.push_back(first);
    }
    return out;
}

// ---- one climber: hook onto the branch, climb the rope, climb over the branch ----

constexpr std::uint8_t kClimber = 0;

// Ticks of the hook-climb script.
constexpr std::uint64_t kSwingFrom = 10, kSwingTo = 58;  // about 0.8 s of swing: charge 0.7
constexpr std::uint64_t kWalkFrom = 300, kWalkTo = 400;  // to the foot of the hanging rope
constexpr std::uint64_t kStandUp = 430;                  // from holding the end to climbing
constexpr std::uint64_t kClimbFrom = 470;                // primary held from here on
constexpr std::uint64_t kHookClimbEnd = 1100;

// The climber stands 8 in front of the branch (on its +z side) holding a rope item, swings the
// hook in hook mode looking steeply up and throws it onto the branch, walks to where the rope
// hangs down from it, takes a climbing grip with the stand-up button and holds the primary. The
// grip is taken at a point of the rope above the hands, so the rope lifts the climber off the
// ground before the primary is held (held on the ground it would pull the rope through the hands).
Harness hook_climb() {
    Harness h(testing::playground_with_ropes());
    h.add(kClimber);
    h.place(kClimber, {34.5f, 0.0f, 46.0f}, 0.0f);
    testing::Script& s = h.script();
    s.during(kClimber, 0, kHookClimbEnd).look(0.0f, -0.8f).hold(Buttons::HOOK_MODE);
    s.during(kClimber, kSwingFrom, kSwingTo).hold(Buttons::THROW);
    s.during(kClimber, kWalkFrom, kWalkTo).move(0.0f, -1.0f);
    s.during(kClimber, kWalkTo, kHookClimbEnd).look(0.0f, -0.5f);
    s.at(kClimber, kStandUp).hold(Buttons::STAND_UP);
    s.during(kClimber, kClimbFrom, kHookClimbEnd).hold(Buttons::PRIMARY);
    return h;
}

TEST(RopeClimbScenario, AHookOnABranchIsClimbedAndTheBranchClimbedOver) {
    const LedgeBox branch = top_branch();
    const float top = branch.height + branch.width;
    Harness h = hook_climb();

    // Arc of the grip and height of the feet after every step, while the climber holds a rope.
    std::map<std::uint64_t, float> arc;
    std::map<std::uint64_t, float> height;
    float lowest = 0.0f;
    h.on_tick([&](const Sim& sim) {
        const Avatar& a = sim.avatars.at(kClimber);
        const Vec3 feet = sim.physics.translation(a.body);
        lowest = std::min(lowest, feet.y);
        height[sim.tick] = feet.y;
        if (const Rope* r = rope_of(sim, a)) arc[sim.tick] = r->holders.at(kClimber);
    });

    // The hook seats on top of the branch and the rope hangs from it.
    h.run_until(kWalkFrom);
    ASSERT_EQ(h.count(kClimber, AvatarEventKind::Thrown), 1u);
    ASSERT_EQ(h.sim().ropes.size(), 1u);
    {
        const Rope& r = h.sim().ropes[0];
        ASSERT_EQ(r.anchored, 1u) << "the hook caught";
        const Vec3 head = r.nodes[0].pos;
        EXPECT_NEAR(head.y, top + Rope::kHeadRadius, 0.02f) << "resting on the branch";
        EXPECT_TRUE(above_branch(branch, head, 0.0f)) << head.x << " " << head.z;
        EXPECT_EQ(r.holders.count(kClimber), 1u) << "the thrower keeps its end";
    }

    // At the foot of the rope the stand-up button turns the end grip into a climbing grip.
    h.run_until(kStandUp + 1);
    ASSERT_TRUE(h.climber(kClimber).rope_grip);
    EXPECT_TRUE(h.climber(kClimber).rope_grip->climbing);
    ASSERT_EQ(h.count(kClimber, AvatarEventKind::RopeGripped), 1u);

    h.run_until(kHookClimbEnd);
    const Avatar& a = h.climber(kClimber);

    // The events of the whole climb, in order, and nothing that would mean a slip or a fall.
    const std::vector<std::uint64_t> at =
        first_ticks(h, kClimber,
                    {AvatarEventKind::Thrown, AvatarEventKind::RopeGripped,
                     AvatarEventKind::LedgeGrabbed, AvatarEventKind::LedgeClimbed});
    for (std::size_t i = 1; i < at.size(); ++i) {
        ASSERT_GT(at[i], at[i - 1]) << "event " << i << " comes after the one before";
    }
    EXPECT_EQ(h.count(kClimber, AvatarEventKind::LedgeGrabbed), 1u);
    EXPECT_EQ(h.count(kClimber, AvatarEventKind::LedgeClimbed), 1u);
    for (AvatarEventKind k : {AvatarEventKind::LetGo, AvatarEventKind::Falling,
                              AvatarEventKind::HardLanding, AvatarEventKind::Restarted}) {
        EXPECT_EQ(h.count(kClimber, k), 0u) << static_cast<int>(k);
    }
    // The climb-over takes 1.1 s.
    EXPECT_NEAR(static_cast<float>(at[3] - at[2]), 66.0f, 1.0f);

    // Hanging on the rope with the primary held the hands go up it at 1.4 per second (the arc
    // shrinks toward the hook), and the climber rises with them.
    const std::uint64_t grabbed = at[2];
    const std::uint64_t from = kClimbFrom + 30, to = grabbed - 30;
    ASSERT_GT(to, from + 120);
    for (std::uint64_t t = from; t < to; ++t) {
        ASSERT_NEAR(arc.at(t + 1) - arc.at(t), -1.4f * kDt, 1e-4f) << "tick " << t;
    }
    EXPECT_GT(height.at(to) - height.at(from), 0.8f * 1.4f * static_cast<float>(to - from) * kDt);

    // It ends standing on the branch the hook caught, let go of the rope, which stays seated.
    EXPECT_FALSE(a.rope_grip);
    EXPECT_FALSE(a.ledge.active());
    EXPECT_TRUE(a.grounded);
    const Vec3 feet = h.feet(kClimber);
    EXPECT_NEAR(feet.y, top, 0.03f);
    EXPECT_TRUE(above_branch(branch, feet, 0.0f)) << feet.x << " " << feet.z;
    EXPECT_EQ(h.sim().ropes.at(0).anchored, 1u);
    EXPECT_EQ(h.sim().ropes.at(0).holders.count(kClimber), 0u);
    EXPECT_GE(lowest, -0.05f);

    // And stays there.
    h.run(120);
    EXPECT_TRUE(h.climber(kClimber).grounded);
    EXPECT_LT((h.feet(kClimber) - feet).length(), 0.05f);
}

// ---- two climbers on one rope: a belayer holds the end, a climber goes up and is lowered ----

constexpr std::uint8_t kBelayer = 0, kSecond = 1;
constexpr std::uint64_t kRopeItem = 1;  // the playground's first rope, handed to the belayer

// Ticks of the belay script.
constexpr std::uint64_t kBelaySwingFrom = 10, kBelaySwingTo = 78;
constexpr std::uint64_t kBackFrom = 300, kBackTo = 365;      // the belayer steps back
constexpr std::uint64_t kTakeInFrom = 460, kTakeInTo = 680;  // and takes in the slack
constexpr std::uint64_t kGrab = 700;                         // the climber takes the rope
constexpr std::uint64_t kUpFrom = 720, kUpTo = 1000;         // climbs
constexpr std::uint64_t kLowerFrom = 1100;                   // hangs, then is lowered
constexpr std::uint64_t kBelayEnd = 1600;
constexpr std::uint64_t kToTheTopEnd = 1300;

// The belayer throws the rope over the branch from its +z side; the head falls down the far side,
// where the second climber waits. The belayer steps back and pulls the slack in until the rope
// lifts the head off the ground. The climber takes the rope with a primary press at a point above
// its hands, so that the taut rope lifts it, and climbs. Lowered: it climbs for 4.7 s and hangs
// still; the belayer holds on standing, then lets the rope out with the secondary button until
// the climber is down. To the top: it climbs on until it reaches the branch and climbs over it.
Harness belay(bool to_the_top) {
    Harness h(playground_level());
    h.add(kBelayer);
    h.add(kSecond);
    h.place(kBelayer, {34.5f, 0.0f, 48.0f}, 0.0f);
    h.place(kSecond, {34.5f, 0.0f, 36.9f}, 0.0f);
    // Handed before the first tick, as a start option would.
    h.sim().items.at(kRopeItem).pick_up(h.sim(), kBelayer);
    h.climber(kBelayer).held_item = kRopeItem;

    testing::Script& s = h.script();
    s.during(kBelayer, 0, kBelayEnd).look(0.0f, -0.8f).hold(Buttons::HOOK_MODE);
    s.during(kBelayer, kBelaySwingFrom, kBelaySwingTo).hold(Buttons::THROW);
    s.during(kBelayer, kBackFrom, kBackTo).move(0.0f, 1.0f);
    s.during(kBelayer, kTakeInFrom, kTakeInTo).hold(Buttons::PRIMARY);
    if (!to_the_top) s.during(kBelayer, kLowerFrom, kBelayEnd).hold(Buttons::SECONDARY);
    // Looking up at the rope in front of it.
    s.during(kSecond, 0, kBelayEnd).look(pm::kPi, -0.6f);
    s.at(kSecond, kGrab).hold(Buttons::PRIMARY | Buttons::PRIMARY_PRESSED);
    s.during(kSecond, kUpFrom, to_the_top ? kToTheTopEnd : kUpTo).hold(Buttons::PRIMARY);
    return h;
}

Harness belay_and_lower() {
    return belay(false);
}
Harness belay_to_the_top() {
    return belay(true);
}

TEST(RopeClimbScenario, ABelayerHoldsAClimberOnASharedRopeAndLowersIt) {
    const LedgeBox branch = top_branch();
    Harness h = belay_and_lower();

    // What the belayer and the climber do after every step.
    std::map<std::uint64_t, Vec3> belayer, second;
    std::map<std::uint64_t, float> second_arc;
    std::map<std::uint64_t, std::optional<RopePull>> load;
    float second_slowest = 0.0f;
    h.on_tick([&](const Sim& sim) {
        const Avatar& b = sim.avatars.at(kBelayer);
        const Avatar& c = sim.avatars.at(kSecond);
        belayer[sim.tick] = sim.physics.translation(b.body);
        second[sim.tick] = sim.physics.translation(c.body);
        second_slowest = std::min(second_slowest, sim.physics.linvel(c.body).y);
        load[sim.tick] = b.rope_pull;
        if (const Rope* r = rope_of(sim, c)) second_arc[sim.tick] = r->holders.at(kSecond);
    });

    // The rope lies over the branch, its head hanging free on the far side.
    h.run_until(kGrab);
    ASSERT_EQ(h.sim().ropes.size(), 1u);
    {
        const Rope& r = h.sim().ropes[0];
        EXPECT_EQ(r.anchored, 0u);
        const bool over = std::any_of(r.nodes.begin(), r.nodes.end(), [&](const RopeNode& n) {
            return n.pos.y > branch.height && above_branch(branch, n.pos, 0.2f);
        });
        EXPECT_TRUE(over) << "the rope runs over the branch";
        const Vec3 head = r.nodes[0].pos;
        EXPECT_LT(head.z, branch.center.z) << "beyond the branch";
        EXPECT_GT(head.y, 0.5f) << "lifted off the ground by the belayer";
        EXPECT_TRUE(h.climber(kBelayer).rope_pull) << "the rope is taut at the belayer's hands";
    }

    // The climber takes the same rope: both hold it, one by the end, one climbing.
    h.run_until(kGrab + 1);
    ASSERT_EQ(h.count(kSecond, AvatarEventKind::RopeGripped), 1u);
    {
        const Avatar& b = h.climber(kBelayer);
        const Avatar& c = h.climber(kSecond);
        ASSERT_TRUE(b.rope_grip && c.rope_grip);
        EXPECT_EQ(b.rope_grip->rope, c.rope_grip->rope);
        EXPECT_FALSE(b.rope_grip->climbing);
        EXPECT_TRUE(c.rope_grip->climbing);
        const Rope& r = h.sim().ropes[0];
        EXPECT_EQ(r.holders.count(kBelayer), 1u);
        EXPECT_EQ(r.holders.count(kSecond), 1u);
        EXPECT_LT(r.holders.at(kSecond), r.holders.at(kBelayer));
    }

    // Hanging on the belayer's end the climber leaves the ground, and climbs at 1.4 per second
    // along the rope, toward the branch (the belayer's side of it).
    h.run_until(kLowerFrom);
    EXPECT_FALSE(h.climber(kSecond).grounded);
    for (std::uint64_t t = kUpFrom + 10; t < kUpTo; ++t) {
        ASSERT_NEAR(second_arc.at(t + 1) - second_arc.at(t), 1.4f * kDt, 1e-4f) << "tick " << t;
    }
    const float climbed = second.at(kUpTo).y - second.at(kUpFrom).y;
    EXPECT_GT(climbed, 5.0f);
    // Between the climbing and the lowering it hangs where it stopped.
    EXPECT_NEAR(second.at(kLowerFrom).y, second.at(kUpTo + 10).y, 0.05f);

    // All that time the belayer stands where it stood, feeling the climber's weight (25 for a
    // body of mass 1, with the head below it) through the rope, which the bend over the branch
    // makes heavier to hold; it pulls toward the branch.
    for (std::uint64_t t = kGrab + 10; t < kLowerFrom; ++t) {
        ASSERT_LT((belayer.at(t) - belayer.at(kGrab)).length(), 0.05f) << "tick " << t;
        ASSERT_TRUE(load.at(t)) << "tick " << t;
        EXPECT_GE(load.at(t)->raw_weight, 25.0f) << "tick " << t;
        EXPECT_GT(load.at(t)->felt_weight, load.at(t)->raw_weight) << "tick " << t;
        EXPECT_LT(load.at(t)->direction.z, -0.9f) << "tick " << t;
    }
    EXPECT_TRUE(h.climber(kBelayer).grounded);

    // Letting the rope out lowers the climber at the belayer's 1.5 per second; it lands gently,
    // steps back to holding the rope end and nobody has fallen.
    const float hands_before = h.sim().ropes[0].holders.at(kBelayer);
    h.run(60);
    EXPECT_NEAR(h.sim().ropes[0].holders.at(kBelayer) - hands_before, 1.5f, 0.02f);
    EXPECT_LT(h.feet(kSecond).y, second.at(kLowerFrom).y - 1.0f);
    h.run_until(kBelayEnd);
    const Avatar& c = h.climber(kSecond);
    EXPECT_TRUE(c.grounded);
    EXPECT_NEAR(h.feet(kSecond).y, 0.0f, 0.05f);
    ASSERT_TRUE(c.rope_grip) << "still on the rope";
    EXPECT_FALSE(c.rope_grip->climbing);
    const std::vector<std::uint64_t> at =
        first_ticks(h, kSecond, {AvatarEventKind::Landed, AvatarEventKind::RopeStep}, kLowerFrom);
    EXPECT_GT(at[0], kLowerFrom) << "landed";
    EXPECT_GT(at[1], at[0]) << "then stepped back to the rope end";
    // It goes down in small drops caught by the rope, far slower than a fall (14).
    EXPECT_GT(second_slowest, -4.0f);
    for (std::uint8_t id : {kBelayer, kSecond}) {
        for (AvatarEventKind k :
             {AvatarEventKind::LetGo, AvatarEventKind::Falling, AvatarEventKind::HardLanding}) {
            EXPECT_EQ(h.count(id, k), 0u) << static_cast<int>(id) << " " << static_cast<int>(k);
        }
        EXPECT_GE(h.feet(id).y, -0.05f);
    }
    for (const auto& [t, p] : second) ASSERT_GE(p.y, -0.05f) << "tick " << t;
}

TEST(RopeClimbScenario, ABelayedClimberReachesTheBranchAndClimbsOverIt) {
    const LedgeBox branch = top_branch();
    const float top = branch.height + branch.width;
    Harness h = belay_to_the_top();
    Vec3 belayer_at;
    h.before_tick(kGrab + 10, [&](Sim& sim) {
        belayer_at = sim.physics.translation(sim.avatars.at(kBelayer).body);
    });
    float belayer_moved = 0.0f;
    h.on_tick([&](const Sim& sim) {
        if (sim.tick <= kGrab + 10) return;
        const Vec3 p = sim.physics.translation(sim.avatars.at(kBelayer).body);
        belayer_moved = std::max(belayer_moved, (p - belayer_at).length());
    });
    h.run_until(kToTheTopEnd);

    const std::vector<std::uint64_t> at =
        first_ticks(h, kSecond,
                    {AvatarEventKind::RopeGripped, AvatarEventKind::LedgeGrabbed,
                     AvatarEventKind::LedgeClimbed});
    ASSERT_GT(at[0], 0u);
    ASSERT_GT(at[1], at[0]);
    ASSERT_GT(at[2], at[1]);

    // The climber stands on the branch, off the rope; the belayer never moved and still holds
    // the rope over the branch, now loaded only by the head hanging on the far side.
    const Avatar& c = h.climber(kSecond);
    EXPECT_FALSE(c.rope_grip);
    EXPECT_TRUE(c.grounded);
    EXPECT_NEAR(h.feet(kSecond).y, top, 0.03f);
    EXPECT_TRUE(above_branch(branch, h.feet(kSecond), 0.0f));
    EXPECT_LT(belayer_moved, 0.05f);
    const Avatar& b = h.climber(kBelayer);
    ASSERT_TRUE(b.rope_grip);
    ASSERT_TRUE(b.rope_pull);
    EXPECT_LT(b.rope_pull->raw_weight, 25.0f);
    const Rope& r = h.sim().ropes.at(0);
    EXPECT_EQ(r.holders.count(kSecond), 0u);
    EXPECT_EQ(r.anchored, 0u);
    EXPECT_GT(r.nodes[0].pos.y, 0.5f) << "the head still hangs";
    for (std::uint8_t id : {kBelayer, kSecond}) {
        for (AvatarEventKind k :
             {AvatarEventKind::LetGo, AvatarEventKind::Falling, AvatarEventKind::HardLanding}) {
            EXPECT_EQ(h.count(id, k), 0u) << static_cast<int>(id) << " " << static_cast<int>(k);
        }
    }
}

// ---- determinism ----

std::vector<std::uint64_t> hashes_of(Harness (*make)(), std::uint64_t ticks) {
    Harness h = make();
    std::vector<std::uint64_t> hashes;
    h.on_tick([&](const Sim& sim) { hashes.push_back(sim.state_hash()); });
    h.run_until(ticks);
    return hashes;
}

TEST(RopeClimbDeterminism, TwoRunsOfEachScenarioAgreeEveryTick) {
    struct Case {
        const char* name;
        Harness (*make)();
        std::uint64_t ticks;
    };
    const Case cases[] = {{"hook climb", hook_climb, kHookClimbEnd},
                          {"belay and lower", belay_and_lower, kBelayEnd},
                          {"belay to the top", belay_to_the_top, kToTheTopEnd}};
    for (const Case& c : cases) {
        const std::vector<std::uint64_t> a = hashes_of(c.make, c.ticks);
        const std::vector<std::uint64_t> b = hashes_of(c.make, c.ticks);
        ASSERT_EQ(a.size(), c.ticks) << c.name;
        ASSERT_EQ(a.size(), b.size()) << c.name;
        for (std::size_t t = 0; t < a.size(); ++t) {
            ASSERT_EQ(a[t], b[t]) << c.name << ", tick " << t + 1;
        }
    }
}

}  // namespace
}  // namespace veltrock::sim
