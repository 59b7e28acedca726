// Two figures on the playground as the game draws them: the host's climber and its rope buddy
// side by side facing the camera, a rope between them. The jacket, the buddy's purple hair, the
// dark outlines, the rope and its hook show where they project.
#include <glm/geometric.hpp>

#include "client/figures/camera.h"
#include "client/figures/character.h"
#include "client/figures/rope_view.h"
#include "client/figures/tests/gpu/figure_pixels.h"
#include "client/figures/tests/playground_session.h"
#include "client/session/engine_names.h"
#include "client/session/session.h"
#include "client/world/props.h"
#include "client/world/tests/gpu/toon_gpu_helpers.h"
#include "client/world/view.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace veltrock::character {
namespace {

using engine::testing::Rgb;
using engine::testing::Shot;
using session::Session;
using testing::hook_metal;
using testing::looks_like;
using testing::rope_colour;
using toon::testing::channel_gap;
using toon::testing::median;

constexpr int kShotWidth = 800, kShotHeight = 450;
const Rgb kOutline{43, 34, 25};
const glm::vec3 kHost{-0.9f, 0.0f, 0.0f};
const glm::vec3 kBuddy{0.9f, 0.0f, 0.0f};
const glm::vec3 kEye{0.0f, 1.9f, 4.2f};
const glm::vec3 kTarget{0.0f, 1.0f, 0.0f};
constexpr int kRopeNodes = 6;

glm::vec3 rope_node(int i) {
    // From the buddy's side on the ground (the head, with the hook) up to the host's right hand.
    const float t = static_cast<float>(i) / static_cast<float>(kRopeNodes - 1);
    return glm::mix(glm::vec3(1.9f, 0.25f, 0.6f), glm::vec3(-0.4f, 0.75f, 0.6f), t);
}

class FigureScene : public toon::testing::ToonAppTest {
  protected:
    void build_scene() {
        build_app(std::nullopt, kShotWidth, kShotHeight);
        app().add_plugin(props::PropsPlugin{});
        app().add_plugin(CharacterPlugin{});
        app().add_plugin(view::ViewPlugin{});
        app().add_plugin(rope_view::RopeViewPlugin{});
        PerspectiveProjection projection;
        projection.fov_y = glm::radians(60.0f);
        camera_ = world().spawn(
            Camera3d{projection, true}, Transform::from_translation(kEye).looking_at(kTarget),
            DistanceFog{toon::testing::kFogColor, 90.0f, 260.0f}, view::MainCamera{});
        Session s = figures_testing::playground_solo();
        s.sim.add_avatar(100);
        for (const auto& [id, spot] :
             {std::pair{std::uint8_t{0}, kHost}, {std::uint8_t{100}, kBuddy}}) {
            sim::Avatar& a = s.sim.avatars.at(id);
            s.sim.physics.set_translation(a.body, {spot.x, spot.y, spot.z}, sim::Activation::Wake);
            s.sim.physics.set_rotation(a.body, sim::Quat::identity(), sim::Activation::Wake);
            a.grounded = true;
        }
        sim::Rope rope;
        rope.id = 1;
        for (int i = 0; i < kRopeNodes; ++i) {
            sim::RopeNode n;
            const glm::vec3 p = rope_node(i);
            n.pos = {p.x, p.y, p.z};
            rope.nodes.push_back(n);
        }
        s.sim.ropes.push_back(rope);
        s.current = Session::snapshot(s.sim);
        s.previous = s.current;
        s.accumulator = 0.016666668f;
        world().insert_resource(std::move(s));
        frames(3);
    }
};

TEST_F(FigureScene, JacketHairOutlinesAndTheRope) {
    build_scene();
    const Shot shot = capture("figures_playground");
    ASSERT_EQ(shot.width, kShotWidth);

    // The host's jacket (#9fc2e8) on the front of its body.
    const Rgb jacket = median(shot, project(kHost + glm::vec3(0, 0.5f, 0.45f)), 2);
    EXPECT_TRUE(looks_like(jacket, {0x9f, 0xc2, 0xe8}))
        << jacket.r << "," << jacket.g << "," << jacket.b;
    // The buddy wears row 9: purple hair (#4b3a8c) on top of its head.
    const Rgb hair = median(shot, project(kBuddy + glm::vec3(0, 1.8f, 0.1f)), 1);
    EXPECT_TRUE(looks_like(hair, {0x4b, 0x3a, 0x8c})) << hair.r << "," << hair.g << "," << hair.b;

    // Dark outline pixels around the host's head (its silhouette against the background).
    const glm::ivec2 side = project(kHost + glm::vec3(-0.57f, 1.28f, 0.0f));
    int dark = 0;
    for (int dx = -8; dx <= 8; ++dx)
        dark += channel_gap(shot.at(side.x + dx, side.y), kOutline) <= 20;
    EXPECT_GE(dark, 2);

    // The rope between them: rope pixels at its inner nodes.
    int rope = 0;
    for (int i = 1; i < kRopeNodes - 1; ++i) {
        const Rgb c = median(shot, project(rope_node(i)), 1);
        rope += rope_colour(c);
    }
    EXPECT_GE(rope, 3);
    // Its hook by the buddy: grey-blue metal near the head node.
    const glm::ivec2 head = project(rope_node(0));
    EXPECT_GE(testing::count_around(shot, head, 25, hook_metal), 10);
}

}  // namespace
}  // namespace veltrock::character
