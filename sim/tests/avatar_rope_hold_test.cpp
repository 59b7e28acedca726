// The gripped-rope step: coiling, letting go, climbing and sliding, flicking, pulling in.
#include <gtest/gtest.h>

#include "sim/items.h"
#include "sim/rope.h"
#include "sim/sim.h"
#include "sim/tests/avatar_steps.h"
#include "sim/tests/harness.h"

namespace veltrock::sim {
namespace {

using testing::empty_level;
using testing::Harness;
using testing::kDt;

// Checks what one gripped-rope step does to the climber, the rope and the rope item, from coiling
// and climbing to flicking and pulling in. HoldWorld lets a climber settle through real ticks,
// then writes the grip by hand into the item, the rope's holders and the climber, which have to
// agree. Its step() calls the gripped-rope step directly, so no physics runs between that call and
// the checks. The pull tests skip that step and call pull_along themselves. Arc length counts from
// node 0, which gives the speeds in the tables their sign.
Level with_rope_item() {
    Level level = empty_level();
    level.item_spawns.push_back(
        {SpawnPlacement::AlongSegment, ItemKind::Rope, 0, {6, 0.1f, 6}, {6.5f, 0.1f, 6}});
    return level;
}

// Nodes 0.5 apart from `from` along the unit vector `dir`.
Rope rope_from(Vec3 from, Vec3 dir, int nodes) {
    Rope r;
    r.id = 3;
    r.item = 0;
    // There is one gap fewer than there are nodes: the seventeen-node rope used below is 8 long,
    // and arc 4 is its middle.
    for (int i = 0; i < nodes; ++i) {
        RopeNode n;
        n.pos = from + dir * (0.5f * static_cast<float>(i));
        n.prev = n.pos;
        r.nodes.push_back(n);
    }
    return r;
}

// Climber 0 standing on flat ground, gripping rope 3 (its item is item 0, out as the rope).
struct HoldWorld {
    // Has to stay declared before the climber reference, because members are initialised in this
    // order and the reference comes from h.add(0).
    Harness h{with_rope_item()};
    Avatar& a;
    // Above the ids 1, 3 and 7 that the ropes here use, so an id taken from it cannot clash with
    // them.
    std::uint64_t next_rope_id = 10;

    explicit HoldWorld(Rope rope, float arc, bool climbing) : a(h.add(0)) {
        h.run(30);
        h.sim().items[0].pick_up(h.sim(), 0);
        // The id is read here, before the rope is moved into the simulation's list below.
        h.sim().items[0].rope = rope.id;
        rope.holders[0] = arc;
        h.sim().ropes.push_back(std::move(rope));
        RopeGrip g;
        g.rope = 3;
        g.climbing = climbing;
        g.climb_dir = 1.0f;
        // With this set, a primary held in the very first step already counts. The test about a
        // primary held from before the grip turns it off again.
        g.primary_released = true;
        a.rope_grip = g;
    }
    // Finds the rope by position, not by id. It throws once the only rope is coiled up, and it
    // returns another rope if one is inserted in front.
    Rope& rope() { return h.sim().ropes.at(0); }
    float arc() { return rope().holders.at(0); }

