// Frame time of the renderer: 2,000 meshes (boxes and icospheres on a ground plane) under the
// directional light with three shadow cascades, at 1600 x 900; and one ground plane filling the
// screen, drawn with the standard material and with the game's toon and terrain materials. Run
// under a display, e.g. scripts/with-xvfb.sh build/bench/bench_render (Mesa's software renderer
// there).
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstdio>
#include <glm/ext/matrix_transform.hpp>
#include <glm/matrix.hpp>
#include <memory>

#include "client/world/toon.h"
#include "engine/image.h"
#include "engine/renderer.h"
#include "engine/window.h"

namespace ve = veltrock::engine;

namespace {

// Must stay where it is once built: the item lists in frame and full_frame are views into items
// and full_screen of this same object. Members are destroyed in reverse order, so the renderers go
// before the window.
struct Scene {
    std::unique_ptr<ve::NativeWindow> window;
    std::unique_ptr<ve::Renderer> renderers[2];  // without and with 4x multisampling
    std::vector<ve::DrawItem> items;
    ve::FrameInput frame;
    ve::DrawItem full_screen[4];  // standard, toon, terrain (anisotropy 1), terrain (16)
    ve::FrameInput full_frame[4];
};

// Indexed like full_screen. The ids stay clear of 10 to 17, which build_scene gives to the
// coloured materials.
constexpr ve::MaterialId kFullMaterials[4] = {30, 31, 32, 33};

// A 512 x 512 linear, repeating, mip-mapped image of noise, as the texture painter makes them.
ve::Image noise_image(uint32_t seed, float anisotropy) {
    ve::Image img;
    img.width = img.height = 512;
    img.format = ve::ImageFormat::Rgba8Unorm;
    img.data.resize(512 * 512 * 4);
    for (uint8_t& b : img.data) {
        // A linear congruential step that wraps modulo 2^32. The byte comes from the top bits
        // because the low bits of such a generator repeat after short periods. The same seed gives
        // the same image on each run.
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    // The smaller levels are derived from the base level, so its bytes have to be filled in first.
    ve::generate_mip_chain(img);
    img.sampler.address_u = img.sampler.address_v = ve::AddressMode::Repeat;
    img.sampler.anisotropy = anisotropy;
    return img;
}

// Registers the terrain shader once and makes two materials from it that differ in their images.
// On failure it stores the message in *error and returns false, leaving what was already set in
// the renderer.
bool add_terrain_materials(ve::Renderer& r, ve::StandardMaterial base, std::string* error) {
    const ve::Result<ve::ExtensionId> registered = r.register_extension(
        "veltrock::toon::TerrainExtension", std::string(veltrock::toon::terrain_shader_file()));
    if (!registered) {
        *error = registered.error();
        return false;
    }
    const ve::ExtensionId terrain = registered.value();
    for (int k = 0; k < 2; ++k) {
        const float anisotropy = k == 0 ? 1.0f : 16.0f;
        // k = 0 gives images 100 and 101 with seeds 7 and 11 at anisotropy 1; k = 1 gives 102 and
        // 103 with seeds 8 and 12 at anisotropy 16. The ids must differ, or the second pass would
        // replace the first one's images.
        const ve::ImageId detail = 100 + 2 * k, bumps = 101 + 2 * k;
        for (const auto& [id, seed] : {std::pair{detail, 7 + k}, std::pair{bumps, 11 + k}}) {
            if (const ve::Status uploaded = r.set_image(id, noise_image(seed, anisotropy));
                !uploaded) {
                *error = uploaded.error();
                return false;
            }
        }
        ve::ExtensionBinding binding;
        const auto params = veltrock::toon::pack_params({0, 1, 90, 260});
        binding.uniforms.assign(params.begin(), params.end());
        binding.textures = {detail, bumps};
        // Fills the last two slots, ids 32 and 33.
        r.set_material(kFullMaterials[2 + k], base, std::nullopt, terrain, &binding);
    }
    return true;
}

// Sets all four full-screen materials on one renderer, so it has to run for each renderer.
bool add_full_screen_materials(ve::Renderer& r, std::string* error) {
    ve::StandardMaterial base;
    base.base_color = ve::Color::srgb(0.55f, 0.7f, 0.4f);
    r.set_material(kFullMaterials[0], base);
    const ve::Result<ve::ExtensionId> registered = r.register_extension(
        "veltrock::toon::ToonExtension", std::string(veltrock::toon::toon_shader_file()));
    if (!registered) {
        *error = registered.error();
        return false;
    }
    const ve::ExtensionId toon = registered.value();
    veltrock::toon::ToonExtension ext;
    const ve::ExtensionBinding binding =
        ve::MaterialExtensionTraits<veltrock::toon::ToonExtension>::bind(ext);
    // Changed after the standard material was set, so it affects the toon material and the terrain
    // ones, which receive this same base.
    base.fog_enabled = false;
    r.set_material(kFullMaterials[1], base, std::nullopt, toon, &binding);
    return add_terrain_materials(r, base, error);
}

// The camera straight above the ground plane: every pixel is ground, in shadow cascades.
void build_full_screen(Scene& s) {
    // Each frame copies s.frame and swaps in its own camera and a single item, so s.frame must be
    // complete by now.
    for (int k = 0; k < 4; ++k) {
        s.full_screen[k].mesh = 1;
        s.full_screen[k].material = kFullMaterials[k];
        s.full_frame[k] = s.frame;
        // The up vector is -Z because the view direction is straight down: +Y would be parallel to
        // it and lookAt could not form a sideways axis. From height 30 with a 60 degree field of
        // view, the view spans about 35 by 62 units, well inside the 400-unit plane.
        s.full_frame[k].camera.world_from_view = glm::inverse(
            glm::lookAtRH(glm::vec3(0, 30, 0), glm::vec3(0, 0, 0), glm::vec3(0, 0, -1)));
        s.full_frame[k].items = std::span<const ve::DrawItem>(&s.full_screen[k], 1);
    }
}

// Benchmark functions receive nothing but their State, so the scene reaches them through this
// pointer. It points at a local of main and is set before the benchmarks run.
Scene* g_scene = nullptr;

// The window comes first because the renderers need its GL context. On failure *error holds the
// message and the scene is left partly built.
bool build_scene(Scene& s, std::string* error) {
    ve::WindowSettings ws;
    ws.title = "bench_render";
    ws.width = 1600;
    ws.height = 900;
    ws.resizable = false;
    // With vsync on, swapping buffers would wait for the display and hide the real frame time.
    ws.vsync = false;
    ve::Result<std::unique_ptr<ve::NativeWindow>> window = ve::NativeWindow::open(ws);
    if (!window) {
        *error = window.error();
        return false;
    }
    s.window = std::move(window).value();
    for (int k = 0; k < 2; ++k) {
        ve::RendererSettings settings;
        // Renderer 0 draws without multisampling and renderer 1 with 4x, which is why benchmark
        // arguments can index the array directly.
        settings.msaa_samples = k == 0 ? 1 : 4;
        auto& r = s.renderers[k];
        ve::Result<std::unique_ptr<ve::Renderer>> created = ve::Renderer::create(settings);
        if (!created) {
            *error = created.error();
            return false;
        }
        r = std::move(created).value();
        // Mesh ids start at 1, so id - 1 indexes this array: 1 is the plane, 2 the box, 3 the
        // icosphere. Both renderers get the same meshes and materials, as they draw the same
        // items.
        const ve::Mesh meshes[] = {ve::plane_mesh(400.0f, 400.0f), ve::box_mesh(1.0f, 2.0f, 1.0f),
                                   ve::icosphere_mesh(0.8f, 2)};
        for (ve::MeshId id = 1; id <= 3; ++id) {
            if (const ve::Status uploaded = r->set_mesh(id, meshes[id - 1]); !uploaded) {
                *error = uploaded.error();
                return false;
            }
        }
        // Ids 10 to 17, running from (0.3, 0.5, 0.7) at m = 0 to (0.86, 0.5, 0.28) at m = 7.
        for (int m = 0; m < 8; ++m) {
            ve::StandardMaterial mat;
            mat.base_color = ve::Color::srgb(0.3f + 0.08f * m, 0.5f, 0.7f - 0.06f * m);
            r->set_material(10 + m, mat);
        }
        if (!add_full_screen_materials(*r, error)) return false;
    }
    ve::DrawItem ground;
    ground.mesh = 1;
    ground.material = 10;
    // The ground counts towards the 2,000 items, so the loop below adds 1,999.
    s.items.push_back(ground);
    // 1,999 objects on a 45 x 45 grid 3 yards apart in front of the camera.
    for (int i = 0; s.items.size() < 2000; ++i) {
        // The last object, i = 1998, has gx = 18 and gz = 44, so the last row is partly filled. x
        // runs from -66 to 66 and z from -2 to -134.
        int gx = i % 45, gz = i / 45;
        ve::DrawItem d;
        // Every third object is an icosphere and the other two are boxes.
        d.mesh = (i % 3 == 0) ? 3 : 2;
        d.material = 10 + static_cast<uint64_t>(i % 8);
        d.world_from_local =
            glm::translate(glm::mat4(1.0f), glm::vec3(-66.0f + 3.0f * gx, 1.0f, -3.0f * gz - 2.0f));
        s.items.push_back(d);
    }
    ve::CameraView cam;
    cam.world_from_view =
        glm::inverse(glm::lookAtRH(glm::vec3(0, 12, 20), glm::vec3(0, 0, -40), glm::vec3(0, 1, 0)));
    cam.projection.fov_y = glm::radians(60.0f);
    cam.projection.far = 8000.0f;
    cam.fog = ve::DistanceFog{ve::Color::srgb(0.81f, 0.9f, 0.92f), 90.0f, 260.0f};
    cam.clear_color = ve::Color::srgb(0.62f, 0.8f, 0.96f);
    ve::SunView sun;
    sun.direction_to_light = glm::normalize(glm::vec3(1.0f, 2.0f, 0.7f));
    sun.light.illuminance = 11000.0f;
    sun.light.shadows_enabled = true;
    sun.light.shadow_depth_bias = 0.04f;
    sun.light.shadow_normal_bias = 0.0f;
    sun.cascades = ve::CascadeShadowConfig::build(3, 0.3f, 220.0f, 30.0f, 0.2f);
    s.frame.camera = cam;
    s.frame.sun = sun;
    s.frame.ambient = ve::AmbientLight{ve::Color::srgb(0.86f, 0.93f, 1.0f), 900.0f};
    // A view of the vector, not a copy, so it is taken after the last push_back: a later
    // reallocation would leave it dangling.
    s.frame.items = s.items;
    build_full_screen(s);
    return true;
}

// Argument: 0 without multisampling, 1 with 4x.
void BM_Frame2000MeshesWithShadows(benchmark::State& state) {
    Scene& s = *g_scene;
    ve::Renderer& r = *s.renderers[state.range(0)];
    ve::FrameStats stats;
    for (auto _ : state) {
        // glFinish waits until the GL has completed the frame. Without it an iteration could end
        // with the drawing merely queued.
        stats = r.render(s.frame, s.window->drawable_size());
        s.window->swap_buffers();
        glFinish();
    }
    // The counters describe the last frame rendered, not a sum over iterations.
    state.counters["drawn"] = stats.drawn;
    state.counters["shadow_draws"] = stats.shadow_draws;
    state.counters["culled"] = stats.culled;
}
BENCHMARK(BM_Frame2000MeshesWithShadows)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

void BM_Frame2000MeshesNoShadows(benchmark::State& state) {
    Scene& s = *g_scene;
    ve::Renderer& r = *s.renderers[state.range(0)];
    // A copy, so that switching shadows off does not reach the shared frame used by the other
    // benchmarks.
    ve::FrameInput f = s.frame;
    f.sun->light.shadows_enabled = false;
    for (auto _ : state) {
        r.render(f, s.window->drawable_size());
        s.window->swap_buffers();
        glFinish();
    }
}
BENCHMARK(BM_Frame2000MeshesNoShadows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Arguments: the material (0 standard, 1 toon, 2 terrain with its images at anisotropy 1, 3 at
// anisotropy 16); 0 without multisampling, 1 with 4x.
void BM_FullScreenMaterial(benchmark::State& state) {
    // The second argument picks the renderer and the first the prepared frame, giving eight
    // combinations.
    Scene& s = *g_scene;
    ve::Renderer& r = *s.renderers[state.range(1)];
    const ve::FrameInput& f = s.full_frame[state.range(0)];
    ve::FrameStats stats;
    for (auto _ : state) {
        stats = r.render(f, s.window->drawable_size());
        s.window->swap_buffers();
        glFinish();
    }
    state.counters["drawn"] = stats.drawn;
}
// Real time: the main thread mostly waits for llvmpipe's threads.
BENCHMARK(BM_FullScreenMaterial)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

// Initialize takes the benchmark flags out of argv. The scene is built once, before any benchmark
// runs, and outlives them all as a local here.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Scene scene;
    std::string error;
    if (!build_scene(scene, &error)) {
        std::fprintf(stderr,
                     "bench_render: %s (run it under a display, e.g. scripts/with-xvfb.sh)\n",
                     error.c_str());
        return 1;
    }
    g_scene = &scene;
    // glGetString needs a current GL context, which exists once build_scene has succeeded.
    std::printf("GL renderer: %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
