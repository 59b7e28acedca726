// Drawing-test helpers for the client's world views: an App with the engine's plugins, a window
// and ToonPlugin; cameras, a sun, toon and outline parts; captures of the frame as pixels; and
// the log lines the frame produced. Run under scripts/with-xvfb.sh (client_gpu_tests).
//
//   class MyTest : public veltrock::toon::testing::ToonAppTest {};
//   TEST_F(MyTest, Draws) {
//       build_app();
//       spawn_camera({0, 2, 6}, {0, 0, 0});
//       spawn_part(add_mesh(box_mesh(1, 1, 1)), add_toon(red()), Transform{});
//       Shot shot = capture("my_test");
//       EXPECT_LE(shot.at(128, 128).distance(expected), 6);
//   }
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <glm/vec3.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/world/toon.h"
#include "engine/render_plugin.h"
#include "engine/tests/gpu/gpu_fixture.h"

namespace veltrock::toon::testing {

using engine::testing::Rgb;
using engine::testing::Shot;
using engine::testing::srgb_bytes;

// The game's sky colour (the window's clear colour) and the camera's fog colour, sRGB #cfe6ea.
inline const engine::Color kSkyColor = engine::Color::srgb(0.62f, 0.8f, 0.96f);
inline const engine::Color kFogColor = engine::Color::srgb_u8(0xcf, 0xe6, 0xea);

// Every log event of the process while it lives (installed as the only sink).
class LogCapture {
  public:
    struct Line {
        engine::LogLevel level;
        std::string text;  // "target: message"
    };
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<Line> lines() const;
    std::vector<std::string> at_level(engine::LogLevel level) const;
    engine::LogSettings settings() const;

  private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

struct ShaderSources {
    std::string toon;
    std::string terrain;
};

class ToonAppTest : public ::testing::Test {
  protected:
    static constexpr int kWidth = 256;
    static constexpr int kHeight = 256;

    // Builds the app: CorePlugins (logging into `logs`), a window, RenderPlugin, then ToonPlugin
    // or add_toon_materials with the given sources. Fails the test without a window.
    void build_app(std::optional<ShaderSources> sources = std::nullopt, int width = kWidth,
                   int height = kHeight);
    void TearDown() override;

    engine::World& world() { return app_->world(); }
    engine::App& app() { return *app_; }
    engine::Renderer& renderer();

    // The camera at `eye` looking at `target`, with the camera's distance fog when given.
    engine::Entity spawn_camera(glm::vec3 eye, glm::vec3 target,
                                std::optional<engine::DistanceFog> fog = std::nullopt);
    // A directional light shining from `towards_light` (any length) onto the origin.
    engine::Entity spawn_sun(glm::vec3 towards_light, bool shadows = true);

    engine::Handle<engine::Mesh> add_mesh(engine::Mesh mesh);
    engine::Handle<engine::Image> add_image(engine::Image image);
    // A toon material (params (0, brightness, 90, 260)) on top of `base`.
    engine::Handle<ToonMaterial> add_toon(engine::StandardMaterial base, float brightness = 1.0f);
    template <class M>
    engine::Entity spawn_part(const engine::Handle<engine::Mesh>& mesh,
                              const engine::Handle<M>& material, engine::Transform t) {
        return world().spawn(engine::Mesh3d{mesh}, engine::MeshMaterial3d<M>{material}, t);
    }
    // The outline materials (runs the start-up stages if they have not run yet).
    const OutlineMaterials& outlines();

    // Runs frames (failing the test if the app exits), or captures the next frame.
    void frames(int n);
    Shot capture(const std::string& name);
    // The pixel of a world point for the camera spawned last.
    glm::ivec2 project(glm::vec3 world_point);

    LogCapture logs;
    std::unique_ptr<engine::App> app_;
    engine::Entity camera_;
};

// A quad in the x-y plane facing +z (counter-clockwise seen from +z), `width` x `height`,
// u along +x and v along -y (0..1), every vertex normal `normal`.
engine::Mesh facing_quad(float width, float height, glm::vec3 normal = {0.0f, 0.0f, 1.0f});

// The 8-bit sRGB colour the composite writes for a linear colour (clamped to 0..1).
Rgb srgb8(const glm::dvec3& linear);
// Per-channel median over the (2r + 1)^2 pixels around p.
Rgb median(const Shot& shot, glm::ivec2 p, int radius = 2);
// The largest per-channel difference.
int channel_gap(Rgb a, Rgb b);

// An unlit base colour given in sRGB, for solid test parts.
engine::StandardMaterial srgb_base(float r, float g, float b);

}  // namespace veltrock::toon::testing
