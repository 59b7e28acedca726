// What the mountain view's benchmarks share: the generated mountain, the pool an Arg picks,
// stores to build into, a window that shows a level's mountain view from the spawn, and the timing of still frames.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <optional>

#include "bench/generated_mountain.h"
#include "client/world/toon.h"
#include "engine/app.h"
#include "engine/commands.h"
#include "engine/render_plugin.h"
#include "engine/task_pool.h"
#include "sim/level.h"

namespace veltrock::bench {

// One core (Arg 0) or the shared pool; the mountain is generated first, outside the timing.
engine::TaskPool& pool_for(const benchmark::State& state);

// Fresh stores for a build outside any app; `commands` queue into `queue` for `world`.
struct ViewStores {
    engine::World world;
    engine::CommandQueue queue;
    engine::Commands commands{world, queue};
    engine::Assets<engine::Mesh> meshes;
    engine::Assets<engine::Image> images;
    engine::Assets<toon::ToonMaterial> toons;
    engine::Assets<toon::TerrainMaterial> terrains;
    engine::Assets<engine::StandardMaterial> standards;
};

// A 1600 x 900 window with the toon materials, the sun, ambient light and `shown`'s whole
// mountain view (`shown` outlives the app); the camera at the mountain's spawn pad looking
// uphill. nullptr without a display.
std::unique_ptr<engine::App> mountain_window_app(const sim::Level& shown);

// The wall seconds of one App::update, or nullopt once the app has exited. Every update after
// the exit returns at once and leaves the last drawn frame's FrameStats in place, whose GL time
// then exceeds the update's; with-xvfb.sh's time limit ends the app this way (SDL turns its
// SIGTERM into a window close).
std::optional<double> timed_update(engine::App& app);

// The message a benchmark skips with when its app exits mid-run.
inline constexpr const char* kAppExited =
    "the app exited mid-run (more time: VELTROCK_XVFB_TIMEOUT)";

// Runs the benchmark's frames of a still camera, `before_frame` (untimed by the counters) ahead
// of each; counters: client CPU (update minus GL), the update's thread CPU time and GL per frame,
// draw items refilled per frame, and the last frame's preparation, extraction, draws, shadow
// draws, triangles of the 3-D and shadow passes, culled and out of range.
void time_still_frames(benchmark::State& state, engine::App& app,
                       const std::function<void()>& before_frame = {});

}  // namespace veltrock::bench
