// World queries through the static grid: near the colliders, small and very large, after the
// broadphase has moved them into its fixed tree and after a proxy was rebuilt, the nearest
// collider is the one a search over every collider finds.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "sim/rigid_body.h"

namespace veltrock::sim {
namespace {

const Vec3 kGravity{0.0f, -25.0f, 0.0f};

struct Scene {
    PhysicsWorld world{kGravity};
    std::vector<ColliderHandle> statics;
};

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
        PointProjection proj = s.world.project_point_collider(h, p, true);
        if (proj.is_inside) proj.distance = 0.0f;
        if (!best || proj.distance < best->distance) best = proj;
    }
    if (best && best->distance > max_dist) return std::nullopt;
    return best;
}

void expect_same_answers(const Scene& s, const char* when) {
    int found = 0;
    for (float x = -15.0f; x <= 15.0f; x += 0.37f) {
        for (float z = -13.0f; z <= 13.0f; z += 0.41f) {
            for (const float y : {0.05f, 0.6f, 1.3f}) {
                const Vec3 p{x, y, z};
                const QueryFilter filter = QueryFilter::only_group(Group::kG1);
                const auto got = s.world.project_point(p, 0.6f, true, filter);
                const auto want = brute_force(s, p, 0.6f, Group::kG1);
                ASSERT_EQ(got.has_value(), want.has_value()) << when << " at " << x << "," << z;
                if (!got) continue;
                ++found;
                EXPECT_EQ(got->collider, want->collider) << when;
                EXPECT_EQ(got->point, want->point) << when;
            }
        }
    }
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
    s.world.remove_collider(s.statics[12]);
    s.statics.erase(s.statics.begin() + 12);
    expect_same_answers(s, "back, one removed");
}

}  // namespace
}  // namespace veltrock::sim
