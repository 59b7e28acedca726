// A rope over the playground as the rope view draws it: rope-textured tube along the projected
// nodes, the dark outline beside it, the hook at its head and the grab ring's yellow.
#include <glm/geometric.hpp>

#include "client/figures/camera.h"
#include "client/figures/rope_view.h"
#include "client/figures/tests/playground_session.h"
#include "client/session/engine_names.h"
#include "client/session/session.h"
#include "client/world/props.h"
#include "client/world/tests/gpu/toon_gpu_helpers.h"
#include "client/world/view.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace veltrock::rope_view {
namespace {

using session::Session;
using toon::testing::channel_gap;
using toon::testing::median;
using toon::testing::Rgb;
using toon::testing::Shot;

constexpr int kShotWidth = 800, kShotHeight = 450;
const Rgb kOutline{43, 34, 25};
const glm::vec3 kEye{1.5f, 6.8f, 3.5f};
const glm::vec3 kTarget{0.0f, 6.0f, 0.0f};
constexpr float kRopeY = 6.0f;
constexpr int kNodes = 9;  // from x = -2 (the head) to x = 2
constexpr float kGrabArc = 3.0f;

bool rope_coloured(Rgb c) {
    // The rope texture's tans and browns: warm, red well above blue.
    return c.r > 110 && c.r - c.b > 40 && c.r >= c.g;
}

bool ring_yellow(Rgb c) {
    return c.r > 200 && c.g > 170 && c.b + 50 < c.r;
}

class RopeViewScene : public toon::testing::ToonAppTest {
  protected:
    void build_scene() {
        build_app(std::nullopt, kShotWidth, kShotHeight);
        app().add_plugin(props::PropsPlugin{});
        app().add_plugin(view::ViewPlugin{});
        app().add_plugin(RopeViewPlugin{});
        PerspectiveProjection projection;
        projection.fov_y = glm::radians(60.0f);
        camera_ = world().spawn(
            Camera3d{projection, true}, Transform::from_translation(kEye).looking_at(kTarget),
            DistanceFog{toon::testing::kFogColor, 90.0f, 260.0f}, view::MainCamera{});
        Session s = figures_testing::playground_solo();
        sim::Rope rope;
        rope.id = 7;
        for (int i = 0; i < kNodes; ++i) {
            sim::RopeNode n;
            n.pos = {-2.0f + 0.5f * static_cast<float>(i), kRopeY, 0.0f};
            n.prev = n.pos;
            rope.nodes.push_back(n);
        }
        grab_ = rope.point_at(kGrabArc);
        s.sim.ropes.push_back(rope);
        s.sim.avatars.at(0).rope_in_reach = {
            7, kGrabArc, grab_, sim::RopeReachKind::Climb};
        s.previous = Session::snapshot(s.sim);
        s.current = s.previous;
        world().insert_resource(std::move(s));
        frames(3);  // the world and the views, then the no-shadow markers of their meshes
    }
    sim::Vec3 grab_;
};

TEST_F(RopeViewScene, TubeOutlineHookAndRing) {
    build_scene();
    const Shot shot = capture("rope_view_playground");
    ASSERT_EQ(shot.width, kShotWidth);

    // Along the nodes (away from the head's hook and the ring), rope pixels, and just outside
    // the body tube's silhouette the dark shell.
    int rope_nodes = 0, outlined = 0;
    for (int i = 2; i < kNodes - 1; ++i) {
        const float x = -2.0f + 0.5f * static_cast<float>(i);
        if (std::abs(x - grab_.x) < 0.3f) continue;
        const glm::ivec2 p = project({x, kRopeY, 0.0f});
        rope_nodes += rope_coloured(median(shot, p, 1));
        int dark = 0;
        for (int dy = 3; dy <= 12; ++dy)
            dark += channel_gap(shot.at(p.x, p.y - dy), kOutline) <= 20;
        outlined += dark > 0;
    }
    EXPECT_GE(rope_nodes, 4);
    EXPECT_GE(outlined, 4);

    // The hook at the head: grey-blue metal within 0.5 of it, where sky would be blue.
    const glm::ivec2 head = project({-2.0f, kRopeY, 0.0f});
    const glm::ivec2 reach = project({-2.5f, kRopeY - 0.5f, 0.0f}) - head;
    const int span = std::max(std::abs(reach.x), std::abs(reach.y));
    int metal = 0;
    for (int dy = -span; dy <= span; ++dy)
        for (int dx = -span; dx <= span; ++dx) {
            const Rgb c = shot.at(head.x + dx, head.y + dy);
            metal += c.b >= c.r && c.b - c.r < 40 && c.sum() > 150 && c.sum() < 500;
        }
    EXPECT_GE(metal, 20);

    // The ring around the grab point (its top and bottom, across the rope).
    int yellow = 0;
    for (const float dy : {0.2f, -0.2f}) {
        const glm::ivec2 p = project({grab_.x, grab_.y + dy, grab_.z});
        for (int oy = -3; oy <= 3; ++oy)
            for (int ox = -3; ox <= 3; ++ox) yellow += ring_yellow(shot.at(p.x + ox, p.y + oy));
    }
    EXPECT_GE(yellow, 6);
}

}  // namespace
}  // namespace veltrock::rope_view
