// World queries through the static grid: near the colliders, small and very large, after the
// broadphase has moved them into its fixed tree and after a proxy was rebuilt, the nearest
// collider is the one a search over every collider finds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "sim/rigid_body.h"
#include "sim/rigid_body_internal.h"

namespace veltrock::sim {
namespace {

// Builds a scene of one huge ground box and 40 small colliders and checks that queries answer the
// same whichever way they are served. The first test compares the nearest-point search with a
// plain loop over the statics, through steps, group changes, disabling and removal. The region
// tests instead flatten the answers of a fixed set of point and ray queries into one list of
// words, and compare lists taken without a query region, inside one, and with the region's cells
// switched off. Such lists are comparable while the world stands still, so each baseline is taken
// after the last step.
const Vec3 kGravity{0.0f, -25.0f, 0.0f};

// The loop over every collider walks statics, so the list has to mirror the world in insertion
// order: a static inserted is appended, one removed is erased. Colliders attached to a body are
// left out.
struct Scene {
    PhysicsWorld world{kGravity};
    std::vector<ColliderHandle> statics;
};

// Puts the ground at entry 0 and piece i at entry i + 1, so statics[5] is piece 4, a box. The
// ground's top lies at -1 + 1 = 0.
void fill(Scene& s) {
    ColliderDesc ground;
    ground.shape = Shape::cuboid({500.0f, 1.0f, 500.0f});  // too large for the cells
    ground.translation = {0.0f, -1.0f, 0.0f};
    s.statics.push_back(s.world.insert_collider(ground));
    for (int i = 0; i < 40; ++i) {
        ColliderDesc d;
        const float x = static_cast<float>(i % 8) * 3.7f - 13.0f;
        const float z = static_cast<float>(i / 8) * 5.3f - 11.0f;
        if (i % 3 == 0) {
            d.shape = Shape::ball(0.3f + 0.1f * static_cast<float>(i % 5));
        } else if (i % 3 == 1) {
            d.shape = Shape::cuboid({0.4f, 0.2f + 0.05f * static_cast<float>(i % 7), 1.1f});
        } else {
            d.shape = Shape::capsule_y(0.8f, 0.25f);
        }
        d.translation = {x, 0.6f, z};
        s.statics.push_back(s.world.insert_collider(d));
    }
}

// The nearest passing collider within max_dist, over every collider in index order.
std::optional<PointProjection> brute_force(const Scene& s, Vec3 p, float max_dist,
                                           std::uint32_t filter) {
    std::optional<PointProjection> best;
    for (const ColliderHandle h : s.statics) {
        if (!s.world.is_enabled(h) || (s.world.groups(h).memberships & filter) == 0) continue;
        PointProjection proj = s.world.project_point_collider(h, p, Solidity::Solid);
        if (proj.is_inside) proj.distance = 0.0f;
        // The strict comparison keeps the earlier collider on equal distances, which is the lower
        // index as long as the list is in insertion order.
        if (!best || proj.distance < best->distance) best = proj;
    }
    // The limit can wait until the end: if the nearest is beyond it, so are the others. A distance
    // equal to max_dist still counts as found.
    if (best && best->distance > max_dist) return std::nullopt;
    return best;
}

// Wants the same collider and exactly the same point from both searches. A failed ASSERT returns
// from this helper, not from the calling test, so later phases still run.
void expect_same_answers(const Scene& s, const char* when) {
    int found = 0;
    for (float x = -15.0f; x <= 15.0f; x += 0.37f) {
        for (float z = -13.0f; z <= 13.0f; z += 0.41f) {
            for (const float y : {0.05f, 0.6f, 1.3f}) {
                const Vec3 p{x, y, z};
                const QueryFilter filter = QueryFilter::only_group(Group::kG1);
                const auto got = s.world.project_point(p, 0.6f, Solidity::Solid, filter);
                const auto want = brute_force(s, p, 0.6f, Group::kG1);
                ASSERT_EQ(got.has_value(), want.has_value()) << when << " at " << x << "," << z;
                if (!got) continue;
                ++found;
                EXPECT_EQ(got->collider, want->collider) << when;
                EXPECT_EQ(got->point, want->point) << when;
            }
        }
    }
    // Guards against two searches that agree by finding nothing. The 82 by 64 points at height
    // 0.05 lie within reach of the ground, so far more than 1000 hits are expected.
    EXPECT_GT(found, 1000) << when;
}

TEST(QueryGrid, NearestColliderAsASearchOverAllFinds) {
    Scene s;
    fill(s);
    expect_same_answers(s, "fresh");
    for (int i = 0; i < 3; ++i) s.world.step(kGravity, 1.0f / 60.0f);
    expect_same_answers(s, "in the fixed tree");
    s.world.set_groups(s.statics[5], {Group::kG2, Group::kAll});
    s.world.set_enabled(s.statics[9], false);
    expect_same_answers(s, "one left the group, one disabled");
    s.world.set_groups(s.statics[5], {Group::kAll, Group::kAll});
    s.world.set_enabled(s.statics[9], true);
    // The removal from the world comes first, because erasing the entry shifts the later handles
    // down and statics[12] would then name another collider.
    s.world.remove_collider(s.statics[12]);
    s.statics.erase(s.statics.begin() + 12);
    expect_same_answers(s, "back, one removed");
}

// Comparing bits tells -0 from 0 and lets a NaN equal the same NaN, neither of which == on floats
// does.
std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

void record(std::vector<std::uint32_t>& out, ColliderHandle h) {
    out.push_back(h.index);
    out.push_back(h.generation);
}

void record(std::vector<std::uint32_t>& out, Vec3 v) {
    for (const float f : {v.x, v.y, v.z}) out.push_back(bits(f));
}

// Every answer, bit for bit, of point and ray queries near and across the scene (short and long
// reaches, points far off and non-finite ones), with group 1 and with every group.
std::vector<std::uint32_t> answers(const Scene& s) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    std::vector<Vec3> points{{kNaN, 0.5f, 0.0f}, {kInf, 0.5f, 0.0f}, {0.0f, -kInf, 0.0f}};
    for (float x = -15.0f; x <= 15.0f; x += 0.93f) {
        for (float z = -13.0f; z <= 13.0f; z += 1.07f) {
            for (const float y : {0.05f, 0.6f, 1.3f}) points.push_back({x, y, z});
        }
    }
    std::vector<std::uint32_t> out;
    for (const QueryFilter& f : {QueryFilter::only_group(Group::kG1), QueryFilter{}}) {
        for (const Vec3 p : points) {
            for (const float reach : {0.13f, 0.6f, 3.0f}) {
                const auto proj = s.world.project_point(p, reach, Solidity::Solid, f);
                // The flag goes in for a miss too, so hits and misses are told apart in the list
                // and not just by its length.
                out.push_back(proj.has_value());
                if (!proj) continue;
                record(out, proj->collider);
                record(out, proj->point);
                out.push_back(proj->is_inside);
                out.push_back(bits(proj->distance));
            }
            for (const float len : {0.4f, 2.5f}) {
                // The direction has length 1 (0.36 + 0.64 = 1), so toi is a distance. From height
                // 1.3 the short ray drops 0.32 and ends above the ground, while the long one drops
                // 2 and passes its top.
                const auto ray =
                    s.world.cast_ray(p, Vec3{0.6f, -0.8f, 0.0f}, len, Solidity::Solid, f);
                out.push_back(ray.has_value());
                if (!ray) continue;
                record(out, ray->collider);
                out.push_back(bits(ray->toi));
                record(out, ray->normal);
            }
        }
    }
    return out;
}

struct RegionCase {
    const char* name;
    Vec3 lo, hi;
    std::uint32_t filter;
};

TEST(QueryRegion, QueriesAnswerAsWithoutIt) {
    Scene s;
    fill(s);
    // A body in group 1 among the statics, so that the region's list holds a body too.
    BodyDesc b;
    b.translation = {1.0f, 0.5f, 1.0f};
    const BodyHandle body = s.world.insert_body(b);
    ColliderDesc ball;
    ball.shape = Shape::ball(0.4f);
    s.world.insert_collider_with_parent(ball, body);
    for (int i = 0; i < 3; ++i) s.world.step(kGravity, 1.0f / 60.0f);
    // Taken after the last step: from here on nothing in the world moves, so a difference can come
    // only from a region.
    const std::vector<std::uint32_t> without = answers(s);
    const RegionCase cases[] = {
        {"around the body", {-2.0f, -1.0f, -2.0f}, {3.0f, 2.0f, 3.0f}, Group::kG1},
        {"over the whole scene", {-20.0f, -5.0f, -20.0f}, {20.0f, 5.0f, 20.0f}, Group::kG1},
        {"another group's", {-2.0f, -1.0f, -2.0f}, {3.0f, 2.0f, 3.0f}, Group::kG2},
        {"too large for the grid", {-900.0f, -5.0f, -900.0f}, {900.0f, 5.0f, 900.0f}, Group::kG1},
        {"empty", {1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}, Group::kG1},
        {"not finite",
         {-2.0f, -1.0f, -2.0f},
         {3.0f, std::numeric_limits<float>::infinity(), 3.0f},
         Group::kG1},
    };
    for (const RegionCase& c : cases) {
        // The region acts on the world's queries for as long as this object lives, so it has to be
        // a named local; answers is not told about it.
        const PhysicsWorld::QueryRegion region(s.world, c.lo, c.hi, {Group::kAll, c.filter});
        const std::vector<std::uint32_t> with = answers(s);
        ASSERT_EQ(with.size(), without.size()) << c.name;
        EXPECT_TRUE(with == without) << c.name;
        // A second region while one lives changes nothing either.
        const PhysicsWorld::QueryRegion inner(s.world, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f},
                                              {Group::kAll, c.filter});
        EXPECT_TRUE(answers(s) == without) << c.name << ", nested";
    }
    const std::vector<std::uint32_t> after = answers(s);
    EXPECT_TRUE(after == without) << "after the regions";
}

