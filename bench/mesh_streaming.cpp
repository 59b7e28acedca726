// The mountain view's streamed near meshes on the generated mountain, headless (no GPU upload):
// the whole build up to the meshes at the spawn, on one core (Arg 0) and pooled (Arg 1), with
// the mesh memory in the form the renderer uploads; and a 20 s walk at 10 yd/s and 60 frames/s
// through the forest with the foliage (game-thread CPU time of the streaming per frame).
#include "client/world/mesh_streaming.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <glm/geometric.hpp>
#include <numeric>
#include <vector>

#include "bench/clocks.h"
#include "bench/generated_mountain.h"
#include "client/world/foliage.h"
#include "client/world/mountain_view.h"
#include "client/world/tests/mountain_view_world.h"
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

constexpr float kWalkSpeed = 10.0f;  // yd/s
constexpr int kWalkFrames = 1200;    // 20 s at 60 frames/s
constexpr float kEyeHeight = 1.6f;   // yd above the ground

ve::TaskPool& pool_arg(const benchmark::State& state) {
    static ve::TaskPool single(0);
    return state.range(0) == 0 ? single : ve::TaskPool::shared();
}

glm::vec3 on_ground(glm::vec3 p) {
    return {p.x, mountain().terrain->height_at(p.x, p.z) + kEyeHeight, p.z};
}

glm::vec3 spawn_eye() {
    const sim::Vec3 s = mountain().spawn;
    return on_ground({s.x, 0.0f, s.z});
}

// Bytes of a mesh as the renderer uploads it: 24-byte position and normal, 8 more with texture
// coordinates, 16 more with colours, 4 an index.
std::size_t upload_bytes(const ve::Mesh& m) {
    const std::size_t stride = 24 + (m.uv0.empty() ? 0 : 8) + (m.colors.empty() ? 0 : 16);
    return m.positions.size() * stride + m.indices.size() * sizeof(std::uint32_t);
}

struct Stores {
    ve::World world;
    ve::CommandQueue queue;
    ve::Assets<ve::Mesh> meshes;
    ve::Assets<ve::Image> images;
    ve::Assets<veltrock::toon::ToonMaterial> toons;
    ve::Assets<veltrock::toon::TerrainMaterial> terrains;
    ve::Assets<ve::StandardMaterial> standards;
};

// build_mountain_view, then the streaming's pass for a camera at the spawn (what is in range
// made before the first frame).
void BM_BuildToTheSpawn(benchmark::State& state) {
    ve::TaskPool& pool = pool_arg(state);
    mountain();
    for (auto _ : state) {
        Stores s;
        const auto t0 = Clock::now();
        {
            ve::Commands commands{s.world, s.queue};
            mv::build_mountain_view(commands, s.meshes, s.images, s.toons, s.terrains,
                                    s.standards.add(ve::StandardMaterial{}), mountain(),
                                    mountain().terrain, pool);
            s.queue.apply(s.world);
        }
        const double build_ms = ms_since(t0);
        const auto t1 = Clock::now();
        {
            ve::Commands commands{s.world, s.queue};
            auto roots = s.world.query<mv::StreamedMeshes>();
            const mv::StreamingFrame frame{mv::monotonic_seconds, mv::monotonic_seconds(), 0.0,
                                           &pool};
            mv::update_streamed_meshes(commands, spawn_eye(), roots, s.meshes, frame);
            s.queue.apply(s.world);
        }
        state.counters["build_ms"] = build_ms;
        state.counters["spawn_pass_ms"] = ms_since(t1);
        state.counters["to_spawn_ms"] = ms_since(t0);
        std::size_t bytes = 0, resident = 0;
        s.meshes.for_each(
            [&](ve::AssetId<ve::Mesh>, const ve::Mesh& m) { bytes += upload_bytes(m); });
        for (auto [e, root] : s.world.query<const mv::StreamedMeshes>())
            for (const mv::StreamedItem& item : root.items) resident += item.resident;
        state.counters["upload_MB"] = static_cast<double>(bytes) / 1e6;
        state.counters["resident_items"] = static_cast<double>(resident);
    }
}
BENCHMARK(BM_BuildToTheSpawn)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("pooled")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Of 16 headings from the spawn, the one passing most trunks within 30 yd over the walk.
glm::vec3 forest_heading() {
    const glm::vec3 start = spawn_eye();
    const float length = kWalkSpeed * static_cast<float>(kWalkFrames) / 60.0f;
    glm::vec3 best(1.0f, 0.0f, 0.0f);
    std::size_t most = 0;
    for (int k = 0; k < 16; ++k) {
        const float a = 2.0f * 3.14159265f * static_cast<float>(k) / 16.0f;
        const glm::vec3 d(std::cos(a), 0.0f, std::sin(a));
        std::size_t passed = 0;
        for (const sim::LedgeColumn& c : mountain().columns) {
            const glm::vec3 to(c.center_x - start.x, 0.0f, c.center_z - start.z);
            const float along = std::clamp(glm::dot(to, d), 0.0f, length);
            passed += glm::length(to - along * d) < 30.0f;
        }
        if (passed > most) {
            most = passed;
            best = d;
        }
    }
    return best;
}

