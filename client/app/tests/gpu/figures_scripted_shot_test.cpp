// The figures in a scripted run as the program draws them (under Xvfb): the client's plugins
// without the menu, HUD and player list, the developer options from a command line (the rope in
// hand at the start, a script that throws it, calls the buddy and fixes the camera, and --shot),
// a solo game on the playground. The PNG the shot writes is read back: the jacket, the buddy's
// purple hair, dark outlines, the rope between them and its hook show where they project.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <glm/geometric.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/app/developer_options.h"
#include "client/app/launch.h"
#include "client/figures/camera.h"
#include "client/figures/character.h"
#include "client/figures/rope_view.h"
#include "client/figures/tests/gpu/figure_pixels.h"
#include "client/session/controls.h"
#include "client/session/session.h"
#include "client/session/session_tick.h"
#include "client/world/props.h"
#include "client/world/tests/gpu/toon_gpu_helpers.h"
#include "client/world/toon.h"
#include "client/world/view.h"
#include "engine/app.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/system.h"
#include "engine/time.h"
#include "engine/transform.h"
#include "engine/ui.h"
#include "engine/window_plugin.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace veltrock::character {
namespace {

using engine::testing::Rgb;
using engine::testing::Shot;
using testing::count_around;
using testing::hook_metal;
using testing::looks_like;
using testing::rope_colour;

// Four ticks a frame and a small window: the run is short whatever the machine's load.
constexpr std::chrono::nanoseconds kFrame{66666667};
constexpr int kWidth = 640, kHeight = 360;
constexpr std::uint8_t kHost = 0, kBuddy = 100;
const glm::vec3 kEye{-8.0f, 4.5f, -2.0f};
const Rgb kJacket{0x9f, 0xc2, 0xe8};
const Rgb kBuddyHair{0x4b, 0x3a, 0x8c};
const Rgb kOutline{43, 34, 25};
// The hook mode on; the hook swung from 0.3 s and let go at 0.6 s (it lands about 11 yards
// ahead); the buddy called at 2.5 s; the camera fixed beside the rope at 2.6 s; the shot at 3.5 s.
constexpr const char* kScript = "0:grapple;0.3:F+;0.6:F-;2.5:H;2.6:cam=-8,4.5,-2,0,0.8,-4.6";
constexpr float kShotAfter = 3.5f;

// What was drawn in the frame of the capture: the camera, the figures' torsos and the rope.
struct DrawnFrame {
    bool seen = false;
    glm::mat4 world_from_view{1.0f};
    engine::PerspectiveProjection projection;
    std::map<std::uint8_t, glm::mat4> torsos;
    std::vector<glm::vec3> rope;  // the drawn points, head (the hook's end) first
    std::optional<glm::vec3> hook;
};

// Last stage, before the renderer: the frame in which a Screenshot waits is the one captured.
void record_drawn_frame(engine::World& world, DrawnFrame& out) {
    if (out.seen || world.query<const engine::Screenshot>().empty()) return;
    out.seen = true;
    for (auto [e, cam, global] :
         world.query<const engine::Camera3d, const engine::GlobalTransform>()) {
        if (!cam.active) continue;
        out.world_from_view = global.matrix;
        out.projection = cam.projection;
        break;
    }
    for (auto [e, figure] : world.query<const Figure>())
        if (const auto* torso = world.get<engine::GlobalTransform>(figure.torso))
            out.torsos[figure.player] = torso->matrix;
    for (auto [e, view] : world.query<const rope_view::RopeView>()) {
        out.rope = view.points;
        if (const auto* hook = world.get<engine::GlobalTransform>(view.hook))
            out.hook = glm::vec3(hook->matrix[3]);
    }
}

glm::vec3 apply(const glm::mat4& m, glm::vec3 p) {
    return glm::vec3(m * glm::vec4(p, 1.0f));
}

std::string text(Rgb c) {
    std::ostringstream out;
    out << c.r << "," << c.g << "," << c.b;
    return out.str();
}

class FiguresScriptedShot : public ::testing::Test {
  protected:
    void SetUp() override { saved_playground_ = session::USE_PLAYGROUND.load(); }
    void TearDown() override { session::USE_PLAYGROUND = saved_playground_; }

