// The full-activity scenario: eight climbers doing everything a climber can do on the playground
// for a minute. Two runs agree tick by tick, and the run really does all of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace veltrock::sim {
namespace {

constexpr std::uint64_t kTicks = 3600;
constexpr std::uint8_t kCaller = 6;  // calls its buddy
constexpr std::uint8_t kWalker = 7;  // only walks, runs and jumps

// What the scenario did, as seen between ticks.
struct Record {
    std::vector<std::uint64_t> hashes;
    std::map<std::pair<std::uint8_t, AvatarEventKind>, int> events;  // (climber, kind) -> count
    std::set<std::pair<std::uint8_t, ItemKind>> picked_up;           // (climber, item kind)
    bool hook_seated = false;
    bool two_on_one_rope = false;
    bool two_hang_on_one_rope = false;  // both on climbing grips, off the ground
    bool pulled_in_held_rope = false;   // pulled in while another climber held the same rope
    bool buddy_holds_rope = false;      // the caller's buddy, id + 100, grips a rope
    bool trunk_slide = false;
    bool pole_ride = false;
    float walker_top_speed = 0.0f;  // horizontal, on the ground
    float highest_on_rope = 0.0f;   // feet height while hanging on a climbing grip
    float rope_slide = 0.0f;        // descent on a climbing grip, off the ground
};

void observe_ropes(const Sim& sim, Record& r) {
    for (const Rope& rope : sim.ropes) {
        r.hook_seated = r.hook_seated || rope.anchored != 0;
        r.two_on_one_rope = r.two_on_one_rope || rope.holders.size() >= 2;
        int hanging = 0;
        for (const auto& [holder, arc] : rope.holders) {
            const Avatar& a = sim.avatars.at(holder);
            if (a.rope_grip && a.rope_grip->climbing && !a.grounded) hanging += 1;
        }
        r.two_hang_on_one_rope = r.two_hang_on_one_rope || hanging >= 2;
        // Holders are distinct climbers: with the puller among two or more, another holds too.
        if (rope.pull && rope.holders.count(rope.pull->puller) != 0 && rope.holders.size() >= 2) {
            r.pulled_in_held_rope = true;
        }
        for (const auto& [holder, arc] : rope.holders) {
            if (holder == kCaller + 100 && sim.avatars.at(holder).rope_grip) {
                r.buddy_holds_rope = true;
            }
        }
    }
}

Record run_scenario() {
    Record r;
    std::map<std::uint8_t, float> top_of_climb;  // highest feet since the climbing grip began
    testing::run_full_activity(kTicks, [&](const Sim& sim) {
        r.hashes.push_back(sim.state_hash());
        observe_ropes(sim, r);
        for (const auto& [id, a] : sim.avatars) {
            for (const AvatarEvent& e : a.events) {
                r.events[{id, e.kind}] += 1;
                if (e.kind == AvatarEventKind::PickedUp)
                    r.picked_up.insert({id, static_cast<ItemKind>(e.byte)});
            }
            const Vec3 feet = sim.physics.translation(a.body);
            const Vec3 v = sim.physics.linvel(a.body);
            if (id == kWalker && a.grounded) {
                r.walker_top_speed = std::max(r.walker_top_speed, Vec3{v.x, 0.0f, v.z}.length());
            }
            r.trunk_slide = r.trunk_slide || a.trunk.state == TrunkState::Sliding;
            r.pole_ride = r.pole_ride || a.pole_ride.state == PoleRideState::Riding;
            if (a.rope_grip && a.rope_grip->climbing && !a.grounded) {
                r.highest_on_rope = std::max(r.highest_on_rope, feet.y);
                float& top = top_of_climb.try_emplace(id, feet.y).first->second;
                top = std::max(top, feet.y);
                r.rope_slide = std::max(r.rope_slide, top - feet.y);
            } else {
                top_of_climb.erase(id);
            }
        }
    });
    return r;
}

int count(const Record& r, std::uint8_t climber, AvatarEventKind kind) {
    const auto it = r.events.find({climber, kind});
    return it == r.events.end() ? 0 : it->second;
}

const Record& scenario() {
    static const Record record = run_scenario();
    return record;
}

TEST(FullActivity, TwoRunsAgreeEveryTick) {
    const Record& a = scenario();
    const Record b = run_scenario();
    ASSERT_EQ(a.hashes.size(), kTicks);
    ASSERT_EQ(b.hashes.size(), kTicks);
    for (std::size_t t = 0; t < kTicks; ++t)
        ASSERT_EQ(a.hashes[t], b.hashes[t]) << "tick " << t + 1;
    EXPECT_EQ(a.events, b.events);
}

// Who does what: the roles the scenario gives its climbers.
struct Expected {
    std::uint8_t climber;
    AvatarEventKind kind;
};

constexpr Expected kExpected[] = {
    {kWalker, AvatarEventKind::Jumped},
    {kWalker, AvatarEventKind::Landed},
    {0, AvatarEventKind::Dropped},  // its own rope, then the pole as it vaults
    {0, AvatarEventKind::PickedUp},
    {0, AvatarEventKind::PolePlanted},
    {0, AvatarEventKind::PoleRideEnded},
    {0, AvatarEventKind::PoleLeap},
    {1, AvatarEventKind::TrunkClimbStarted},
    {1, AvatarEventKind::GripReleased},  // slid down to the ground
    {2, AvatarEventKind::HookSwingStarted},
    {2, AvatarEventKind::Thrown},
    {2, AvatarEventKind::LetGo},
    {2, AvatarEventKind::RopeGripped},
    {2, AvatarEventKind::LedgeGrabbed},
    {2, AvatarEventKind::LedgeClimbed},
    {3, AvatarEventKind::HookSwingStarted},
    {3, AvatarEventKind::HookSwingStopped},
    {3, AvatarEventKind::Dropped},
    {3, AvatarEventKind::RopeGripped},  // the ledge climber's rope, while that one hangs on it
    {3, AvatarEventKind::LedgeGrabbed},
    {3, AvatarEventKind::LedgeClimbed},
    {4, AvatarEventKind::Thrown},
    {4, AvatarEventKind::RopeHeldByOther},
    {4, AvatarEventKind::RopeCoiled},
    {4, AvatarEventKind::RopeFlicked},
    {5, AvatarEventKind::Dropped},
    {5, AvatarEventKind::RopeEndTaken},
    {5, AvatarEventKind::LetGo},
    {5, AvatarEventKind::PickedUp},
    {kCaller, AvatarEventKind::NoRopeForBuddy},
    {kCaller, AvatarEventKind::BuddyHolding},
};

TEST(FullActivity, EveryClimberDoesItsPart) {
    const Record& r = scenario();
    for (const Expected& e : kExpected) {
        EXPECT_GT(count(r, e.climber, e.kind), 0)
            << "climber " << int{e.climber} << " never had event " << int(e.kind);
    }
    EXPECT_EQ(count(r, 4, AvatarEventKind::Thrown), 2) << "the thrower throws again after coiling";
    EXPECT_TRUE(r.picked_up.count({0, ItemKind::Pole})) << "the vaulter takes the pole";
    EXPECT_TRUE(r.picked_up.count({5, ItemKind::Rope})) << "the puller takes back its rope";
}

TEST(FullActivity, TheActivitiesReallyHappen) {
    const Record& r = scenario();
    EXPECT_GT(r.walker_top_speed, 7.0f) << "the walker runs, not only walks";
    EXPECT_TRUE(r.pole_ride);
    EXPECT_TRUE(r.trunk_slide);
    EXPECT_TRUE(r.hook_seated);
    EXPECT_GT(r.highest_on_rope, 3.0f) << "a climber gets well up the rope";
    EXPECT_GT(r.rope_slide, 1.0f) << "and slides some way down it";
    EXPECT_TRUE(r.two_on_one_rope);
    EXPECT_TRUE(r.two_hang_on_one_rope);
    EXPECT_TRUE(r.pulled_in_held_rope);
    EXPECT_TRUE(r.buddy_holds_rope);
}

}  // namespace
}  // namespace veltrock::sim
