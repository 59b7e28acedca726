// Point projections on static colliders without a rotation skip the rotation, and inside a
// query region project onto such boxes directly; every answer keeps the bits the rotation
// gives, zeros' signs included. Inside a query region, a search whose filter excludes every
// candidate of the region is known to find nothing.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "sim/rigid_body.h"
#include "sim/rigid_body_internal.h"

namespace veltrock::sim {
namespace {

// Asks the same point projections with a shortcut on and with it off and wants the answers equal
// in every bit. Each scene of a few pieces goes into a fresh world, probe points are derived from
// it, and the results are flattened into 32-bit words that can be compared in order. The switches
// are not tied to a world, so a test that turns one off turns it on again before comparing. The
// last test is separate: it asks whether a search inside a region is known to be empty, and checks
// each yes against the search itself.
struct ShortcutPiece {
    Shape shape;
    Vec3 at;
    Quat rotation;
};

struct ShortcutScene {
    const char* name;
    // Pieces are inserted in this order, and the first is the one a later test excludes, so the
    // list must not be empty.
    std::vector<ShortcutPiece> pieces;
};

// Writes seven words per projection. There is no mark for a miss, so callers with an optional
// result write has_value first.
void record_projection(std::vector<std::uint32_t>& out, const PointProjection& p) {
    out.push_back(p.collider.index);
    out.push_back(p.collider.generation);
    for (const float f : {p.point.x, p.point.y, p.point.z, p.distance})
        out.push_back(std::bit_cast<std::uint32_t>(f));
    out.push_back(p.is_inside);
}

// Points around every piece: on its centre's coordinates (local zeros of either sign), off
// them on every axis, on its faces, exactly one query reach off a face, and a grid through and
// between the pieces.
std::vector<Vec3> shortcut_probes(const ShortcutScene& c) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    std::vector<Vec3> out{{0.0f, 0.0f, 0.0f}, {-0.0f, -0.0f, -0.0f}, {kInf, 0.5f, 0.0f}};
    for (const ShortcutPiece& piece : c.pieces) {
        const Vec3 a = piece.at;
        out.push_back(a);
        // Off the centre on every axis, inside and outside.
        out.push_back({a.x + 0.125f, a.y - 0.0625f, a.z + 0.1875f});
        // On a box of half-height 0.5 this is 0.75 - 0.5 = 0.25 above the top, exactly the
        // smallest reach in projection_answers.
        out.push_back({a.x - 0.125f, a.y + 0.75f, a.z + 0.1875f});
        for (const float s : {-0.0f, 0.0f}) {
            out.push_back({s, a.y, a.z});
            out.push_back({a.x, a.y + 0.75f, s});
            out.push_back({s, a.y + 0.75f, a.z + 0.125f});
        }
        // With a half-extent of 0.5, an offset of 0.5 is on the face and 1.0 is 0.5 off it,
        // exactly the middle reach. These fractions are exact in binary, so rounding does not blur
        // the tie.
        for (const float d : {-1.0f, -0.5f, 0.5f, 1.0f, 1.5f}) {
            out.push_back({a.x + d, a.y, a.z});
            out.push_back({a.x, a.y + d, a.z + 0.25f});
            out.push_back({a.x + 0.125f, a.y - 0.25f, a.z + d});
        }
    }
    for (float x = -2.0f; x <= 2.0f; x += 0.37f) {
        for (float z = -2.0f; z <= 2.0f; z += 0.41f) {
            for (const float y : {-0.5f, 0.0f, 0.5f, 1.25f}) out.push_back({x, y, z});
        }
    }
    return out;
}

// Projects each point onto each piece by itself and then searches the world with three reaches, so
// both the single projection and the choice of the nearest are recorded.
std::vector<std::uint32_t> projection_answers(const PhysicsWorld& world,
                                              const std::vector<ColliderHandle>& pieces,
                                              const std::vector<Vec3>& points) {
    std::vector<std::uint32_t> out;
    for (const Vec3 p : points) {
        for (const Solidity solid : {Solidity::Solid, Solidity::Hollow}) {
            for (const ColliderHandle h : pieces)
                record_projection(out, world.project_point_collider(h, p, solid));
            for (const float reach : {0.25f, 0.5f, 3.0f}) {
                const auto near = world.project_point(p, reach, solid, QueryFilter{});
                out.push_back(near.has_value());
                if (near) record_projection(out, *near);
            }
        }
    }
    return out;
}

std::vector<ShortcutScene> shortcut_scenes() {
    const Shape box = Shape::cuboid({0.5f, 0.5f, 0.5f});
    const Quat turned = Quat::from_axis_angle({0.0f, 1.0f, 0.0f}, 0.4f);
    // The touching boxes share the face x = 0, where both are equally near. The quaternions
    // spelled with -0 or with a last component of -1 still stand for no rotation, while 1e-20 is
    // not zero yet far too small to turn its box noticeably.
    return {
        {"one box", {{box, {1.5f, 0.5f, -0.75f}, Quat{}}}},
        {"boxes touching", {{box, {-0.5f, 0.5f, 0.0f}, Quat{}}, {box, {0.5f, 0.5f, 0.0f}, Quat{}}}},
        {"centred on signed zeros",
         {{box, {-0.0f, 0.5f, -0.0f}, Quat{}}, {box, {0.0f, -0.0f, 1.0f}, Quat{}}}},
        // No height, so that a point below clamps to -0 and lands on a -0 translation.
        {"flat box at a signed zero",
         {{Shape::cuboid({1.0f, 0.0f, 1.0f}), {0.25f, -0.0f, 0.0f}, Quat{}}}},
        {"identity spelled otherwise",
         {{box, {-1.0f, 0.5f, 0.0f}, Quat{-0.0f, -0.0f, -0.0f, 1.0f}},
          {box, {1.0f, 0.5f, 0.0f}, Quat{0.0f, 0.0f, 0.0f, -1.0f}},
          {box, {0.0f, 0.5f, 1.5f}, Quat{0.0f, 0.0f, 0.0f, 2.0f}}}},
        {"rotated beside unrotated",
         {{box, {-0.5f, 0.5f, 0.0f}, turned},
          {box, {0.75f, 0.5f, 0.0f}, Quat{}},
          {box, {0.0f, 0.5f, 1.25f}, Quat{1e-20f, 0.0f, 0.0f, 1.0f}}}},
        {"other shapes",
         {{Shape::ball(0.5f), {-1.0f, 0.5f, 0.0f}, Quat{}},
          {Shape::capsule_y(0.5f, 0.25f), {0.0f, 0.75f, -0.0f}, Quat{}},
          {Shape::cylinder(0.5f, 0.5f), {1.0f, 0.5f, 1.0f}, Quat{}}}},
    };
}

std::vector<ColliderHandle> insert_pieces(PhysicsWorld& world, const ShortcutScene& c) {
    std::vector<ColliderHandle> pieces;
    for (const ShortcutPiece& piece : c.pieces) {
        ColliderDesc d;
        d.shape = piece.shape;
        d.translation = piece.at;
        d.rotation = piece.rotation;
        pieces.push_back(world.insert_collider(d));
    }
    return pieces;
}

void expect_same_bits(const std::vector<std::uint32_t>& fast,
                         const std::vector<std::uint32_t>& plain, const char* name) {
    ASSERT_EQ(fast.size(), plain.size()) << name;
    std::size_t first_difference = 0;
    // The size check above keeps both indices in range. A failure shows the place of the first
    // differing word against the length, for example 40 against 100; on a full match the two are
    // equal.
    while (first_difference < fast.size() && fast[first_difference] == plain[first_difference]) {
        ++first_difference;
    }
    EXPECT_EQ(first_difference, fast.size()) << name;
}

TEST(IdentityShortcut, ProjectionsAgreeBitForBitWithTheRotation) {
    for (const ShortcutScene& c : shortcut_scenes()) {
        PhysicsWorld world({0.0f, -25.0f, 0.0f});
        const std::vector<ColliderHandle> pieces = insert_pieces(world, c);
        const std::vector<Vec3> points = shortcut_probes(c);
        // Taken while the shortcut is still on, which relies on earlier tests having put the
        // switch back.
        const std::vector<std::uint32_t> fast = projection_answers(world, pieces, points);
        set_identity_shortcut(false);
        const std::vector<std::uint32_t> rotated = projection_answers(world, pieces, points);
        set_identity_shortcut(true);
        expect_same_bits(fast, rotated, c.name);
    }
}

// Inside a region, where the boxes are projected onto directly, every answer is the general
// projection's and the rotation's, also with the first piece excluded.
TEST(RegionBoxes, ProjectionsAgreeBitForBitWithTheGeneralOnes) {
    for (const ShortcutScene& c : shortcut_scenes()) {
        PhysicsWorld world({0.0f, -25.0f, 0.0f});
        const std::vector<ColliderHandle> pieces = insert_pieces(world, c);
        const std::vector<Vec3> points = shortcut_probes(c);
        const std::vector<ColliderHandle> first{pieces[0]};
        const auto answers = [&] {
            // Each call opens its own region, after the switches are set. No finite probe lies
            // beyond 3 on an axis and the longest reach is 3, so their search boxes end at 6 at
            // the farthest, just touching the region's sides.
            const PhysicsWorld::QueryRegion region(world, {-6.0f, -6.0f, -6.0f},
                                                   {6.0f, 6.0f, 6.0f}, QueryFilter{}.groups);
            std::vector<std::uint32_t> out = projection_answers(world, pieces, points);
            QueryFilter without_first;
            without_first.exclude_list = &first;
            for (const Vec3 p : points) {
                for (const Solidity solid : {Solidity::Solid, Solidity::Hollow}) {
                    const auto near = world.project_point(p, 0.5f, solid, without_first);
                    out.push_back(near.has_value());
                    if (near) record_projection(out, *near);
                }
            }
            return out;
        };
        const std::vector<std::uint32_t> direct = answers();
        set_region_boxes(false);
        // Boxes off, identity shortcut still on. The next round turns that off as well, so a
        // mismatch in one comparison but not the other tells which path differs.
        const std::vector<std::uint32_t> general = answers();
        set_identity_shortcut(false);
        const std::vector<std::uint32_t> rotated = answers();
        set_identity_shortcut(true);
        set_region_boxes(true);
        expect_same_bits(direct, general, c.name);
        expect_same_bits(direct, rotated, c.name);
    }
}

struct ExclusionCase {
    const char* name;
    Vec3 region_lo, region_hi;
    std::vector<std::size_t> excluded;  // indices into the scene's colliders
    bool stale_handles;                 // the excluded handles name an earlier generation
    Vec3 at;
    float max_dist;
    // False means not known, not that something is there: in the case just past the region the
    // search would find nothing, yet the answer must be false.
    bool sure;  // finds_nothing_in_region answers true
};

// One box in the region, one beyond it (x from 4 to 5), one more in the wide region's corner
// (x and z from 1.25 to 2.25 off the first).
TEST(ExclusionShortcut, SureOnlyWhereTheSearchFindsNothing) {
    PhysicsWorld world({0.0f, -25.0f, 0.0f});
    const Shape box = Shape::cuboid({0.5f, 0.5f, 0.5f});
    std::vector<ColliderHandle> colliders;
    // The boxes reach 0.5 from these centres. The third, x -2.25 to -1.25 and z 1.25 to 2.25,
    // misses the narrow region, which starts at x -1, but overlaps the wide one, which starts at x
    // -2.
    for (const Vec3 at :
         {Vec3{0.0f, 0.5f, 0.0f}, Vec3{4.5f, 0.5f, 0.0f}, Vec3{-1.75f, 0.5f, 1.75f}}) {
        ColliderDesc d;
        d.shape = box;
        d.translation = at;
        colliders.push_back(world.insert_collider(d));
    }
    const Vec3 lo{-1.0f, -1.0f, -1.0f}, hi{3.0f, 2.0f, 1.0f};
    const Vec3 wide_lo{-2.0f, -1.0f, -1.0f}, wide_hi{3.0f, 2.0f, 2.5f};
    // Touching still counts as inside: 2.5 + 0.5 = 3 is the region's side, while a reach of 0.51
    // gives 3.01 and leaves it. In the first widening case 1.9 + 2.2 = 4.1 passes the second box's
    // face at 4, so that box is within reach. Excluding {0, 0} gives as many entries as there are
    // candidates but leaves the third box free, about 0.35 from the point.
    const ExclusionCase cases[] = {
        {"the only candidate excluded", lo, hi, {0}, false, {1.0f, 0.5f, 0.0f}, 0.5f, true},
        {"search box touching the region's side",
         lo,
         hi,
         {0},
         false,
         {2.5f, 0.5f, 0.0f},
         0.5f,
         true},
        {"search box just past the region", lo, hi, {0}, false, {2.5f, 0.5f, 0.0f}, 0.51f, false},
        {"a collider beyond the region within reach",
         lo,
         hi,
         {0},
         false,
         {2.75f, 0.5f, 0.0f},
         1.5f,
         false},
        {"within reach only after widening", lo, hi, {0}, false, {1.9f, 0.5f, 0.0f}, 2.2f, false},
        {"nothing excluded", lo, hi, {}, false, {1.0f, 0.5f, 0.0f}, 0.5f, false},
        {"the other one excluded", lo, hi, {1}, false, {1.0f, 0.5f, 0.0f}, 0.5f, false},
        {"an earlier generation excluded", lo, hi, {0}, true, {1.0f, 0.5f, 0.0f}, 0.5f, false},
        {"two candidates, one excluded, the other out of reach",
         wide_lo,
         wide_hi,
         {0},
         false,
         {1.0f, 0.5f, 0.5f},
         0.5f,
         true},
        {"two candidates, one excluded, the other within reach",
         wide_lo,
         wide_hi,
         {0},
         false,
         {-1.0f, 0.5f, 1.0f},
         0.5f,
         false},
        {"the other within reach only after widening",
         wide_lo,
         wide_hi,
         {0},
         false,
         {0.0f, 0.5f, 1.0f},
         1.5f,
         false},
        {"nothing excluded, nothing within reach",
         wide_lo,
         wide_hi,
         {},
         false,
         {2.5f, 1.5f, 2.0f},
         0.4f,
         true},
        {"two candidates, both excluded",
         wide_lo,
         wide_hi,
         {2, 0},
         false,
         {1.0f, 0.5f, 0.5f},
         0.5f,
         true},
        {"twice the same, the other within reach",
         wide_lo,
         wide_hi,
         {0, 0},
         false,
         {-1.0f, 0.5f, 1.0f},
         0.5f,
         false},
    };
    for (const ExclusionCase& c : cases) {
        std::vector<ColliderHandle> excluded;
        for (const std::size_t i : c.excluded) {
            ColliderHandle h = colliders[i];
            // Same index but another generation, so the entry names a different collider and must
            // not exclude the live one.
            if (c.stale_handles) --h.generation;
            excluded.push_back(h);
        }
        QueryFilter filter = QueryFilter::only_group(Group::kG1);
        filter.exclude_list = &excluded;
        // Without a region there are no region candidates to judge from, so the answer has to be
        // false even where the search would find nothing.
        EXPECT_FALSE(world.finds_nothing_in_region(c.at, c.max_dist, filter))
            << c.name << ", no region";
        const PhysicsWorld::QueryRegion region(world, c.region_lo, c.region_hi, filter.groups);
        EXPECT_EQ(world.finds_nothing_in_region(c.at, c.max_dist, filter), c.sure) << c.name;
        // An unsure answer claims nothing, so there is nothing to check; a sure one must agree
        // with the search for both solidities.
        if (!world.finds_nothing_in_region(c.at, c.max_dist, filter)) continue;
        for (const Solidity solid : {Solidity::Solid, Solidity::Hollow}) {
            EXPECT_FALSE(world.project_point(c.at, c.max_dist, solid, filter).has_value())
                << c.name;
        }
    }
}

}  // namespace
}  // namespace veltrock::sim