    // The program's app, without the menu, HUD and player list, from a command line.
    void build(std::vector<std::string> args) {
        args.insert(args.begin(), "cragwend");
        const session::ParsedCommandLine parsed = session::parse_command_line(args, {});
        ASSERT_FALSE(parsed.error) << *parsed.error;
        ASSERT_TRUE(parsed.warnings.empty()) << parsed.warnings.front();
        ASSERT_TRUE(parsed.config.playground);
        session::USE_PLAYGROUND = true;
        add_engine();
        app.insert_resource(parsed.config.launch);
        app.add_plugin(toon::ToonPlugin{});
        app.add_plugin(props::PropsPlugin{});
        app.add_plugin(CharacterPlugin{});
        app.add_plugin(session::ControlsPlugin{});
        app.add_plugin(session::SessionPlugin{});
        app.add_plugin(camera::CameraPlugin{});
        app.add_plugin(view::ViewPlugin{});
        app.add_plugin(rope_view::RopeViewPlugin{});
        session::add_developer_options(app, parsed.config);
        app.insert_resource(engine::TimeUpdateStrategy{kFrame});
        app.add_systems(engine::Stage::Last,
                        engine::system([this](engine::World& w) { record_drawn_frame(w, drawn); },
                                       "record_drawn_frame")
                            .before<engine::RenderSystems>());
        // The menu would start it; here the game runs from the first frame.
        app.insert_resource(session::Session::solo());
    }

    // The program's engine plugins with a small window.
    void add_engine() {
        app.add_plugin(engine::CorePlugins{});
        engine::WindowPlugin window;
        window.primary.title = std::string(session::kWindowTitle);
        window.primary.width = kWidth;
        window.primary.height = kHeight;
        window.primary.resizable = false;
        window.primary.vsync = false;
        app.add_plugin(std::move(window));
        app.add_plugin(engine::RenderPlugin{});
        app.add_plugin(engine::ui::UiPlugin{});
        app.insert_resource(engine::ClearColor{toon::testing::kSkyColor});
    }

    // Frames until the program asks to exit, at most `limit`.
    std::optional<engine::AppExit> run(int limit) {
        for (int frame = 0; frame < limit; ++frame)
            if (std::optional<engine::AppExit> exit = app.update()) return exit;
        return std::nullopt;
    }

    // The pixel of a world point in the captured frame; fails the test when off the picture.
    glm::ivec2 project(glm::vec3 p) const {
        const glm::ivec2 px = engine::testing::project(drawn.world_from_view, drawn.projection,
                                                       {kWidth, kHeight}, p);
        EXPECT_TRUE(px.x >= 0 && px.y >= 0 && px.x < kWidth && px.y < kHeight)
            << "(" << p.x << ", " << p.y << ", " << p.z << ") projects to " << px.x << ","
            << px.y;
        return px;
    }

    engine::App app;
    DrawnFrame drawn;

