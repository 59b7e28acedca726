// The toon module's post-update systems (unshadow_descendants, sync_toon_fog, sync_terrain_fog)
// over a world of 20,000 meshes and 2,000 toon materials: on a still frame, where they should do
// nothing, and on a frame where the fog switches worlds while 5,000 new meshes arrive.
#include "client/world/toon.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/driven_system.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"

namespace {

using namespace veltrock::engine;
using namespace veltrock::toon;
using veltrock::bench::Driven;

constexpr int kMeshes = 20000;
constexpr int kMaterials = 2000;
constexpr int kNewMeshes = 5000;

// A prepared world whose systems are run by hand: the constructor fills it and runs them once, and
// app.update() is never called on it.
struct Bench {
    App app;
    std::vector<Handle<ToonMaterial>> materials;
    Handle<Mesh> mesh;
    std::vector<Entity> roots;
    Driven systems[3] = {Driven(unshadow_descendants), Driven(sync_toon_fog),
                         Driven(sync_terrain_fog)};
    CommandQueue queue;

    Bench() {
        app.add_plugins(CorePlugins{}, RenderPlugin{}, ToonPlugin{});
        World& w = app.world();
        mesh = w.resource_mut<Assets<Mesh>>().add(box_mesh(1, 1, 1));
        for (int i = 0; i < kMaterials; ++i)
            materials.push_back(w.resource_mut<Assets<ToonMaterial>>().add(ToonMaterial{}));
        // Every fourth root is marked, so 50 of the 200 carry Unshadowed.
        for (int r = 0; r < 200; ++r)
            roots.push_back(r % 4 == 0 ? w.spawn(Transform{}, Unshadowed{}) : w.spawn(Transform{}));
        spawn_meshes(kMeshes);
        // Untimed, so the first pass over the 20,000 meshes just spawned falls here and not in a
        // benchmark loop.
        run_systems();
    }

    // Meshes two levels below the roots, a quarter of them below a marked one.
    std::vector<Entity> spawn_meshes(int n) {
        World& w = app.world();
        std::vector<Entity> out;
        for (int i = 0; i < n; ++i) {
            const Entity part = w.spawn(Transform{});
            // Parts go round the 200 roots in turn: 20,000 meshes put 100 below each, a batch of
            // 5,000 adds 25 more.
            w.set_parent(part, roots[static_cast<size_t>(i) % roots.size()]);
            const Entity body =
                w.spawn(Mesh3d{mesh}, MeshMaterial3d<ToonMaterial>{materials[i % kMaterials]});
            w.set_parent(body, part);
            // The part is handed out, not the body, so that a recursive despawn of it takes both.
            out.push_back(part);
        }
        return out;
    }

    void run_systems() {
        for (Driven& d : systems) d.run(app.world(), queue);
    }
    // With no app.update() to do it, the material assets are maintained by hand, outside the
    // timing.
    void age_events() {
        app.world().resource_mut<Assets<ToonMaterial>>().maintain();
        app.world().resource_mut<Assets<TerrainMaterial>>().maintain();
    }
};

void BM_StillFrame(benchmark::State& state) {
    Bench b;
    for (auto _ : state) b.run_systems();
}
BENCHMARK(BM_StillFrame)->Unit(benchmark::kMicrosecond);

void BM_FogSwitchWithNewMeshes(benchmark::State& state) {
    Bench b;
    bool mountain = false;
    for (auto _ : state) {
        state.PauseTiming();
        b.age_events();
        std::vector<Entity> added = b.spawn_meshes(kNewMeshes);
        mountain = !mountain;
        // The flag flips every iteration, so the two fogs alternate and each timed run meets
        // values other than the last run's.
        b.app.world().resource_mut<Fog>() = mountain ? Fog{700.0f, 5000.0f} : Fog{90.0f, 260.0f};
        state.ResumeTiming();
        b.run_systems();
        state.PauseTiming();
        // Brings the world back to its 20,000 meshes, so that iterations do not grow slower as
        // they go.
        for (Entity e : added) b.app.world().despawn_recursive(e);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FogSwitchWithNewMeshes)->Unit(benchmark::kMicrosecond);

}  // namespace
