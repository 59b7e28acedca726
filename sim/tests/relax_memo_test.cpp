// The rope relaxation's memo and the world's fixed-query epoch it relies on: a repeat only for
// the very same bits in the same unchanged collider set.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/rigid_body.h"
#include "sim/rope.h"

namespace veltrock::sim {
namespace {

const Vec3 kPull{0.0f, -25.0f, 0.0f};  // the world's gravity

// The box is inserted without a body, so it counts as fixed geometry. Its groups stay at the
// descriptor's defaults, and the tests start from an epoch that already covers it.
ColliderHandle add_memo_box(PhysicsWorld& w, Vec3 at) {
    ColliderDesc d;
    d.shape = Shape::cuboid({1.0f, 1.0f, 1.0f});
    d.translation = at;
    return w.insert_collider(d);
}

// Only the memberships differ between callers. They decide whether a query filtered to some group
// can meet this moving body, which is what makes the world give or withhold an epoch.
BodyHandle add_body(PhysicsWorld& w, std::uint32_t memberships) {
    BodyDesc b;
    b.translation = {0.0f, 5.0f, 0.0f};
    const BodyHandle body = w.insert_body(b);
    ColliderDesc c;
    c.shape = Shape::ball(0.5f);
    c.groups = {memberships, Group::kAll};
    w.insert_collider_with_parent(c, body);
    return body;
}

// An epoch is a token for "the fixed colliders this filter sees are unchanged", with 0 meaning no
// such promise. Steps and moves of a body outside the filter must keep it, and so must a call that
// sets what is already set.
TEST(FixedQueryEpoch, ChangesWithTheColliderSetAndOnlyThen) {
    PhysicsWorld w(kPull);
    const ColliderHandle box = add_memo_box(w, {});
    const BodyHandle climber = add_body(w, Group::kG2);
    const std::uint64_t start = w.fixed_query_epoch(Group::kG1);
    ASSERT_NE(start, 0u);
    // Moving bodies outside the filter's group and stepping keep it.
    w.set_translation(climber, {3.0f, 4.0f, 0.0f}, Activation::Wake);
    w.step(kPull, 1.0f / 60.0f);
    EXPECT_EQ(w.fixed_query_epoch(Group::kG1), start);
    w.set_enabled(box, true);  // no change
    EXPECT_EQ(w.fixed_query_epoch(Group::kG1), start);

    std::vector<std::uint64_t> seen{start};
    // The changes run in this order on one world, so the box has to stay alive until its removal
    // near the end. The last entry removes a body that the kG1 filter cannot see, and even that
    // must give a new epoch.
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"static collider added",
         [&] {
             add_memo_box(w, {5.0f, 0.0f, 0.0f});
         }},
        {"disabled", [&] { w.set_enabled(box, false); }},
        {"enabled", [&] { w.set_enabled(box, true); }},
        {"groups",
         [&] {
             // Memberships stay at kAll and only the accepted groups shrink to kG2, so this checks
             // that the second half of the pair counts too.
             w.set_groups(box, {Group::kAll, Group::kG2});
         }},
        {"removed", [&] { w.remove_collider(box); }},
        {"body removed", [&] { w.remove_body(climber); }},
    };
    for (const auto& [what, change] : changes) {
        change();
        const std::uint64_t now = w.fixed_query_epoch(Group::kG1);
        EXPECT_NE(now, 0u) << what;
        // Comparing with the whole history, not just the last value, matters for "enabled": the
        // collider set is then back to an earlier state, yet an old epoch must not return.
        for (const std::uint64_t before : seen) EXPECT_NE(now, before) << what;
        seen.push_back(now);
    }
}

// One body with two memberships spoils the epoch of both groups, while kG2, which it is not in,
// still gets a promise. The answer therefore depends on the filter and not just on the world.
TEST(FixedQueryEpoch, NoPromiseWhileABodyCanPassTheFilter) {
    PhysicsWorld w(kPull);
    add_memo_box(w, {});
    add_body(w, Group::kG1 | Group::kG3);
    EXPECT_EQ(w.fixed_query_epoch(Group::kG1), 0u);
    EXPECT_EQ(w.fixed_query_epoch(Group::kG3), 0u);
    EXPECT_NE(w.fixed_query_epoch(Group::kG2), 0u);
}

// Both worlds go through identical calls, so a plain counter kept in each world would give equal
// values here. Distinct ones stop a result recorded in one world from matching in another.
TEST(FixedQueryEpoch, TwoWorldsNeverShareOne) {
    PhysicsWorld a(kPull), b(kPull);
    add_memo_box(a, {});
    add_memo_box(b, {});
    EXPECT_NE(a.fixed_query_epoch(Group::kG1), b.fixed_query_epoch(Group::kG1));
}

// Three touching nodes lie along x at 0, 0.5 and 1.0, with previous and safe positions equal to
// the current ones. Each call gives the same bits, which the bitwise comparisons rely on.
std::vector<RopeNode> resting_nodes() {
    std::vector<RopeNode> nodes(3);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        RopeNode& n = nodes[i];
        n.pos = n.prev = n.safe_pos = {0.5f * static_cast<float>(i), 0.045f, 0.0f};
        n.inv_mass = Rope::kNodeInvMass;
        n.radius = Rope::kNodeRadius;
        n.normal = {0.0f, 1.0f, 0.0f};
        n.contact = true;
    }
    return nodes;
}

