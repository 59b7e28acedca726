// Engine frames over a world of 10,000 entities in a three-level hierarchy: 100 roots with 9
// children each, and 10 leaves under every child. In BM_Frame10k a query system turns every
// root and bobs every leaf each frame, so transform propagation recomputes the whole world,
// and visibility propagation runs after it.
#include <benchmark/benchmark.h>

#include <glm/gtc/quaternion.hpp>

#include "engine/plugins.h"

namespace {

using namespace veltrock::engine;

struct Spin {
    float rate = 1.0f;
};
struct Bob {
    float phase = 0.0f;
};

constexpr int kRoots = 100;
constexpr int kChildren = 9;
constexpr int kLeaves = 10;

void spawn_world(World& world) {
    for (int r = 0; r < kRoots; ++r) {
        const Entity root = world.spawn(Transform::from_xyz(float(r), 0, 0), Visibility::Inherited,
                                        Spin{0.5f + 0.01f * float(r)});
        for (int c = 0; c < kChildren; ++c) {
            const Entity child = world.spawn(Transform::from_xyz(0, 1, float(c)),
                                             c == 0 ? Visibility::Hidden : Visibility::Inherited);
            world.set_parent(child, root);
            for (int l = 0; l < kLeaves; ++l) {
                const Entity leaf = world.spawn(Transform::from_xyz(0.1f * float(l), 0, 0),
                                                Visibility::Inherited, Bob{float(l)});
                world.set_parent(leaf, child);
            }
        }
    }
}

void animate(SystemContext& ctx) {
    const float dt = 1.0f / 60.0f;
    for (auto [e, t, spin] : ctx.query<Transform, const Spin>())
        t.rotation = glm::angleAxis(spin.rate * dt, glm::vec3(0, 1, 0)) * t.rotation;
    for (auto [e, t, bob] : ctx.query<Transform, Bob>()) {
        bob.phase += dt;
        t.translation.y = 0.01f * bob.phase;
    }
}

void make_app(App& app, bool animated = true) {
    app.add_plugins(CorePlugins{LogSettings{LogLevel::Warn, {}, {}}});
    if (animated) app.add_systems(Stage::Update, animate);
    spawn_world(app.world());
    app.update();  // start-up and a first frame
}

void BM_Frame10k(benchmark::State& state) {
    App app;
    make_app(app);
    if (app.world().entity_count() != kRoots * (1 + kChildren * (1 + kLeaves)))
        state.SkipWithError("wrong entity count");
    for (auto _ : state) app.update();
    state.SetItemsProcessed(state.iterations() * app.world().entity_count());
}
BENCHMARK(BM_Frame10k)->Unit(benchmark::kMicrosecond);

// The same world standing still: propagation only walks the hierarchy.
void BM_StaticFrame10k(benchmark::State& state) {
    App app;
    make_app(app, false);
    for (auto _ : state) app.update();
}
BENCHMARK(BM_StaticFrame10k)->Unit(benchmark::kMicrosecond);

// A full recomputation of every GlobalTransform.
void BM_PropagateTransforms10k(benchmark::State& state) {
    App app;
    make_app(app);
    for (auto _ : state) propagate_transforms(app.world());
}
BENCHMARK(BM_PropagateTransforms10k)->Unit(benchmark::kMicrosecond);

void BM_PropagateVisibility10k(benchmark::State& state) {
    App app;
    make_app(app);
    for (auto _ : state) propagate_visibility(app.world());
}
BENCHMARK(BM_PropagateVisibility10k)->Unit(benchmark::kMicrosecond);

void BM_SpawnDespawnRecursive10k(benchmark::State& state) {
    for (auto _ : state) {
        World world;
        spawn_world(world);
        std::vector<Entity> roots;
        for (auto [e, spin] : world.query<const Spin>()) roots.push_back(e);
        for (Entity r : roots) world.despawn_recursive(r);
        benchmark::DoNotOptimize(world.entity_count());
    }
}
BENCHMARK(BM_SpawnDespawnRecursive10k)->Unit(benchmark::kMillisecond);

}  // namespace
