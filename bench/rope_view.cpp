// The rope view: the curve and both tubes of one 121-node rope, and one `update_rope_meshes`
// pass over eight such ropes whose meshes are replaced in place (the goal: under 1 ms).
#include "bench/driven_system.h"
#include "client/figures/rope_view.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "client/session/session.h"
#include "client/world/props.h"
#include "client/world/toon.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/system.h"
#include "engine/time.h"

namespace {

using namespace veltrock;
using namespace veltrock::engine;
using session::Session;

constexpr int kNodes = 121;
constexpr int kRopes = 8;

// A rope hanging in a sagging curve, moved a little by `phase`.
std::vector<sim::Vec3> rope_nodes(int rope, float phase) {
    std::vector<sim::Vec3> nodes;
    for (int i = 0; i < kNodes; ++i) {
        const float s = static_cast<float>(i) * 0.5f;
        nodes.push_back({static_cast<float>(rope) * 3.0f + 0.2f * std::sin(0.1f * s + phase),
                         20.0f - 0.01f * (s - 30.0f) * (s - 30.0f), s});
    }
    return nodes;
}

void BM_OneRopeTubes(benchmark::State& state) {
    std::vector<glm::vec3> points;
    for (const sim::Vec3& v : rope_nodes(0, 0.0f)) points.push_back({v.x, v.y, v.z});
    // Kept across iterations, as the mesh store keeps the last frame's meshes until replaced.
    Mesh body, shell;
    for (auto _ : state) {
        const auto curve = rope_view::catmull_rom_points(points, 3);
        body = rope_view::tube_mesh(curve, rope_view::kRopeBodyRadius);
        shell = rope_view::tube_mesh(curve, rope_view::kRopeShellRadius);
        benchmark::DoNotOptimize(body.positions.data());
        benchmark::DoNotOptimize(shell.positions.data());
    }
}
BENCHMARK(BM_OneRopeTubes)->Unit(benchmark::kMicrosecond);

using bench::Driven;

void set_ropes(Session& s, float phase) {
    for (int r = 0; r < kRopes; ++r) {
        s.previous.ropes[r] = rope_nodes(r, phase);
        s.current.ropes[r] = rope_nodes(r, phase + 0.05f);
    }
}

void BM_PassOverEightRopes(benchmark::State& state) {
    App app;
    app.add_plugins(CorePlugins{}, RenderPlugin{}, toon::ToonPlugin{}, props::PropsPlugin{});
    World& w = app.world();
    w.resource_mut<TimeUpdateStrategy>().fixed_step = std::chrono::nanoseconds(16'666'667);
    set_ropes(w.insert_resource(Session::create(std::nullopt, 0, {}, 0, {})), 0.0f);
    (void)app.update();
    (void)app.update();
    Driven pass(rope_view::update_rope_meshes);
    CommandQueue queue;
    pass.run(w, queue);  // the views are made here; every later pass replaces their meshes
    float phase = 0.0f;
    for (auto _ : state) {
        state.PauseTiming();
        phase += 0.05f;
        Session& s = w.resource_mut<Session>();
        set_ropes(s, phase);
        s.accumulator = 0.008f;
        state.ResumeTiming();
        pass.run(w, queue);
    }
}
BENCHMARK(BM_PassOverEightRopes)->Unit(benchmark::kMicrosecond);

}  // namespace