// A headless app with the view built in and the view's streaming (foliage, trees, rocks) timed
// on the game thread.
struct Walk {
    mv::FoliageStreaming streaming;
    ve::App app;
    ve::Entity camera;
    double last_ms = 0.0;

    explicit Walk(ve::TaskPool& pool) : streaming(mv::monotonic_seconds, &pool) {
        app.add_plugin(ve::CorePlugins{});
        app.add_plugin(ve::RenderPlugin{});
        app.add_plugin(veltrock::toon::ToonPlugin{});
        app.add_systems(ve::Stage::PostUpdate, ve::system([this](ve::SystemContext& ctx) {
                                                   const double c0 = thread_cpu_seconds();
                                                   mv::run_mountain_view(ctx, streaming);
                                                   last_ms = 1e3 * (thread_cpu_seconds() - c0);
                                               }).after<ve::TransformSystems>());
        app.startup();
        ve::World& w = app.world();
        mv::testing::build_mountain_view_into(
            w, w.resource<veltrock::toon::OutlineMaterials>().shell, mountain());
        camera = w.spawn(ve::Camera3d{}, ve::Transform::from_translation(spawn_eye()));
    }
    double frame(glm::vec3 eye) {
        app.world().get_mut<ve::Transform>(camera)->translation = eye;
        app.update();
        return last_ms;
    }
    std::size_t resident() {
        std::size_t n = 0;
        for (auto [e, root] : app.world().query<const mv::StreamedMeshes>())
            for (const mv::StreamedItem& item : root.items) n += item.resident;
        return n;
    }
};

void BM_ForestWalk(benchmark::State& state) {
    mountain();
    const glm::vec3 heading = forest_heading();
    for (auto _ : state) {
        Walk walk(pool_arg(state));
        const glm::vec3 start = spawn_eye();
        state.counters["first_frame_ms"] = walk.frame(start);
        std::vector<double> times;
        std::size_t most = walk.resident();
        for (int f = 1; f <= kWalkFrames; ++f) {
            const float along = static_cast<float>(f) * kWalkSpeed / 60.0f;
            times.push_back(walk.frame(on_ground(start + along * heading)));
            most = std::max(most, walk.resident());
        }
        state.counters["mean_ms"] =
            std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
        state.counters["worst_ms"] = *std::max_element(times.begin(), times.end());
        std::sort(times.begin(), times.end());
        state.counters["p99_ms"] = times[times.size() * 99 / 100];
        state.counters["most_resident_items"] = static_cast<double>(most);
    }
}
BENCHMARK(BM_ForestWalk)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("pooled")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
