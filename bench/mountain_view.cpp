// The mountain view's terrain half on the generated mountain: detail textures, tree shade,
// ground colours and marks, chunk meshes and the whole build, each on one core (Arg 0) and on
// the shared pool (Arg 1). With a display, a terrain-only frame at the spawn: client CPU
// (App::update minus GL time), draws and shadow draws; and the whole view with foliage while
// walking from the spawn, with the pool.
#include "client/world/mountain_view.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <glm/geometric.hpp>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "bench/brief.h"
#include "bench/mountain_view_app.h"
#include "client/world/foliage.h"
#include "client/world/mesh_builders.h"
#include "client/world/tests/mountain_foliage_source.h"
#include "client/world/toon.h"
#include "engine/commands.h"
#include "engine/render_plugin.h"
#include "engine/task_pool.h"
#include "sim/level.h"

namespace mv = veltrock::mountain_view;
namespace ve = veltrock::engine;
namespace sim = veltrock::sim;

namespace {

using veltrock::bench::mountain;
using veltrock::bench::pool_for;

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
        veltrock::bench::ViewStores s;
        mv::build_mountain_view(s.commands, s.meshes, s.images, s.toons, s.terrains,
                                s.standards.add(ve::StandardMaterial{}), mountain(),
                                mountain().terrain, pool);
        s.queue.apply(s.world);
        benchmark::DoNotOptimize(s.meshes.size());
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

// The terrain alone at the spawn, looking uphill.
std::unique_ptr<ve::App> terrain_app() {
    return veltrock::bench::mountain_window_app(terrain_only());
}

void BM_TerrainFrameAtTheSpawn(benchmark::State& state) {
    std::unique_ptr<ve::App> app = terrain_app();
    if (!app) {
        state.SkipWithError("no display");
        return;
    }
    for (int i = 0; i < 3; ++i) app->update();  // uploads
    veltrock::bench::time_still_frames(state, *app);
}
BENCHMARK(BM_TerrainFrameAtTheSpawn)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(veltrock::bench::iterations(10));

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
    glm::vec3 uphill =
        glm::vec3(m.summit->x, 0.0f, m.summit->z) - glm::vec3(m.spawn.x, 0.0f, m.spawn.z);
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
        const std::optional<double> seconds = veltrock::bench::timed_update(*app);
        if (!seconds) {
            state.SkipWithError(veltrock::bench::kAppExited);
            return;
        }
        cpu.push_back(*seconds - app->world().resource<ve::FrameStats>().gl_seconds);
    }
    if (cpu.empty()) return;
    const double mean =
        std::accumulate(cpu.begin(), cpu.end(), 0.0) / static_cast<double>(cpu.size());
    std::sort(cpu.begin(), cpu.end());
    state.counters["client_cpu_ms"] = 1e3 * mean;
    state.counters["client_cpu_median_ms"] = 1e3 * cpu[cpu.size() / 2];
    state.counters["client_cpu_p99_ms"] = 1e3 * cpu[cpu.size() * 99 / 100];
    state.counters["draws"] = app->world().resource<ve::FrameStats>().drawn;
    state.counters["shadow_draws"] = app->world().resource<ve::FrameStats>().shadow_draws;
}
BENCHMARK(BM_WalkWithFoliage)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(veltrock::bench::iterations(150));

}  // namespace
