// The mountain view's terrain half on the generated mountain: detail textures, tree shade,
// ground colours and marks, chunk meshes and the whole build, each on one core (Arg 0) and on
// the shared pool (Arg 1). With a display, a terrain-only frame at the spawn: client CPU
// (App::update minus GL time), draws and shadow draws; and the whole view with foliage while
// walking from the spawn, with the pool.
#include "client/world/mountain_view.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <glm/geometric.hpp>
#include <memory>
#include <numeric>

#include "client/world/foliage.h"
#include "client/world/tests/mountain_foliage_source.h"
#include "client/world/toon.h"
#include "client/world/mesh_builders.h"
#include <algorithm>
#include <vector>
#include "engine/commands.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/task_pool.h"
#include "engine/window_plugin.h"
#include "sim/level.h"

namespace mv = veltrock::mountain_view;
namespace ve = veltrock::engine;
namespace sim = veltrock::sim;

namespace {

const sim::Level& mountain() {
    static const sim::Level level = sim::mountain_level();
    return level;
}

// One core (Arg 0) or the shared pool; the mountain is generated first, outside the timing.
ve::TaskPool& pool_for(const benchmark::State& state) {
    mountain();
    static ve::TaskPool single(0);
    return state.range(0) == 0 ? single : ve::TaskPool::shared();
}

void BM_DetailTextures(benchmark::State& state) {
    ve::TaskPool& pool = pool_for(state);
    for (auto _ : state) benchmark::DoNotOptimize(mv::paint_detail_canvases(pool));
}
BENCHMARK(BM_DetailTextures)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_TreeShade(benchmark::State& state) {
    ve::TaskPool& pool = pool_for(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(mv::tree_shade_grid(mountain(), *mountain().terrain, pool));
}
BENCHMARK(BM_TreeShade)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GroundColoursAndMarks(benchmark::State& state) {
    ve::TaskPool& pool = pool_for(state);
    const std::vector<float> shade = mv::tree_shade_grid(mountain(), *mountain().terrain);
    const sim::Noise noise(mv::kTerrainNoiseSeed);
    for (auto _ : state)
        benchmark::DoNotOptimize(mv::ground_grids(mountain(), *mountain().terrain, shade, noise,
                                                  mv::terrain_palette(), pool));
}
BENCHMARK(BM_GroundColoursAndMarks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Chunks(benchmark::State& state) {
    ve::TaskPool& pool = pool_for(state);
    const std::vector<float> shade = mv::tree_shade_grid(mountain(), *mountain().terrain);
    const mv::GroundGrids grids =
        mv::ground_grids(mountain(), *mountain().terrain, shade, sim::Noise(mv::kTerrainNoiseSeed),
                         mv::terrain_palette());
    for (auto _ : state)
        benchmark::DoNotOptimize(mv::terrain_chunk_meshes(*mountain().terrain, grids, pool));
}
BENCHMARK(BM_Chunks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// build_mountain_view as the world view calls it, into fresh stores each time.
void BM_WholeBuild(benchmark::State& state) {
    ve::TaskPool& pool = pool_for(state);
    for (auto _ : state) {
        ve::World world;
        ve::CommandQueue queue;
        ve::Commands commands{world, queue};
        ve::Assets<ve::Mesh> meshes;
        ve::Assets<ve::Image> images;
        ve::Assets<veltrock::toon::ToonMaterial> toons;
        ve::Assets<veltrock::toon::TerrainMaterial> terrains;
        ve::Assets<ve::StandardMaterial> standards;
        mv::build_mountain_view(commands, meshes, images, toons, terrains,
                                standards.add(ve::StandardMaterial{}), mountain(),
                                mountain().terrain, pool);
        queue.apply(world);
        benchmark::DoNotOptimize(meshes.size());
    }
}
BENCHMARK(BM_WholeBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The mountain without its columns and props: terrain, lake and landmarks (the trees and rocks
// have their own frame in mountain_view_standing.cpp).
const sim::Level& terrain_only() {
    static const sim::Level level = [] {
        sim::Level l = mountain();
        l.columns.clear();
        l.props.clear();
        return l;
    }();
    return level;
}

// A window with the toon materials, the sun, ambient light and the terrain; the camera at the
// spawn pad looking uphill.
std::unique_ptr<ve::App> terrain_app() {
    auto app = std::make_unique<ve::App>();
    app->add_plugin(ve::CorePlugins{});
    ve::WindowSettings ws;
    ws.title = "bench_mountain_view";
    ws.width = 1600;
    ws.height = 900;
    ws.vsync = false;
    app->add_plugin(ve::WindowPlugin{ws});
    app->add_plugin(ve::RenderPlugin{});
    if (!app->world().has_resource<ve::RenderContext>()) return nullptr;
    app->add_plugin(veltrock::toon::ToonPlugin{});
    app->startup();
    ve::World& w = app->world();
    w.insert_resource(ve::AmbientLight{ve::Color::srgb_u8(220, 238, 255), 900.0f});
    ve::DirectionalLight sun;
    sun.illuminance = 11000.0f;
    sun.shadows_enabled = true;
    w.spawn(sun, ve::CascadeShadowConfig::build(4, 0.1f, 150.0f, 30.0f, 0.2f),
            ve::Transform::from_translation(glm::normalize(glm::vec3(1, 2, 0.7f)))
                .looking_at(glm::vec3(0.0f)));
    ve::CommandQueue queue;
    ve::Commands commands{w, queue};
    const auto shell = w.resource<veltrock::toon::OutlineMaterials>().shell;
    mv::build_mountain_view(commands, w.resource_mut<ve::Assets<ve::Mesh>>(),
                            w.resource_mut<ve::Assets<ve::Image>>(),
                            w.resource_mut<ve::Assets<veltrock::toon::ToonMaterial>>(),
                            w.resource_mut<ve::Assets<veltrock::toon::TerrainMaterial>>(), shell,
                            terrain_only(), terrain_only().terrain);
    queue.apply(w);
    // Mesa's software 16x anisotropic filtering takes seconds per frame here; the client CPU
    // measured does not depend on it.
    auto& images = w.resource_mut<ve::Assets<ve::Image>>();
    std::vector<ve::AssetId<ve::Image>> ids;
    images.for_each([&](ve::AssetId<ve::Image> id, const ve::Image&) { ids.push_back(id); });
    for (const auto id : ids) images.get_mut(id)->sampler.anisotropy = 1.0f;
    const sim::Level& m = mountain();
    const glm::vec3 eye{m.spawn.x, m.spawn.y + 1.6f, m.spawn.z};
    glm::vec3 uphill = glm::vec3(m.summit->x, eye.y, m.summit->z) - eye;
    ve::PerspectiveProjection projection;
    projection.far = 3000.0f;
    w.spawn(ve::Camera3d{projection, true},
            ve::Transform::from_translation(eye).looking_at(eye + glm::normalize(uphill)));
    return app;
}

void BM_TerrainFrameAtTheSpawn(benchmark::State& state) {
    std::unique_ptr<ve::App> app = terrain_app();
    if (!app) {
        state.SkipWithError("no display");
        return;
    }
    for (int i = 0; i < 3; ++i) app->update();  // uploads
    double client_cpu = 0.0, gl = 0.0;
    ve::FrameStats last;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        app->update();
        const double frame =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        last = app->world().resource<ve::FrameStats>();
        client_cpu += frame - last.gl_seconds;
        gl += last.gl_seconds;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["client_cpu_ms"] = 1e3 * client_cpu / n;
    state.counters["gl_ms"] = 1e3 * gl / n;
    state.counters["prepare_ms"] = 1e3 * last.prepare_seconds;
    state.counters["extract_ms"] = 1e3 * last.extract_seconds;
    state.counters["draws"] = last.drawn;
    state.counters["shadow_draws"] = last.shadow_draws;
    state.counters["culled"] = last.culled;
}
BENCHMARK(BM_TerrainFrameAtTheSpawn)->Unit(benchmark::kMillisecond)->Iterations(10);

// The foliage root as the mountain view leaves it, unless the build already made one.
void ensure_foliage(ve::World& w) {
    if (!w.query<const mv::Foliage>().empty()) return;
    auto& materials = w.resource_mut<ve::Assets<veltrock::toon::ToonMaterial>>();
    mv::Foliage f;
    f.plant_material =
        veltrock::mesh_builders::make_plain_toon_material(materials, ve::Color::white());
    materials.get_mut(f.plant_material)->base.double_sided = true;
    materials.get_mut(f.plant_material)->base.cull_mode = ve::CullMode::None;
    f.pebble_material =
        veltrock::mesh_builders::make_plain_toon_material(materials, ve::Color::white());
    f.source = mv::testing::mountain_foliage_source(mountain());
    w.spawn(std::move(f), ve::Transform{}, ve::Visibility::Inherited);
}

// Walking uphill from the spawn at 10 yd/s, one frame a 60th of a second of walking.
void BM_WalkWithFoliage(benchmark::State& state) {
    std::unique_ptr<ve::App> app = terrain_app();
    if (!app) {
        state.SkipWithError("no display");
        return;
    }
    ensure_foliage(app->world());
    app->add_plugin(mv::MountainViewPlugin{});
    for (int i = 0; i < 3; ++i) app->update();  // the first fill and uploads
    const sim::Level& m = mountain();
    glm::vec3 uphill = glm::vec3(m.summit->x, 0.0f, m.summit->z) - glm::vec3(m.spawn.x, 0.0f, m.spawn.z);
    uphill = glm::normalize(uphill);
    ve::Entity camera;
    for (auto [e, c] : app->world().query<const ve::Camera3d>()) camera = e;
    std::vector<double> cpu;
    int frame = 0;
    for (auto _ : state) {
        const float along = static_cast<float>(++frame) * 10.0f / 60.0f;
        glm::vec3 eye = glm::vec3(m.spawn.x, 0.0f, m.spawn.z) + along * uphill;
        eye.y = m.terrain->height_at(eye.x, eye.z) + 1.6f;
        app->world().get_mut<ve::Transform>(camera)->translation = eye;
        const auto start = std::chrono::steady_clock::now();
        app->update();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu.push_back(seconds - app->world().resource<ve::FrameStats>().gl_seconds);
    }
    if (cpu.empty()) return;
    // A frame whose stats carry GL time from outside its update (gl > wall) says nothing of
    // the client: such frames are counted and left out.
    const auto bad = std::partition(cpu.begin(), cpu.end(), [](double c) { return c >= 0.0; });
    state.counters["frames_left_out"] = static_cast<double>(cpu.end() - bad);
    cpu.erase(bad, cpu.end());
    if (cpu.empty()) return;
    const double mean = std::accumulate(cpu.begin(), cpu.end(), 0.0) / static_cast<double>(cpu.size());
    std::sort(cpu.begin(), cpu.end());
    state.counters["client_cpu_ms"] = 1e3 * mean;
    state.counters["client_cpu_median_ms"] = 1e3 * cpu[cpu.size() / 2];
    state.counters["client_cpu_p99_ms"] = 1e3 * cpu[cpu.size() * 99 / 100];
    state.counters["draws"] = app->world().resource<ve::FrameStats>().drawn;
    state.counters["shadow_draws"] = app->world().resource<ve::FrameStats>().shadow_draws;
}
BENCHMARK(BM_WalkWithFoliage)->Unit(benchmark::kMillisecond)->Iterations(150);

}  // namespace