  private:
    bool saved_playground_ = false;
};

TEST_F(FiguresScriptedShot, ThrowBuddyAndFixedCameraInThePicture) {
    const std::filesystem::path png = engine::testing::shot_path("figures_scripted_shot");
    std::filesystem::remove(png);
    build({"--playground", "--at", "0,0.2,0", "--hold", "rope", "--script", kScript, "--shot",
           png.string(), "--shot-after", std::to_string(kShotAfter)});
    ASSERT_TRUE(app.world().has_resource<engine::RenderContext>()) << "no renderer";
    // The shot's frame, then 0.8 s to the exit, at 15 frames a second; a few frames spare.
    const std::optional<engine::AppExit> exit =
        run(static_cast<int>((kShotAfter + session::kShotExitDelay) * 15.0f) + 10);
    ASSERT_TRUE(exit) << "no exit after the shot";
    EXPECT_TRUE(exit->is_success());
    ASSERT_TRUE(drawn.seen) << "no frame was captured";
    const Shot shot = engine::testing::load_shot(png.string());
    ASSERT_EQ(shot.width, kWidth) << png;
    ASSERT_EQ(shot.height, kHeight);

    // The script did its part: the buddy holds the thrown rope, the host nothing; the camera
    // stood where "cam=" put it.
    const session::Session& s = app.world().resource<session::Session>();
    ASSERT_EQ(s.sim.ropes.size(), 1u);
    ASSERT_TRUE(s.sim.avatars.contains(kBuddy));
    EXPECT_TRUE(s.sim.avatars.at(kBuddy).rope_grip);
    EXPECT_FALSE(s.sim.avatars.at(kHost).rope_grip);
    EXPECT_LT(glm::distance(glm::vec3(drawn.world_from_view[3]), kEye), 1e-4f);
    ASSERT_TRUE(drawn.torsos.contains(kHost) && drawn.torsos.contains(kBuddy));
    const glm::mat4& host = drawn.torsos.at(kHost);
    const glm::mat4& buddy = drawn.torsos.at(kBuddy);

    // The host's jacket (#9fc2e8) on its body, the buddy's purple hair (#4b3a8c) on its head.
    const glm::ivec2 body = project(apply(host, {0.0f, 0.52f, 0.0f}));
    const int jacket = count_around(shot, body, 3, [](Rgb c) { return looks_like(c, kJacket); });
    EXPECT_GE(jacket, 25) << "body at " << body.x << "," << body.y << ": "
                          << text(toon::testing::median(shot, body, 3));
    const glm::ivec2 hair = project(apply(buddy, {0.0f, 1.55f, 0.0f}));
    const int purple = count_around(shot, hair, 2, [](Rgb c) { return looks_like(c, kBuddyHair); });
    EXPECT_GE(purple, 13) << "hair at " << hair.x << "," << hair.y << ": "
                          << text(toon::testing::median(shot, hair, 2));

    // Dark outlines round the two heads.
    for (const glm::mat4* torso : {&host, &buddy}) {
        const glm::ivec2 head = project(apply(*torso, {0.0f, 1.28f, 0.0f}));
        const int dark = count_around(shot, head, 20, [](Rgb c) {
            return toon::testing::channel_gap(c, kOutline) <= 20;
        });
        EXPECT_GE(dark, 10) << "head at " << head.x << "," << head.y;
    }

    // The rope from the buddy's hands to the hook: its tan along the stretch on the ground, away
    // from the figures (a node or a pixel off in the thin line is allowed for).
    ASSERT_GE(drawn.rope.size(), 10u);
    const glm::vec3 feet = glm::vec3(host[3]);
    int nodes = 0, shown = 0;
    for (const glm::vec3& p : drawn.rope) {
        const float from_host = glm::distance(glm::vec2(p.x, p.z), glm::vec2(feet.x, feet.z));
        if (from_host < 1.5f || glm::distance(p, drawn.rope.front()) < 1.0f) continue;
        ++nodes;
        shown += count_around(shot, project(p), 2, rope_colour) > 0;
    }
    EXPECT_GE(nodes, 10);
    EXPECT_GE(shown * 10, nodes * 8) << shown << " of " << nodes << " rope nodes drawn";
    // Its hook at the rope's head, on the ground about 11 yards ahead.
    ASSERT_TRUE(drawn.hook);
    EXPECT_GT(glm::distance(*drawn.hook, feet), 8.0f);
    EXPECT_GE(count_around(shot, project(*drawn.hook), 10, hook_metal), 8);
}

}  // namespace
}  // namespace veltrock::character
