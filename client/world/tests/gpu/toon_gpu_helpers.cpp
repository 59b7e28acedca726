/*
 * Runs a complete app with window, renderer and toon materials for the GPU tests, fills its world,
 * and turns screenshots into colours that can be compared in 8-bit sRGB. build_app comes first,
 * since the spawning and asset methods work on the world of the app it creates; spawn_camera must
 * precede project, which looks through the camera stored last. Log lines from the app are
 * collected through one shared sink, so a test can check errors as well as pixels. The free
 * functions at the end build simple inputs and reduce a patch of pixels to one colour.
 */
#include "client/world/tests/gpu/toon_gpu_helpers.h"

#include <algorithm>
#include <glm/vec3.hpp>

#include "client/session/engine_names.h"
#include "engine/plugins.h"
#include "engine/window_plugin.h"

namespace veltrock::toon::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<Line> lines() {
        // base_sink holds this same mutex while it calls sink_it_, so a copy taken under it is
        // complete even if another thread is logging. sink_it_ must not lock it again: std::mutex
        // is not recursive.
        std::lock_guard lock(mutex_);
        return lines_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        LogLevel level = LogLevel::Info;
        switch (msg.level) {
            case spdlog::level::trace:
                level = LogLevel::Trace;
                break;
            case spdlog::level::debug:
                level = LogLevel::Debug;
                break;
            case spdlog::level::warn:
                level = LogLevel::Warn;
                break;
            case spdlog::level::err:
            // Critical counts as Error, so at_level(Error) finds both. Levels without a case of
            // their own stay Info.
            case spdlog::level::critical:
                level = LogLevel::Error;
                break;
            default:
                break;
        }
        // The payload is a view that is valid only during this call and need not end in a null,
        // hence the copy with an explicit length.
        lines_.push_back({level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<Line> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    reset_logging();
    init_logging(settings());
}

LogCapture::~LogCapture() {
    reset_logging();
}

// Used twice, by the constructor and by build_app for CorePlugins, so messages logged before and
// after the app sets up logging reach the same sink.
LogSettings LogCapture::settings() const {
    LogSettings s;
    s.sinks = {sink_};
    return s;
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    return sink_->lines();
}

std::vector<std::string> LogCapture::at_level(LogLevel level) const {
    // Matches the level exactly: asking for Warn does not return errors.
    std::vector<std::string> out;
    for (const Line& l : lines())
        if (l.level == level) out.push_back(l.text);
    return out;
}

void ToonAppTest::build_app(std::optional<ShaderSources> sources, int width, int height) {
    app_ = std::make_unique<App>();
    app_->add_plugin(CorePlugins{logs.settings()});
    WindowSettings ws;
    ws.title = "toon test";
    ws.width = width;
    ws.height = height;
    ws.resizable = false;
    ws.vsync = false;
    app_->add_plugin(WindowPlugin{ws});
    RendererSettings rs;
    rs.shadow_map_size = 1024;
    app_->add_plugin(RenderPlugin{rs});
    // ASSERT leaves build_app at once, so the materials are not added to an app without a
    // renderer.
    ASSERT_TRUE(world().has_resource<RenderContext>()) << "no window or renderer";
    app_->insert_resource(ClearColor{kSkyColor});
    if (sources)
        add_toon_materials(*app_, sources->toon, sources->terrain);
    else
        app_->add_plugin(ToonPlugin{});
}

void ToonAppTest::TearDown() {
    // Destroys the app while the fixture's members, logs among them, still exist, so messages from
    // its shutdown have somewhere to go.
    app_.reset();
}

Renderer& ToonAppTest::renderer() {
    return *world().resource_mut<RenderContext>().renderer;
}

Entity ToonAppTest::spawn_camera(glm::vec3 eye, glm::vec3 target, std::optional<DistanceFog> fog) {
    camera_ = world().spawn(Camera3d{}, Transform::from_translation(eye).looking_at(target));
    if (fog) world().insert(camera_, *fog);
    return camera_;
}

Entity ToonAppTest::spawn_sun(glm::vec3 towards_light, bool shadows) {
    DirectionalLight light;
    light.shadows_enabled = shadows;
    const glm::vec3 from = glm::normalize(towards_light) * 20.0f;
    // Close to vertical, +y is nearly parallel to the view direction and cannot serve as up, so +z
    // takes over. A sun with y = 0.854 still uses +y.
    const glm::vec3 up =
        std::abs(glm::normalize(towards_light).y) > 0.99f ? glm::vec3(0, 0, 1) : glm::vec3(0, 1, 0);
    return world().spawn(light, CascadeShadowConfig::build(3, 0.1f, 60.0f, 12.0f, 0.2f),
                         Transform::from_translation(from).looking_at(glm::vec3(0), up));
}

Handle<Mesh> ToonAppTest::add_mesh(Mesh mesh) {
    return world().resource_mut<Assets<Mesh>>().add(std::move(mesh));
}

Handle<Image> ToonAppTest::add_image(Image image) {
    return world().resource_mut<Assets<Image>>().add(std::move(image));
}

Handle<ToonMaterial> ToonAppTest::add_toon(StandardMaterial base, float brightness) {
    ToonMaterial m;
    m.base = std::move(base);
    m.extension.params = {0.0f, brightness, kDefaultFogStart, kDefaultFogEnd};
    return world().resource_mut<Assets<ToonMaterial>>().add(std::move(m));
}

const OutlineMaterials& ToonAppTest::outlines() {
    app_->startup();
    return world().resource<OutlineMaterials>();
}

void ToonAppTest::frames(int n) {
    ASSERT_TRUE(engine::testing::run_frames(*app_, n)) << "the app exited";
}

Shot ToonAppTest::capture(const std::string& name) {
    return engine::testing::capture(*app_, name);
}

glm::ivec2 ToonAppTest::project(glm::vec3 world_point) {
    // The camera is a root, so its own transform is its world transform.
    const Transform* t = world().get<Transform>(camera_);
    const Camera3d* cam = world().get<Camera3d>(camera_);
    // The drawable size is in pixels and can differ from the window size asked for on high-density
    // displays; a Shot is indexed in pixels.
    const glm::ivec2 size = world().resource<PrimaryWindow>().native->drawable_size();
    return engine::testing::project(t->matrix(), cam->projection, size, world_point);
}

Mesh facing_quad(float width, float height, glm::vec3 normal) {
    Mesh m;
    const float x = width * 0.5f, y = height * 0.5f;
    // Counter-clockwise as seen from +z. The normal argument only fills the attribute and does not
    // turn the quad, which stays in the x-y plane.
    m.positions = {{-x, y, 0}, {-x, -y, 0}, {x, -y, 0}, {x, y, 0}};
    m.normals.assign(4, normal);
    m.uv0 = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    m.indices = {0, 1, 2, 0, 2, 3};
    return m;
}

Rgb srgb8(const glm::dvec3& linear) {
    return srgb_bytes(Color::linear(static_cast<float>(linear.r), static_cast<float>(linear.g),
                                    static_cast<float>(linear.b)));
}

Rgb median(const Shot& shot, glm::ivec2 p, int radius) {
    std::vector<int> ch[3];
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const Rgb c = shot.at(p.x + dx, p.y + dy);
            ch[0].push_back(c.r);
            ch[1].push_back(c.g);
            ch[2].push_back(c.b);
        }
    int out[3];
    for (int k = 0; k < 3; ++k) {
        // Each channel is ranked on its own, so the result may be a colour no single pixel has.
        // The block has an odd count, for radius 1 nine pixels, and index 4 is the true middle; a
        // few stray edge pixels do not shift it.
        std::nth_element(ch[k].begin(), ch[k].begin() + ch[k].size() / 2, ch[k].end());
        out[k] = ch[k][ch[k].size() / 2];
    }
    return {out[0], out[1], out[2]};
}

// The largest difference in any one channel, not a sum: (10, 20, 30) against (12, 20, 25) gives 5.
int channel_gap(Rgb a, Rgb b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

StandardMaterial srgb_base(float r, float g, float b) {
    StandardMaterial m;
    m.base_color = Color::srgb(r, g, b);
    m.unlit = true;
    return m;
}

}  // namespace veltrock::toon::testing