// One change to the recorded input and whether the memo may still answer. The edit gets nodes,
// grips, epoch and segment by reference, so a case touches just the part it names.
struct MemoCase {
    const char* what;
    std::function<void(std::vector<RopeNode>&, RelaxMemo::Grips&, std::uint64_t&, float&)> edit;
    bool repeats;
};

class RelaxMemoRepeat : public ::testing::TestWithParam<MemoCase> {};

TEST_P(RelaxMemoRepeat, OnlyForTheSameBitsInTheSameEpoch) {
    const MemoCase& c = GetParam();
    const std::vector<RopeNode> in = resting_nodes();
    // A grip is a pair of arc and hand position. The cases below edit the two halves separately.
    const RelaxMemo::Grips grips{{1.0f, {1.0f, 1.1f, 0.0f}}};
    RelaxMemo memo;
    memo.record_input(42, in, grips, 0.5f);
    // The output is made to differ from the input, so the "same" case passes only if the memo
    // compares against what went in, not against what came out.
    std::vector<RopeNode> out = in;
    out[1].pos.y = 0.0451f;
    out[2].contact = false;
    memo.record_output(out);

    std::vector<RopeNode> nodes = in;
    RelaxMemo::Grips g = grips;
    std::uint64_t epoch = 42;
    float segment = 0.5f;
    c.edit(nodes, g, epoch, segment);
    EXPECT_EQ(memo.repeats(epoch, nodes, g, segment), c.repeats) << c.what;
}

// The edits are as small as floats allow where it matters: 1.0000001f is the next float after
// 1.0f. Negative zero equals zero under ==, so that case fails unless the bits themselves are
// compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelaxMemoRepeat,
    ::testing::Values(
        MemoCase{"same", [](auto&, auto&, auto&, auto&) {}, true},
        MemoCase{"prev and held tick are not read",
                 [](auto& n, auto&, auto&, auto&) {
                     n[1].prev.x = 9.0f;
                     n[1].held_tick = 5;
                 },
                 true},
        MemoCase{"one position bit", [](auto& n, auto&, auto&, auto&) { n[2].pos.x = 1.0000001f; },
                 false},
        MemoCase{"negative zero", [](auto& n, auto&, auto&, auto&) { n[0].pos.z = -0.0f; }, false},
        MemoCase{"safe position", [](auto& n, auto&, auto&, auto&) { n[1].safe_pos.y = 0.0f; },
                 false},
        MemoCase{"contact", [](auto& n, auto&, auto&, auto&) { n[1].contact = false; }, false},
        MemoCase{"normal", [](auto& n, auto&, auto&, auto&) { n[1].normal.x = 0.1f; }, false},
        MemoCase{"pinned", [](auto& n, auto&, auto&, auto&) { n[0].inv_mass = 0.0f; }, false},
        MemoCase{"radius", [](auto& n, auto&, auto&, auto&) { n[0].radius = 0.16f; }, false},
        MemoCase{"one node more",
                 [](auto& n, auto&, auto&, auto&) { n.push_back(n.back()); }, false},
        MemoCase{"hand moved", [](auto&, auto& g, auto&, auto&) { g[0].second.z = 1e-7f; }, false},
        MemoCase{"grip arc", [](auto&, auto& g, auto&, auto&) { g[0].first = 1.5f; }, false},
        MemoCase{"grip let go", [](auto&, auto& g, auto&, auto&) { g.clear(); }, false},
        MemoCase{"other epoch", [](auto&, auto&, auto& e, auto&) { e = 43; }, false},
        MemoCase{"no promise", [](auto&, auto&, auto& e, auto&) { e = 0; }, false},
        MemoCase{"segment", [](auto&, auto&, auto&, auto& s) { s = 0.25f; }, false}));

// Replay must restore position, safe position, normal and contact, but leave the caller's previous
// position and held tick. Those two are not part of the match, so they may differ from the
// recorded run and must survive it.
TEST(RelaxMemo, ReplayWritesTheRecordedOutputAndKeepsWhatRelaxingLeaves) {
    const std::vector<RopeNode> in = resting_nodes();
    RelaxMemo memo;
    memo.record_input(7, in, {}, 0.5f);
    std::vector<RopeNode> out = in;
    out[1].pos = {0.5f, 0.05f, 0.01f};
    out[1].safe_pos = out[1].pos;
    out[1].normal = {0.0f, 0.0f, 1.0f};
    out[2].contact = false;
    memo.record_output(out);

    std::vector<RopeNode> nodes = in;
    // Set to values found in neither the recorded input nor the output, so an overwrite from
    // either would show.
    nodes[1].prev = {3.0f, 3.0f, 3.0f};
    nodes[1].held_tick = 11;
    ASSERT_TRUE(memo.repeats(7, nodes, {}, 0.5f));
    memo.replay(nodes);
    EXPECT_EQ(nodes[1].pos, out[1].pos);
    EXPECT_EQ(nodes[1].safe_pos, out[1].safe_pos);
    EXPECT_EQ(nodes[1].normal, out[1].normal);
    EXPECT_FALSE(nodes[2].contact);
    EXPECT_EQ(nodes[1].prev, (Vec3{3.0f, 3.0f, 3.0f}));
    EXPECT_EQ(nodes[1].held_tick, 11);
}