ColliderHandle add_static(Scene& s, Shape shape, Vec3 at) {
    ColliderDesc d;
    d.shape = shape;
    d.translation = at;
    const ColliderHandle h = s.world.insert_collider(d);
    s.statics.push_back(h);
    return h;
}

// Scenes where the order of the candidates decides: twins at one place and boxes flush with
// the ground (equal distances and equal hits, where the lower index wins), boxes meeting on cell
// borders, a beam over many cells, a hole in the indices, a climber's body.
struct CellScene {
    const char* name;
    std::function<void(Scene&)> add;
};

TEST(QueryRegion, CellsAnswerAsTheWholeList) {
    const CellScene scenes[] = {
        {"the base scene", [](Scene&) {}},
        {"twin balls and twin boxes",
         [](Scene& s) {
             for (int twin = 0; twin < 2; ++twin) {
                 add_static(s, Shape::ball(0.5f), {0.7f, 0.6f, 0.7f});
                 add_static(s, Shape::cuboid({0.5f, 0.3f, 0.5f}), {-4.1f, 0.6f, 3.3f});
             }
         }},
        {"boxes flush with the ground (equal distances from the wide list and the cells)",
         [](Scene& s) {
             for (int i = 0; i < 4; ++i) {
                 // The tops are at -1 + 1 = 0, level with the ground's, so a point above one of
                 // these boxes is equally far from both.
                 const float x = -6.0f + 4.5f * static_cast<float>(i);
                 add_static(s, Shape::cuboid({1.0f, 1.0f, 1.0f}), {x, -1.0f, 7.5f});
             }
         }},
        {"boxes meeting on cell borders",
         [](Scene& s) {
             for (int i = 0; i < 12; ++i) {
                 // A spacing of 1.5 with half-width 0.75 makes neighbours share a face: the first
                 // ends at -9 + 0.75 = -8.25, where the second begins.
                 const float x = -9.0f + 1.5f * static_cast<float>(i);
                 add_static(s, Shape::cuboid({0.75f, 0.25f, 0.75f}), {x, 0.6f, -1.5f});
             }
         }},
        {"a beam over many cells",
         [](Scene& s) {
             add_static(s, Shape::cuboid({14.0f, 0.15f, 0.15f}), {0.0f, 0.7f, 2.2f});
         }},
        {"a hole in the indices",
         [](Scene& s) {
             s.world.remove_collider(s.statics[20]);
             s.statics.erase(s.statics.begin() + 20);
         }},
        {"a body among them",
         [](Scene& s) {
             BodyDesc b;
             b.translation = {0.7f, 0.6f, 0.7f};
             ColliderDesc ball;
             ball.shape = Shape::ball(0.5f);
             s.world.insert_collider_with_parent(ball, s.world.insert_body(b));
         }},
    };
    // The thin region is 0.2 high, so even the shortest point search, 0.13 around a point at 0.6,
    // spans 0.47 to 0.73 and sticks out of it.
    const RegionCase regions[] = {
        {"over the whole scene", {-20.0f, -5.0f, -20.0f}, {20.0f, 5.0f, 20.0f}, Group::kG1},
        {"a corner", {-15.0f, 0.0f, -13.0f}, {-1.0f, 1.4f, 0.5f}, Group::kG1},
        {"thin", {-15.0f, 0.5f, -13.0f}, {15.0f, 0.7f, 13.0f}, Group::kAll},
    };
    for (const CellScene& scene : scenes) {
        Scene s;
        fill(s);
        scene.add(s);
        for (int i = 0; i < 3; ++i) s.world.step(kGravity, 1.0f / 60.0f);
        const std::vector<std::uint32_t> without = answers(s);
        for (const RegionCase& c : regions) {
            const PhysicsWorld::QueryRegion region(s.world, c.lo, c.hi, {Group::kAll, c.filter});
            const std::vector<std::uint32_t> cells = answers(s);
            // The same open region is asked again with the cells off. The switch takes no world,
            // so it must be back on before the next region is tried.
            set_region_cells(false);
            const std::vector<std::uint32_t> whole_list = answers(s);
            set_region_cells(true);
            EXPECT_TRUE(cells == whole_list) << scene.name << ", " << c.name;
            // Comparing with the answers taken without a region as well catches an error that both
            // region paths share.
            EXPECT_TRUE(cells == without) << scene.name << ", " << c.name;
        }
    }
}

}  // namespace
}  // namespace veltrock::sim
