// The mountain view's benchmark window and frame timing.
#include "bench/mountain_view_app.h"

#include <chrono>
#include <glm/geometric.hpp>

#include "bench/clocks.h"
#include "client/world/mesh_streaming.h"
#include "client/world/tests/mountain_view_world.h"
#include "client/world/toon.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/window_plugin.h"

namespace veltrock::bench {

namespace ve = engine;

// The pool choice is read from the benchmark's first Arg, so each benchmark calling this must be
// registered with one.
ve::TaskPool& pool_for(const benchmark::State& state) {
    mountain();
    // Static, so the returned reference stays valid after the call and later runs reuse the same
    // pool.
    static ve::TaskPool single(0);
    return state.range(0) == 0 ? single : ve::TaskPool::shared();
}

namespace {

void spawn_lights(ve::World& w) {
    w.insert_resource(ve::AmbientLight{ve::Color::srgb_u8(220, 238, 255), 900.0f});
    ve::DirectionalLight sun;
    sun.illuminance = 11000.0f;
    sun.shadows_enabled = true;
    // The position serves only to aim the light: its rays run from (1, 2, 0.7) towards the origin.
    w.spawn(sun, ve::CascadeShadowConfig::build(4, 0.1f, 150.0f, 30.0f, 0.2f),
            ve::Transform::from_translation(glm::normalize(glm::vec3(1, 2, 0.7f)))
                .looking_at(glm::vec3(0.0f)));
}

void spawn_camera_at_the_spawn(ve::World& w) {
    const sim::Level& m = mountain();
    const glm::vec3 eye{m.spawn.x, m.spawn.y + 1.6f, m.spawn.z};
    // The summit is taken at eye height, so the view is level whatever the climb. Summit and spawn
    // must differ in x or z, or there is no direction to normalize.
    glm::vec3 uphill = glm::vec3(m.summit->x, eye.y, m.summit->z) - eye;
    ve::PerspectiveProjection projection;
    projection.far = 3000.0f;
    w.spawn(ve::Camera3d{projection, true},
            ve::Transform::from_translation(eye).looking_at(eye + glm::normalize(uphill)));
}

}  // namespace

std::unique_ptr<ve::App> mountain_window_app(const sim::Level& shown) {
    auto app = std::make_unique<ve::App>();
    app->add_plugin(ve::CorePlugins{});
    ve::WindowSettings ws;
    ws.title = "bench_mountain_view";
    ws.width = 1600;
    ws.height = 900;
    // With vsync on, frames would wait for the display's refresh and the wall times would measure
    // that wait.
    ws.vsync = false;
    app->add_plugin(ve::WindowPlugin{ws});
    app->add_plugin(ve::RenderPlugin{});
    // A missing render context is how a failed renderer start shows; it is tested before anything
    // that draws is set up.
    if (!app->world().has_resource<ve::RenderContext>()) return nullptr;
    app->add_plugin(toon::ToonPlugin{});
    app->startup();
    ve::World& w = app->world();
    spawn_lights(w);
    // Reads the OutlineMaterials resource, so it has to come after the toon plugin and startup.
    mountain_view::testing::build_mountain_view_into(w, w.resource<toon::OutlineMaterials>().shell,
                                                     shown);
    // Placed from mountain() and not from `shown`, so different levels are seen from the same
    // viewpoint.
    spawn_camera_at_the_spawn(w);
    app->add_systems(ve::Stage::PostUpdate,
                     ve::system(mountain_view::run_mesh_streaming, "run_mesh_streaming")
                         .after<ve::TransformSystems>());
    return app;
}

std::optional<double> timed_update(ve::App& app) {
    const auto start = std::chrono::steady_clock::now();
    // A true result from update means the app has exited, so that call yields no time.
    if (app.update()) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void time_still_frames(benchmark::State& state, ve::App& app,
                       const std::function<void()>& before_frame) {
    double client_cpu = 0.0, gl = 0.0, thread_cpu = 0.0, refilled = 0.0;
    ve::FrameStats last;
    for (auto _ : state) {
        // Runs before both clocks start but inside the benchmark's own loop, so a hook that must
        // not count there pauses the timing itself.
        if (before_frame) before_frame();
        const double cpu_start = thread_cpu_seconds();
        const std::optional<double> frame = timed_update(app);
        thread_cpu += thread_cpu_seconds() - cpu_start;
        if (!frame) {
            state.SkipWithError(kAppExited);
            return;
        }
        last = app.world().resource<ve::FrameStats>();
        // A 10 ms update with 4 ms of GL adds 6 ms here. The exit check comes first because stale
        // stats would spoil this difference.
        client_cpu += *frame - last.gl_seconds;
        gl += last.gl_seconds;
        refilled += last.refilled;
    }
    const double n = static_cast<double>(state.iterations());
    // Summed seconds become mean milliseconds: 0.6 s over 200 frames gives 3 ms.
    state.counters["client_cpu_ms"] = 1e3 * client_cpu / n;
    // The whole update's CPU on this thread, the driver's share included.
    state.counters["thread_cpu_ms"] = 1e3 * thread_cpu / n;
    state.counters["gl_ms"] = 1e3 * gl / n;
    state.counters["refilled_per_frame"] = refilled / n;
    // From here on the values are the last frame's alone, not means.
    state.counters["prepare_ms"] = 1e3 * last.prepare_seconds;
    state.counters["extract_ms"] = 1e3 * last.extract_seconds;
    state.counters["draws"] = last.drawn;
    state.counters["shadow_draws"] = last.shadow_draws;
    state.counters["triangles"] = static_cast<double>(last.triangles);
    state.counters["shadow_triangles"] = static_cast<double>(last.shadow_triangles);
    state.counters["culled"] = last.culled;
    state.counters["out_of_range"] = last.out_of_range;
}

}  // namespace veltrock::bench