    // One gripped-rope step as the update runs it, without the rest of the update.
    bool step(std::uint16_t buttons, bool primary_edge = false, bool throw_edge = false) {
        Sim& sim = h.sim();
        TickInput in;
        in.buttons = buttons;
        Avatar::UpdateContext ctx{in,
                                  kDt,
                                  sim.items,
                                  sim.ropes,
                                  next_rope_id,
                                  sim.physics.rotation(a.body),
                                  sim.physics.linvel(a.body),
                                  sim.physics.angvel(a.body)};
        // The edges are not worked out from the buttons, so a test that needs a fresh press has to
        // pass the edge as well as the button.
        ctx.primary_edge = primary_edge;
        ctx.throw_edge = throw_edge;
        // Leaves has_event() to report on the latest step alone.
        a.events.clear();
        return a.update_gripped_rope(sim, ctx);
    }
    bool has_event(AvatarEventKind k) const {
        for (const AvatarEvent& e : a.events) {
            if (e.kind == k) return true;
        }
        return false;
    }
};

// Hanging from a hook seated 10 above the ground, 2 away from the climber.
Rope hanging_rope() {
    // Twenty gaps of 0.5 put the tail at y 0.5, and a climber at arc 5 has its hands at y 5.5.
    Rope r = rope_from({2, 10.5f, 0}, {0, -1, 0}, 21);  // arc 0 (head, top) to 10
    r.anchored = 1;
    // Zero inverse mass stands for infinite mass: the head stays put whatever hangs on it.
    r.nodes[0].inv_mass = 0.0f;
    return r;
}

TEST(AvatarRopeClimb, ClimbsAndSlidesAtTheirSpeeds) {
    struct Case {
        const char* name;
        std::uint16_t buttons;
        float per_second;  // along the arc; the head is up, at arc 0
    };
    const Case cases[] = {
        {"climbing", Buttons::PRIMARY, -1.4f},
        {"climbing, running", Buttons::PRIMARY | Buttons::RUN, -1.4f * 1.3f},
        {"sliding", Buttons::SECONDARY, 2.6f},
        {"hanging still", 0, 0.0f},
    };
    for (const Case& c : cases) {
        HoldWorld w(hanging_rope(), 5.0f, true);
        w.a.grounded = false;
        w.a.rope_grip->hang = 1.0f;
        EXPECT_TRUE(w.step(c.buttons)) << c.name;
        // One tick of climbing moves the hands 1.4 / 60 = 0.023, from arc 5 to 4.977; sliding
        // moves them 2.6 / 60 = 0.043 the other way, to 5.043.
        EXPECT_NEAR(w.arc(), 5.0f + c.per_second * kDt, 1e-5f) << c.name;
        EXPECT_TRUE(w.a.rope_grip) << c.name;
    }
}

TEST(AvatarRopeClimb, NearASeatedHookTheClimberStopsShortOfTheHead) {
    // A free climbing step would bring the hands to about 1.187. The exact comparison below also
    // rules out a shorter, clamped step.
    HoldWorld w(hanging_rope(), 1.21f, true);
    w.a.grounded = false;
    w.a.rope_grip->hang = 1.0f;
    w.step(Buttons::PRIMARY);
    // No ledge to take here: the hands stay where they were.
    EXPECT_EQ(w.arc(), 1.21f);
}

TEST(AvatarRopeHold, APrimaryHeldFromBeforeTheGripCountsOnlyAfterARelease) {
    HoldWorld w(rope_from({0, 0.05f, 1}, {1, 0, 0}, 17), 4.0f, false);
    w.a.grounded = true;
    w.a.rope_grip->primary_released = false;
    w.step(Buttons::PRIMARY);
    EXPECT_EQ(w.arc(), 4.0f);
    EXPECT_FALSE(w.a.pulling);
    // A single step without the button is enough to arm it; the next press then pulls in 3 / 60 =
    // 0.05, to arc 4.05.
    w.step(0);
    EXPECT_TRUE(w.a.rope_grip->primary_released);
    w.step(Buttons::PRIMARY);
    EXPECT_TRUE(w.a.pulling);
    EXPECT_NEAR(w.arc(), 4.0f + 3.0f * kDt, 1e-5f);
}

TEST(AvatarRopeHold, JumpingKeepsTheEndOnTheGroundAndLetsGoOtherwise) {
    struct Case {
        const char* name;
        bool climbing;
        bool grounded;
        std::uint16_t buttons;
        bool keeps;
    };
    const Case cases[] = {
        {"jump holding the end on the ground", false, true, Buttons::JUMP, true},
        {"jump climbing", true, true, Buttons::JUMP, false},
        {"jump in the air", false, false, Buttons::JUMP, false},
        {"drop", false, true, Buttons::DROP, false},
    };
    for (const Case& c : cases) {
        HoldWorld w(hanging_rope(), 5.0f, c.climbing);
        w.a.grounded = c.grounded;
        w.step(c.buttons);
        EXPECT_EQ(w.a.rope_grip.has_value(), c.keeps) << c.name;
        // The grip and the holder entry have to go together. An entry left behind would still
        // count as someone on the rope, and other holders are what stops coiling in the next test.
        EXPECT_EQ(w.rope().holders.count(0), c.keeps ? 1u : 0u) << c.name;
        EXPECT_EQ(w.has_event(AvatarEventKind::LetGo), !c.keeps) << c.name;
    }
}

TEST(AvatarRopeHold, CoilingNeedsTheRopeToBeOnlyOursAndTheBuddys) {
    struct Case {
        const char* name;
        // Ids of further holders. 100 counts as climber 0's own buddy, while 101 belongs to
        // another climber and blocks coiling just as climber 1 does.
        std::vector<std::uint8_t> others;
        bool coiled;
    };
    const Case cases[] = {
        {"alone", {}, true},
        {"with the buddy", {100}, true},
        {"with another climber", {1}, false},
        {"with another's buddy", {101}, false},
    };
    for (const Case& c : cases) {
        HoldWorld w(rope_from({0, 0.05f, 1}, {1, 0, 0}, 17), 4.0f, false);
        w.a.grounded = true;
        for (std::uint8_t o : c.others) w.rope().holders[o] = 1.0f;
        w.step(Buttons::USE);
        if (c.coiled) {
            EXPECT_TRUE(w.h.sim().ropes.empty()) << c.name;
            EXPECT_FALSE(w.a.rope_grip) << c.name;
            EXPECT_EQ(w.a.held_item, std::optional<std::uint64_t>(0)) << c.name;
            EXPECT_FALSE(w.h.sim().items[0].rope) << c.name;
            EXPECT_TRUE(w.h.sim().items[0].held) << c.name;
            EXPECT_TRUE(w.has_event(AvatarEventKind::RopeCoiled)) << c.name;
        } else {
            ASSERT_EQ(w.h.sim().ropes.size(), 1u) << c.name;
            EXPECT_TRUE(w.a.rope_grip) << c.name;
            EXPECT_TRUE(w.has_event(AvatarEventKind::RopeHeldByOther)) << c.name;
            EXPECT_FALSE(w.has_event(AvatarEventKind::RopeCoiled)) << c.name;
        }
    }
}

TEST(AvatarRopeHold, CoilingKeepsTheOrderOfTheOtherRopes) {
    HoldWorld w(rope_from({0, 0.05f, 1}, {1, 0, 0}, 17), 4.0f, false);
    Rope before = rope_from({0, 0.05f, -3}, {1, 0, 0}, 5);
    before.id = 1;
    Rope after = before;
    after.id = 7;
    auto& ropes = w.h.sim().ropes;
    // Our rope 3 now sits at index 1, between 1 and 7, so removing the first or the last rope
    // instead would show. The two added ropes have no holders.
    ropes.insert(ropes.begin(), before);
    ropes.push_back(after);
    w.step(Buttons::USE);
    ASSERT_EQ(ropes.size(), 2u);
    EXPECT_EQ(ropes[0].id, 1u);
    EXPECT_EQ(ropes[1].id, 7u);
}

TEST(AvatarRopeHold, AFlickAfterAWindUpLetsGo) {
    HoldWorld w(rope_from({0, 0.05f, 1}, {1, 0, 0}, 17), 4.0f, false);
    w.a.grounded = true;
    w.step(Buttons::THROW, false, true);
    // Together with the press above this makes 33 ticks, and 33 / 60 = 0.55 s of charge.
    for (int i = 1; i < 33; ++i) w.step(Buttons::THROW);
    EXPECT_NEAR(w.a.throw_charge, 0.55f, 1e-5f);
    EXPECT_TRUE(w.a.rope_grip);
    w.step(0);
    EXPECT_EQ(w.a.throw_charge, 0.0f);
    EXPECT_FALSE(w.a.rope_grip);
    EXPECT_TRUE(w.rope().holders.empty());
    // Exactly one event: a flick lets go of the rope without also reporting LetGo.
    ASSERT_EQ(w.a.events.size(), 1u);
    EXPECT_EQ(w.a.events[0].kind, AvatarEventKind::RopeFlicked);
}

TEST(AvatarRopeHold, APrimaryPressOnOurOwnPayingOutRopeStopsThePayOut) {
    HoldWorld w(rope_from({0, 0.05f, 1}, {1, 0, 0}, 17), 4.0f, false);
    w.a.grounded = true;
    w.rope().paying_out = true;
    w.rope().owner = 0;
    w.step(Buttons::PRIMARY | Buttons::PRIMARY_PRESSED, true);
    EXPECT_FALSE(w.rope().paying_out);
    EXPECT_FALSE(w.a.pulling);
    // The press is used up by stopping the rope. Clearing the flag keeps the same held button from
    // starting to pull in on the next step; it has to be released first.
    EXPECT_FALSE(w.a.rope_grip->primary_released);
    EXPECT_TRUE(w.has_event(AvatarEventKind::PayOutStopped));
}

TEST(AvatarRopeHold, DanglingHoldingTheEndSwitchesToClimbing) {
    HoldWorld w(hanging_rope(), 5.0f, false);
    w.a.grounded = false;
    int ticks = 0;
    // The cap ends the loop if the switch fails to come. Six ticks only make 0.1 s; the seventh
    // makes 0.117 s.
    while (!w.a.rope_grip->climbing && ticks < 20) {
        w.step(0);
        ++ticks;
    }
    EXPECT_EQ(ticks, 7);  // more than 0.1 s in the air
    EXPECT_TRUE(w.a.rope_grip->auto_grip);
    // Since step() clears the events, this also shows that the grip is reported in the very step
    // that switches.
    EXPECT_TRUE(w.has_event(AvatarEventKind::RopeGripped));
}

TEST(AvatarRopePull, HandSpeedFollowsTheLoad) {
    struct Case {
        const char* name;
        float in;
        std::optional<float> felt;  // a pull along +x with this weight
        float per_second;
        PullBlock blocked;
    };
    const Case cases[] = {
        {"no load", 1.0f, std::nullopt, 3.0f, PullBlock::None},
        {"letting out", -1.0f, std::nullopt, -1.5f, PullBlock::None},
        {"two thirds of the limit", 1.0f, 20.0f, 1.1f, PullBlock::None},
        {"at the limit", 1.0f, -1.0f, 0.0f, PullBlock::Heavy},  // -1: exactly the limit
    };
    for (const Case& c : cases) {
        HoldWorld w(rope_from({0, 0.05f, 1}, {1, 0, 0}, 17), 4.0f, false);
        w.a.grounded = true;
        // A limit of 30.
        w.a.speed_factor = 1.0f / w.h.sim().physics.mass(w.a.body);
        if (c.felt) {
            RopePull p;
            // Worked out from the factors instead of written as 30, because 1 / mass x mass may
            // round and this case has to meet the limit exactly.
            const float limit =
                w.a.speed_factor * 1.2f * 25.0f * w.h.sim().physics.mass(w.a.body);
            p.felt_weight = *c.felt < 0.0f ? limit : *c.felt;
            p.raw_weight = p.felt_weight;
            p.toward = 1.0f;
            p.direction = {1, 0, 0};
            w.a.rope_pull = p;
        }
        // A stale value, so that the None cases pass only if pull_along resets it.
        w.a.pull_blocked = PullBlock::Stuck;
        TickInput in;
        w.a.pull_along(w.rope(), in, kDt, c.in, w.h.sim());
        // Without a load the hands go from arc 4 to 4.05, letting out takes them to 3.975, a load
        // of 20 leaves 4.018, and at the limit they stay at 4.
        EXPECT_NEAR(w.arc(), 4.0f + c.per_second * kDt, 1e-4f) << c.name;
        EXPECT_EQ(w.a.pull_blocked, c.blocked) << c.name;
        if (c.in > 0.0f) {
            ASSERT_TRUE(w.rope().pull) << c.name;
            EXPECT_EQ(w.rope().pull->puller, 0) << c.name;
        }
    }
}

TEST(AvatarRopePull, AHeavyLoadDragsTheClimberAlongThePull) {
    HoldWorld w(rope_from({0, 0.05f, 1}, {1, 0, 0}, 17), 4.0f, false);
    w.a.grounded = true;
    w.a.speed_factor = 1.0f / w.h.sim().physics.mass(w.a.body);
    RopePull p;
    p.felt_weight = 30.0f;
    p.toward = 1.0f;
    p.direction = {1, 0, 0};
    w.a.rope_pull = p;
    TickInput in;
    EXPECT_TRUE(w.a.pull_along(w.rope(), in, kDt, 1.0f, w.h.sim()));
    const Vec3 v = w.h.sim().physics.linvel(w.a.body);
    EXPECT_NEAR(v.x, 0.35f, 1e-4f);
    // Facing is the angle atan2(x, z), so a pull along +x gives a quarter turn.
    EXPECT_NEAR(w.a.facing, pm::kPi * 0.5f, 1e-5f);
    EXPECT_EQ(w.a.rope_walk_factor, 0.45f);
}

}  // namespace
}  // namespace veltrock::sim
