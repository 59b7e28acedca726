// The world view: a whole headless frame that tears down and builds the playground for a new
// session, and the four per-frame systems (rebuild checks, item interpolation, sky) with 1,000
// item views on a frame without a rebuild.
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <utility>

#include "bench/driven_system.h"
#include "client/figures/camera.h"
#include "client/session/session.h"
#include "client/world/props.h"
#include "client/world/toon.h"
#include "client/world/view.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"

namespace {

using namespace veltrock;
using namespace veltrock::engine;
using session::Session;
using veltrock::bench::Driven;

constexpr int kItemViews = 1000;

// A session without a network handle, player names or peers.
Session backdrop() {
    return Session::create(std::nullopt, 0, {}, 0, {});
}

void add_plugins(App& app) {
    app.add_plugins(CorePlugins{}, RenderPlugin{}, toon::ToonPlugin{}, props::PropsPlugin{},
                    view::ViewPlugin{});
}

void BM_PlaygroundBuildFrame(benchmark::State& state) {
    App app;
    add_plugins(app);
    // The frame after this builds the first playground untimed, so that each timed frame has one
    // to tear down.
    app.world().insert_resource(backdrop());
    (void)app.update();
    for (auto _ : state) {
        state.PauseTiming();
        // The new session is what the next frame rebuilds for; creating and inserting it is kept
        // out of the timing.
        app.world().insert_resource(backdrop());
        state.ResumeTiming();
        (void)app.update();
    }
}
BENCHMARK(BM_PlaygroundBuildFrame)->Unit(benchmark::kMillisecond);

// Both snapshots need an entry for each view's index, 0 to 999. Every tenth item has its flag
// false, which leaves 900 with it true.
void fill_snapshots(Session& s) {
    s.previous.items.assign(kItemViews, {});
    s.current.items.assign(kItemViews, {});
    for (int i = 0; i < kItemViews; ++i) {
        const float f = static_cast<float>(i);
        // The sine and cosine pair keeps the rotation at unit length for any f. Between the
        // snapshots an item rises from 1 to 1.1 and its half angle grows by 0.1, so there is real
        // movement to interpolate.
        s.previous.items[i] = {i % 10 != 0, {f, 1, 0}, {0, std::sin(f), 0, std::cos(f)}};
        s.current.items[i] = {
            i % 10 != 0, {f, 1.1f, 0}, {0, std::sin(f + 0.1f), 0, std::cos(f + 0.1f)}};
    }
}

void BM_PerFrameSystems1000Items(benchmark::State& state) {
    App app;
    add_plugins(app);
    World& w = app.world();
    // The session is filled in place, through the reference to the stored resource.
    fill_snapshots(w.insert_resource(backdrop()));
    w.spawn(Transform::from_xyz(0, 5, 12), view::MainCamera{});
    (void)app.update();
    for (int i = 0; i < kItemViews; ++i)
        w.spawn(Transform{}, Visibility::Hidden, view::ItemView{static_cast<std::uint64_t>(i)});
    Driven systems[4] = {Driven(view::clear_world_view), Driven(view::run_world_view),
                         Driven(view::interpolate_item_views), Driven(view::center_sky_on_camera)};
    CommandQueue queue;
    float accumulator = 0.0f;
    for (auto _ : state) {
        state.PauseTiming();
        // Runs through 0.004, 0.008, 0.012, 0.016 and back to 0, so that successive runs
        // interpolate at different points between the snapshots.
        accumulator = accumulator > 0.015f ? 0.0f : accumulator + 0.004f;
        w.resource_mut<Session>().accumulator = accumulator;
        state.ResumeTiming();
        for (Driven& d : systems) d.run(w, queue);
    }
}
BENCHMARK(BM_PerFrameSystems1000Items)->Unit(benchmark::kMicrosecond);

}  // namespace
