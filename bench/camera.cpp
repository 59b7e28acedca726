// The camera's three systems of one frame over a solo game on the mountain: the cursor grab, the
// mouse look (grabbed, with motion) and the follow camera, whose pull-in ray hits the terrain
// (the eye's line points down into the ground). Counts the heap allocations per frame; the pull-in
// ray alone is measured beside it.
#include "client/figures/camera.h"

#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "client/session/controls.h"
#include "client/session/session.h"
#include "client/world/view.h"
#include "engine/commands.h"
#include "engine/input.h"
#include "engine/system.h"
#include "engine/time.h"
#include "engine/transform.h"
#include "engine/window.h"
#include "sim/sim.h"
#include "sim/terrain.h"

namespace {

using namespace veltrock;
using namespace veltrock::engine;

struct CameraFrame {
    World world;
    CommandQueue queue;
    SystemLocals locals[3];

    CameraFrame() {
        session::USE_PLAYGROUND = false;
        world.insert_resource(session::Session::solo());
        world.insert_resource(session::LocalControls{});
        world.insert_resource(ButtonInput<KeyCode>{});
        world.insert_resource(ButtonInput<MouseButton>{});
        world.insert_resource(AccumulatedMouseMotion{glm::vec2(0.5f, 0.0f)});
        Window window;
        window.logical_size = {1600.0f, 900.0f};
        window.focused = true;
        world.insert_resource(std::move(window));
        Time time;
        time.advance(std::chrono::nanoseconds(16666667));
        world.insert_resource(time);
        world.spawn(Transform{}, view::MainCamera{});
        camera::OrbitCam orbit;
        orbit.grabbed = true;
        orbit.pitch = -0.6f;  // the eye below the focus: its line runs into the ground, any yaw
        orbit.distance = 40.0f;
        const auto& s = world.resource<session::Session>();
        const sim::Vec3 body = s.current.poses.at(s.local_player).position;
        orbit.focus = {body.x, body.y + camera::kFocusLift, body.z};
        world.insert_resource(orbit);
    }

    void run() {
        SystemContext grab(world, queue, locals[0], 0, 1);
        camera::grab_cursor(grab);
        SystemContext look(world, queue, locals[1], 0, 1);
        camera::mouse_look(look);
        SystemContext follow(world, queue, locals[2], 0, 1);
        camera::follow_camera(follow);
    }
};

// Whether the orbit's view line, as the follow camera casts it, meets the terrain.
bool ray_hits_terrain(const World& world) {
    const auto& s = world.resource<session::Session>();
    const auto& orbit = world.resource<camera::OrbitCam>();
    const glm::vec3 dir = camera::orbit_direction(orbit.yaw, orbit.pitch);
    return s.sim
        .ray_toi({orbit.focus.x, orbit.focus.y, orbit.focus.z}, {dir.x, dir.y, dir.z},
                 orbit.distance, sim::Solidity::Solid)
        .found;
}

void BM_CameraFrame(benchmark::State& state) {
    CameraFrame frame;
    frame.run();  // the system-local state and the one-off work of a first frame
    std::size_t runs = 0;
    const std::size_t before = veltrock::bench::allocations();
    for (auto _ : state) {
        frame.run();
        ++runs;
    }
    const std::size_t allocations = veltrock::bench::allocations() - before;
    const std::size_t hits = ray_hits_terrain(frame.world) ? 1 : 0;
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(runs);
    state.counters["ray_hits_terrain"] = static_cast<double>(hits);
}
BENCHMARK(BM_CameraFrame)->Unit(benchmark::kMicrosecond);

// The follow camera's pull-in ray alone (Sim::ray_toi), to tell its share of the frame.
void BM_PullInRay(benchmark::State& state) {
    CameraFrame frame;
    const auto& s = frame.world.resource<session::Session>();
    const auto& orbit = frame.world.resource<camera::OrbitCam>();
    const glm::vec3 dir = camera::orbit_direction(orbit.yaw, orbit.pitch);
    std::size_t runs = 0;
    bool found = false;
    const std::size_t before = veltrock::bench::allocations();
    for (auto _ : state) {
        const sim::RayToi hit =
            s.sim.ray_toi({orbit.focus.x, orbit.focus.y, orbit.focus.z}, {dir.x, dir.y, dir.z},
                          orbit.distance, sim::Solidity::Solid);
        benchmark::DoNotOptimize(hit);
        found = hit.found;
        ++runs;
    }
    state.counters["allocs_per_ray"] =
        static_cast<double>(veltrock::bench::allocations() - before) / static_cast<double>(runs);
    state.counters["ray_hits_terrain"] = found ? 1.0 : 0.0;
}
BENCHMARK(BM_PullInRay)->Unit(benchmark::kMicrosecond);

}  // namespace
