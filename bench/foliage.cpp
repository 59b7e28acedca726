// Foliage on the generated mountain, headless (no GPU upload). Cells of both layers on meadow,
// forest, shore and rock ground (max and median per cell); a still frame; a 20 s walk at
// 10 yd/s and 60 frames/s (mean and worst system time, synchronous and pooled); a 1 km jump
// (the despawn frame and the frames until full); the first fill on one core and pooled, with
// the vertices and bytes of both filled layers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "bench/clocks.h"
#include "bench/generated_mountain.h"
#include "client/world/foliage.h"
#include "client/world/tests/mountain_foliage_source.h"
#include "client/world/toon.h"
#include "engine/hierarchy.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/task_pool.h"
#include "sim/level.h"

namespace mv = veltrock::mountain_view;
namespace ve = veltrock::engine;
namespace sim = veltrock::sim;

namespace {

using Clock = std::chrono::steady_clock;
using veltrock::bench::mountain;
using veltrock::bench::ms_since;
using veltrock::bench::thread_cpu_seconds;

// The source the mountain view hands the foliage, made here from the level the same way.
std::shared_ptr<const mv::FoliageSource> source() {
    static const std::shared_ptr<const mv::FoliageSource> made =
        mv::testing::mountain_foliage_source(mountain());
    return made;
}

enum Site { kMeadow, kForest, kShore, kRock };

// Up to 24 cells of the layer whose centre shows the site, scanning outward from the spawn.
std::vector<mv::CellKey> cells_on(Site site, const mv::FoliageLayer& layer) {
    const mv::FoliageSource& s = *source();
    std::vector<mv::CellKey> out;
    const int reach = static_cast<int>(560.0f / layer.cell_size);
    for (int cz = -reach; cz < reach && out.size() < 24; cz += 3) {
        for (int cx = -reach; cx < reach && out.size() < 24; cx += 3) {
            const float x = (cx + 0.5f) * layer.cell_size, z = (cz + 0.5f) * layer.cell_size;
            const mv::GroundSample g = mv::sample_grid(s.ground_colors, s.rock_marks, s.snow_marks,
                                                       s.tree_shade, *s.terrain, x, z);
            const float h = s.terrain->height_at(x, z);
            const bool shore = std::isfinite(s.water_height) && h > s.water_height &&
                               h < s.water_height + 4.0f;
            const bool dry = !(h < s.water_height + 2.0f);
            const bool fits = site == kMeadow   ? dry && g.shade < 0.1f && g.rock < 0.1f &&
                                                    g.snow < 0.1f && g.color.y > 1.12f * g.color.x
                              : site == kForest ? dry && g.shade > 0.5f
                              : site == kShore  ? shore
                                                : g.rock > 0.5f;
            if (fits) out.push_back({cx, cz});
        }
    }
    return out;
}

void BM_Cell(benchmark::State& state) {
    const mv::FoliageLayer& layer = state.range(0) == 0 ? mv::kNearFoliage : mv::kFarFoliage;
    const std::vector<mv::CellKey> cells = cells_on(static_cast<Site>(state.range(1)), layer);
    std::vector<double> times;
    // Once untimed: the first use of a process's allocator and of the clump template.
    for (const mv::CellKey key : cells)
        benchmark::DoNotOptimize(mv::foliage_cell_meshes(*source(), layer, key));
    for (auto _ : state) {
        for (const mv::CellKey key : cells) {
            const double t0 = thread_cpu_seconds();
            benchmark::DoNotOptimize(mv::foliage_cell_meshes(*source(), layer, key));
            times.push_back(1e3 * (thread_cpu_seconds() - t0));
        }
    }
    if (times.empty()) return;
    std::sort(times.begin(), times.end());
    state.counters["cells"] = static_cast<double>(cells.size());
    state.counters["max_ms"] = times.back();
    state.counters["median_ms"] = times[times.size() / 2];
}
BENCHMARK(BM_Cell)
    ->ArgsProduct({{0, 1}, {kMeadow, kForest, kShore, kRock}})
    ->ArgNames({"far", "site"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A headless app whose foliage system is timed on the game thread.
struct Scene {
    ve::TaskPool* pool;
    mv::FoliageStreaming streaming;
    ve::App app;
    ve::Entity camera, root;
    double last_ms = 0.0;       // game-thread CPU time of the foliage system
    double last_wall_ms = 0.0;  // its wall time, preemptions included

    explicit Scene(ve::TaskPool& p) : pool(&p), streaming(mv::monotonic_seconds, &p) {
        app.add_plugin(ve::CorePlugins{});
        app.add_plugin(ve::RenderPlugin{});
        app.add_plugin(veltrock::toon::ToonPlugin{});
        app.add_systems(ve::Stage::PostUpdate, ve::system([this](ve::SystemContext& ctx) {
                                                  const auto t0 = Clock::now();
                                                  const double c0 = thread_cpu_seconds();
                                                  mv::run_mountain_view(ctx, streaming);
                                                  last_ms = 1e3 * (thread_cpu_seconds() - c0);
                                                  last_wall_ms = ms_since(t0);
                                              }).after<ve::TransformSystems>());
        camera = app.world().spawn(ve::Camera3d{}, ve::Transform::from_translation(at(0.0f)));
        mv::Foliage f;
        f.source = source();
        root = app.world().spawn(std::move(f), ve::Transform{}, ve::Visibility::Inherited);
    }
    // 1.7 yd above the ground, `along` yards east of the spawn.
    static glm::vec3 at(float along) {
        const sim::Vec3 s = mountain().spawn;
        const float x = s.x + along;
        return {x, mountain().terrain->height_at(x, s.z) + 1.7f, s.z};
    }
    void move(glm::vec3 p) { app.world().get_mut<ve::Transform>(camera)->translation = p; }
    double frame() {
        app.update();
        return last_ms;
    }
    const mv::Foliage& foliage() { return *app.world().get<mv::Foliage>(root); }
};

ve::TaskPool& pool_arg(const benchmark::State& state) {
    static ve::TaskPool single(0);
    return state.range(0) == 0 ? single : ve::TaskPool::shared();
}

void BM_FirstFill(benchmark::State& state) {
    source();
    for (auto _ : state) {
        Scene scene(pool_arg(state));
        state.counters["fill_game_thread_ms"] = scene.frame();
        state.counters["fill_wall_ms"] = scene.last_wall_ms;
        std::size_t vertices = 0, bytes = 0;
        const auto& meshes = scene.app.world().resource<ve::Assets<ve::Mesh>>();
        meshes.for_each([&](ve::AssetId<ve::Mesh>, const ve::Mesh& m) {
            vertices += m.positions.size();
            bytes += m.positions.size() * (sizeof(glm::vec3) * 2 + sizeof(glm::vec4)) +
                     m.indices.size() * sizeof(std::uint32_t);
        });
        state.counters["near_cells"] = static_cast<double>(scene.foliage().near_cells.size());
        state.counters["far_cells"] = static_cast<double>(scene.foliage().far_cells.size());
        state.counters["vertices"] = static_cast<double>(vertices);
        state.counters["MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    }
}
BENCHMARK(BM_FirstFill)->Arg(0)->Arg(1)->ArgName("pooled")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StillFrame(benchmark::State& state) {
    Scene scene(ve::TaskPool::shared());
    scene.frame();
    double total = 0.0, worst = 0.0;
    int frames = 0;
    for (auto _ : state) {
        const double ms = scene.frame();
        total += ms;
        worst = std::max(worst, ms);
        ++frames;
    }
    state.counters["mean_ms"] = total / std::max(frames, 1);
    state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_StillFrame)->Iterations(300)->Unit(benchmark::kMillisecond);

// 10 yd/s at 60 frames/s for 20 s from the spawn.
void BM_Walk(benchmark::State& state) {
    for (auto _ : state) {
        Scene scene(pool_arg(state));
        scene.frame();
        std::vector<double> times, wall;
        for (int f = 1; f <= 1200; ++f) {
            scene.move(Scene::at(static_cast<float>(f) * 10.0f / 60.0f));
            times.push_back(scene.frame());
            wall.push_back(scene.last_wall_ms);
        }
        state.counters["wall_worst_ms"] = *std::max_element(wall.begin(), wall.end());
        state.counters["mean_ms"] = std::accumulate(times.begin(), times.end(), 0.0) / 1200.0;
        state.counters["worst_ms"] = *std::max_element(times.begin(), times.end());
        std::sort(times.begin(), times.end());
        state.counters["p99_ms"] = times[times.size() * 99 / 100];
    }
}
BENCHMARK(BM_Walk)->Arg(0)->Arg(1)->ArgName("pooled")->Iterations(1)->Unit(benchmark::kMillisecond);

// A 1 km jump: the frame that despawns every old cell, then the frames until both layers are full.
void BM_Jump(benchmark::State& state) {
    for (auto _ : state) {
        Scene scene(pool_arg(state));
        scene.frame();
        // From the spawn (27, 428) to (-573, -372): 1000 yd across the mountain.
        const sim::Vec3 s = mountain().spawn;
        const float x = s.x - 600.0f, z = s.z - 800.0f;
        scene.move({x, mountain().terrain->height_at(x, z) + 1.7f, z});
        const auto t0 = Clock::now();
        state.counters["despawn_frame_ms"] = scene.frame();
        int frames = 1;
        double worst = 0.0;
        std::size_t near = 0, far = 0;
        for (; frames < 2000; ++frames) {
            near = scene.foliage().near_cells.size();
            far = scene.foliage().far_cells.size();
            worst = std::max(worst, scene.frame());
            if (scene.streaming.in_flight() == 0 && near == scene.foliage().near_cells.size() &&
                far == scene.foliage().far_cells.size())
                break;
        }
        state.counters["frames_until_full"] = frames;
        state.counters["wall_ms_until_full"] = ms_since(t0);
        state.counters["worst_later_ms"] = worst;
    }
}
BENCHMARK(BM_Jump)->Arg(0)->Arg(1)->ArgName("pooled")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