// Both an empty memo and one with an input but no output must refuse. With a matching input alone
// there would be no result to write back.
TEST(RelaxMemo, NothingRepeatsBeforeAnOutputIsRecorded) {
    const std::vector<RopeNode> in = resting_nodes();
    RelaxMemo memo;
    EXPECT_FALSE(memo.repeats(7, in, {}, 0.5f));
    memo.record_input(7, in, {}, 0.5f);
    EXPECT_FALSE(memo.repeats(7, in, {}, 0.5f));
}

// The same idea for a single node's collision. The slot takes part in the match, since the memo
// keeps one entry per slot.
struct NodeMemoCase {
    const char* what;
    std::function<void(RopeNode&, std::uint64_t&, std::size_t&)> edit;
    bool repeats;
};

class NodeCollisionMemoRepeat : public ::testing::TestWithParam<NodeMemoCase> {};

// The order is begin, replay, then record on a miss. As record gets only the slot and the result,
// the failed replay before it is what hands the memo the input to compare with later.
TEST_P(NodeCollisionMemoRepeat, OnlyForTheSameBitsInTheSameEpoch) {
    const NodeMemoCase& c = GetParam();
    const RopeNode before = resting_nodes()[1];
    RopeNode after = before;
    after.pos = {0.5f, 0.05f, 0.01f};
    after.normal = {0.0f, 0.0f, 1.0f};
    after.contact = false;
    constexpr std::size_t kSlots = 5;
    NodeCollisionMemo memo;
    memo.begin(42, kSlots);
    RopeNode first = before;
    ASSERT_FALSE(memo.replay(3, first));  // nothing recorded yet
    memo.record(3, after);

    RopeNode node = before;
    std::uint64_t epoch = 42;
    std::size_t slot = 3;
    c.edit(node, epoch, slot);
    // Beginning again with the same epoch keeps the recorded slots, and another epoch makes them
    // miss.
    memo.begin(epoch, kSlots);
    // Taken after the edit, so a miss can be checked to leave the node's position as the caller
    // had it.
    const RopeNode edited = node;
    ASSERT_EQ(memo.replay(slot, node), c.repeats) << c.what;
    if (!c.repeats) {
        EXPECT_EQ(node.pos, edited.pos) << c.what;
        return;
    }
    EXPECT_EQ(node.pos, after.pos);
    EXPECT_EQ(node.normal, after.normal);
    EXPECT_FALSE(node.contact);
    EXPECT_EQ(node.safe_pos, before.safe_pos);  // the pass's end writes it, not the collision
}

// 0.50000006f is the next float above 0.5f. Slot 4 lies within the five slots but was not
// recorded, so it misses although the node's bits are equal.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeCollisionMemoRepeat,
    ::testing::Values(
        NodeMemoCase{"same", [](auto&, auto&, auto&) {}, true},
        NodeMemoCase{"prev and held tick are not read",
                     [](auto& n, auto&, auto&) {
                         n.prev.x = 9.0f;
                         n.held_tick = 5;
                     },
                     true},
        NodeMemoCase{"one position bit", [](auto& n, auto&, auto&) { n.pos.x = 0.50000006f; },
                     false},
        NodeMemoCase{"negative zero", [](auto& n, auto&, auto&) { n.pos.z = -0.0f; }, false},
        NodeMemoCase{"safe position", [](auto& n, auto&, auto&) { n.safe_pos.y = 0.0f; }, false},
        NodeMemoCase{"contact", [](auto& n, auto&, auto&) { n.contact = false; }, false},
        NodeMemoCase{"normal", [](auto& n, auto&, auto&) { n.normal.x = 0.1f; }, false},
        NodeMemoCase{"radius", [](auto& n, auto&, auto&) { n.radius = 0.16f; }, false},
        NodeMemoCase{"another slot", [](auto&, auto&, auto& s) { s = 4; }, false},
        NodeMemoCase{"other epoch", [](auto&, auto& e, auto&) { e = 43; }, false},
        NodeMemoCase{"no promise", [](auto&, auto& e, auto&) { e = 0; }, false}));

// A result recorded under epoch 0 must not turn up once a real epoch begins, even for the same
// slot and the same node.
TEST(NodeCollisionMemo, KeepsNothingWithoutAPromise) {
    const RopeNode node = resting_nodes()[1];
    NodeCollisionMemo memo;
    memo.begin(0, 1);
    RopeNode first = node;
    EXPECT_FALSE(memo.replay(0, first));
    memo.record(0, node);
    memo.begin(7, 1);
    RopeNode again = node;
    EXPECT_FALSE(memo.replay(0, again));
}

}  // namespace
}  // namespace veltrock::sim
