/*
 * Draws frames in a real window and turns them into pixels that a test can check. GpuTest opens a
 * window and then a renderer in SetUp(); render_and_capture() asks for a screenshot, renders,
 * swaps and reads the PNG back as a Shot, whose at() and around() give the colours. capture() does
 * the same through a running App, by spawning a Screenshot entity before one update. project()
 * finds the pixel where a world point lands and srgb_bytes() the bytes a linear colour has there,
 * so expectation and picture are compared in the same units.
 */
#include "engine/tests/gpu/gpu_fixture.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

#include <glm/matrix.hpp>

#include "engine/app.h"
#include "engine/render_plugin.h"

namespace veltrock::engine::testing {

Rgb srgb_bytes(const Color& c) {
    auto enc = [](float v) {
        return static_cast<int>(std::lround(std::clamp(linear_to_srgb(v), 0.0f, 1.0f) * 255.0f));
    };
    return {enc(c.r), enc(c.g), enc(c.b)};
}

Rgb Shot::at(int x, int y) const {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    // Rows lie top to bottom with four bytes a pixel: (1, 1) in a picture 640 wide starts at byte
    // (640 + 1) * 4 = 2564.
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
}

Rgb Shot::around(glm::ivec2 c, int radius) const {
    Rgb sum;
    int n = 0;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            // Radius 2 gives 25 samples. at() clamps, so near the border the edge pixels count
            // more than once and `n` stays right.
            Rgb p = at(c.x + dx, c.y + dy);
            sum.r += p.r;
            sum.g += p.g;
            sum.b += p.b;
            ++n;
        }
    return {sum.r / n, sum.g / n, sum.b / n};
}

Shot load_shot(const std::string& path) {
    Shot shot;
    int comp = 0;
    uint8_t* data = stbi_load(path.c_str(), &shot.width, &shot.height, &comp, 4);
    if (!data) {
        // Width 0 is how callers tell a failed load from a picture.
        shot.width = shot.height = 0;
        return shot;
    }
    shot.rgba.assign(data, data + static_cast<size_t>(shot.width) * shot.height * 4);
    stbi_image_free(data);
    return shot;
}

std::filesystem::path shot_path(const std::string& name) {
    const char* dir = std::getenv("VELTROCK_SHOT_DIR");
    std::filesystem::path base =
        dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(base);
    return base / (name + ".png");
}

bool run_frames(App& app, int n) {
    for (int i = 0; i < n; ++i)
        if (app.update()) return false;
    return true;
}

Shot capture(App& app, const std::string& name) {
    const std::string path = shot_path(name).string();
    // A picture left by an earlier run must not pass for this one's when nothing is written.
    std::filesystem::remove(path);
    app.world().spawn(Screenshot{path});
    EXPECT_TRUE(run_frames(app, 1)) << "the app exited";
    Shot shot = load_shot(path);
    EXPECT_GT(shot.width, 0) << "no screenshot at " << path;
    return shot;
}

glm::ivec2 project(const glm::mat4& world_from_view, const PerspectiveProjection& projection,
                   glm::ivec2 size, glm::vec3 world) {
    const glm::vec2 s = glm::vec2(size);
    glm::mat4 proj =
        glm::perspectiveRH_ZO(projection.fov_y, s.x / s.y, projection.near, projection.far);
    glm::vec4 clip = proj * glm::inverse(world_from_view) * glm::vec4(world, 1.0f);
    glm::vec2 ndc = glm::vec2(clip) / clip.w;
    // NDC y points up and picture rows go down, hence the flipped sign: NDC (0, 0.5) at 640 x 360
    // is pixel (320, 90).
    return {static_cast<int>((ndc.x * 0.5f + 0.5f) * s.x),
            static_cast<int>((0.5f - ndc.y * 0.5f) * s.y)};
}

void GpuTest::SetUp() {
    WindowSettings ws;
    ws.title = "veltrock test";
    ws.width = kWidth;
    ws.height = kHeight;
    ws.resizable = false;
    ws.vsync = false;
    Result<std::unique_ptr<NativeWindow>> window = NativeWindow::open(ws);
    ASSERT_TRUE(window) << window.error();
    window_ = std::move(window).value();
    RendererSettings rs;
    rs.shadow_map_size = 1024;
    Result<std::unique_ptr<Renderer>> renderer = Renderer::create(rs);
    ASSERT_TRUE(renderer) << renderer.error();
    renderer_ = std::move(renderer).value();
    const char* dir = std::getenv("VELTROCK_SHOT_DIR");
    shot_dir_ = dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(shot_dir_);
}

void GpuTest::TearDown() {
    // The reverse of the order in SetUp(): the renderer goes while its window is still open.
    renderer_.reset();
    window_.reset();
}

Shot GpuTest::render_and_capture(const FrameInput& frame, const std::string& name,
                                 FrameStats* stats) {
    std::string path = (shot_dir_ / (name + ".png")).string();
    bool written = false;
    std::string message;
    // The callback writes to locals of this call, so it has to run before the function returns;
    // `written` is checked after the swap.
    renderer_->request_screenshot(path, [&](const ImageWrite& w) {
        written = w.ok;
        message = w.message;
    });
    FrameStats s = renderer_->render(frame, window_->drawable_size());
    if (stats) *stats = s;
    window_->swap_buffers();
    EXPECT_TRUE(written) << message;
    Shot shot = load_shot(path);
    EXPECT_GT(shot.width, 0) << path;
    return shot;
}

glm::ivec2 GpuTest::project(const CameraView& cam, glm::vec3 world) const {
    // Qualified, because the member of the same name hides the free function here.
    return testing::project(cam.world_from_view, cam.projection, window_->drawable_size(), world);
}

CameraView GpuTest::look_at(glm::vec3 eye, glm::vec3 target, Color clear) {
    CameraView cam;
    // lookAtRH() gives view_from_world, while the camera stores the inverse. With +y as up, eye
    // and target must not lie on one vertical line.
    cam.world_from_view = glm::inverse(glm::lookAtRH(eye, target, glm::vec3(0, 1, 0)));
    cam.clear_color = clear;
    return cam;
}

}  // namespace veltrock::engine::testing
