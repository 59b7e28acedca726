// Helpers for tests that draw (library veltrock_engine_gpu_testing): a window with a renderer,
// screenshots loaded back as pixels, and the capture of a running App. Run under Xvfb
// (scripts/with-xvfb.sh); screenshots go to $VELTROCK_SHOT_DIR, else the temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>
#include <memory>
#include <string>

#include "engine/renderer.h"
#include "engine/screenshot.h"
#include "engine/window.h"

namespace veltrock::engine {
class App;
}

namespace veltrock::engine::testing {

struct Rgb {
    int r = 0, g = 0, b = 0;
    int distance(Rgb o) const { return std::abs(r - o.r) + std::abs(g - o.g) + std::abs(b - o.b); }
    int sum() const { return r + g + b; }
};

Rgb srgb_bytes(const Color& linear);

// A loaded screenshot.
struct Shot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    Rgb at(int x, int y) const;
    // Mean over a small square around (x, y), to be robust against edges and dithering.
    Rgb around(glm::ivec2 p, int radius = 2) const;
};

// Loads a PNG file; an empty Shot (width 0) when it cannot be read.
Shot load_shot(const std::string& path);
// Where a test's screenshot named `name` goes ("<dir>/<name>.png").
std::filesystem::path shot_path(const std::string& name);

// Runs `n` frames of an app; false when the app asked to exit.
[[nodiscard]] bool run_frames(App& app, int n);
// Asks an app with a window and RenderPlugin for a Screenshot, runs the frame that takes it and
// loads the picture back (empty when none was written).
Shot capture(App& app, const std::string& name);
// Pixel of a world point for a camera at `world_from_view` in a viewport of `size`.
glm::ivec2 project(const glm::mat4& world_from_view, const PerspectiveProjection& projection,
                   glm::ivec2 size, glm::vec3 world);

class GpuTest : public ::testing::Test {
  protected:
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 360;

    void SetUp() override;
    void TearDown() override;

    // Renders `frame` once, writes a screenshot named `name` and loads it back.
    Shot render_and_capture(const FrameInput& frame, const std::string& name,
                            FrameStats* stats = nullptr);
    // Pixel of a world point for a camera of the frame.
    glm::ivec2 project(const CameraView& cam, glm::vec3 world) const;
    static CameraView look_at(glm::vec3 eye, glm::vec3 target, Color clear);

    std::unique_ptr<NativeWindow> window_;
    std::unique_ptr<Renderer> renderer_;
    std::filesystem::path shot_dir_;
};

}  // namespace veltrock::engine::testing
